/*
 * Builds the tiny V4 artifacts for tests through the test cache and edits copies of them. Both
 * builders generate a checkpoint and repack it inside the folder the cache hands them. damagedCopy
 * links the shared unit artifact to a new place, and the damage functions then work on files under
 * the path they are given. Manifest edits read the JSON, change one entry found by manifestEntry
 * and write the file anew.
 */
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"

#include <fstream>
#include <stdexcept>

#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "deepseek-v4/generator/artifact/V4ArtifactRepack.hpp"
#include "platform/testing/TestArtifactCache.hpp"

namespace corvane::testing_v4 {

namespace fs = std::filesystem;

fs::path repackedCheckpoint() {
    // The key spells out the generator version, the seed and the shuffle, so a seed changed in the
    // calls below has to change here too.
    const std::string inputs =
        "v" + std::to_string(v4generator::v4TinyGeneratorVersion) + " unit seed 7 artifact v1 shuffle 7";
    return testing_support::cachedTestArtifact({"v4-tiny-artifact", inputs}, [](const fs::path& folder) {
        v4generator::generateV4TinyCheckpoint(folder.string(),
                                              v4generator::v4TinyPresetOptions(v4generator::V4TinyPreset::unit, 7));
        v4generator::writeV4Artifact(folder.string(), (folder / "artifact").string(), 7);
    });
}

fs::path chatPresetArtifact() {
    // The initializer runs on the first call only; later calls in the process return the stored
    // path without asking the cache again.
    static const fs::path folder = [] {
        const auto preset = v4generator::V4TinyPreset::chat;
        const auto options = v4generator::v4TinyPresetOptions(preset, v4generator::v4TinyPresetSeed(preset));
        const testing_support::TestArtifactKey key{
            "v4-chat-artifact", "generator " + std::to_string(v4generator::v4TinyGeneratorVersion) + " chat seed " +
                                    std::to_string(options.seed) + " artifact"};
        return testing_support::cachedTestArtifact(
                   key,
                   [&](const fs::path& into) {
                       const fs::path checkpoint = into / "checkpoint";
                       v4generator::generateV4TinyCheckpoint(checkpoint.string(), options);
                       v4generator::writeV4Artifact(checkpoint.string(), (into / "artifact").string(), options.seed);
                       fs::remove_all(checkpoint);
                   }) /
               "artifact";
    }();
    return folder;
}

fs::path damagedCopy(const fs::path& to, const std::vector<std::string>& changed) {
    fs::remove_all(to);
    testing_support::linkTestArtifact(repackedArtifact(), to, changed);
    return to;
}

nlohmann::json readManifest(const fs::path& unitFolder) {
    std::ifstream in(unitFolder / "manifest.json");
    return nlohmann::json::parse(in);
}

void writeManifest(const fs::path& unitFolder, const nlohmann::json& manifest) {
    const fs::path path = unitFolder / "manifest.json";
    // The file may be a link into the shared artifact. Removing it drops only this name, while
    // opening it for writing would truncate the shared file.
    fs::remove(path);
    std::ofstream(path) << manifest.dump();
}

nlohmann::json& manifestEntry(nlohmann::json& manifest, const std::string& name) {
    for (nlohmann::json& entry : manifest["files"]) {
        if (entry["name"] == name) {
            return entry;
        }
    }
    throw std::runtime_error("no manifest entry " + name);
}

void flipByte(const fs::path& file, std::uint64_t offset) {
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(static_cast<std::streamoff>(offset));
    const char byte = static_cast<char>(io.get() ^ 0xFF);
    // Reading moved the position on by one, so it is set back before the write. At or past the end
    // of the file get() fails, the stream stays failed and the check below throws.
    io.seekp(static_cast<std::streamoff>(offset));
    io.put(byte);
    if (!io) {
        throw std::runtime_error("cannot flip a byte of " + file.string());
    }
}

void growFile(const fs::path& file, std::uint64_t extra) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const std::string zeros(extra, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

void setManifestBytes(const fs::path& unitFolder, const std::string& name, std::uint64_t bytes) {
    nlohmann::json manifest = readManifest(unitFolder);
    manifestEntry(manifest, name)["bytes"] = bytes;
    writeManifest(unitFolder, manifest);
}

void makeMemberGap(const fs::path& unitFolder, const std::string& name) {
    nlohmann::json manifest = readManifest(unitFolder);
    // Only the offset moves, not the length, so the member also ends one byte later. at(1) throws
    // for a bundle with fewer than two members.
    nlohmann::json& member = manifestEntry(manifest, name)["members"].at(1);
    member["offset"] = member["offset"].get<std::uint64_t>() + 1;
    writeManifest(unitFolder, manifest);
}

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    // The iterator's own descriptor is open during the count and is included, so compare two
    // results rather than reading one as absolute.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

}  // namespace corvane::testing_v4
