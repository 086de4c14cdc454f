/*
 * Builds a runnable copy of the shared tiny artifact in a fixed order: copy, rewrite the manifests
 * and documents, record their identities in the index, gather evidence, and make the authority.
 * Each stage reads from disk what the one before it wrote, so moving a write past the stage that
 * measures it makes sizes and hashes disagree.
 */
#include "deepseek-v4/runner/tests/BoundV4Artifact.hpp"

#include <fstream>
#include <iterator>
#include <vector>

#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/generator/artifact/V4ArtifactRepack.hpp"
#include "storage/hashing/SHA256.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane::v4runnertest {

namespace fs = std::filesystem;

namespace {

// Reads in binary so that sizes and hashes cover the exact bytes. A file that can't be opened
// gives an empty string.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replaceFile(const fs::path& path, const std::string& text) {
    // Removing the old file first makes the write create a new one, whatever permissions the
    // copied file carried.
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// Measures the file as it is on disk now, so call it after the file's final content is written.
nlohmann::ordered_json identityEntry(const fs::path& file, const std::string& name) {
    const std::string text = fileText(file);
    const SHA256::Digest digest = SHA256::digest(std::string_view(text));
    return {{"file", name},
            {"bytes", text.size()},
            {"sha256", hexString(std::span<const std::uint8_t>(digest))},
            {"source_repo", v4generator::v4ArtifactSourceRepository},
            {"source_revision", boundRevision}};
}

BoundV4Artifact makeBoundV4Artifact(const fs::path& location, const BoundArtifactEdits& edits) {
    fs::remove_all(location);
    fs::create_directories(location);
    const fs::path folder = location / "v4";
    const fs::path shared = testing_v4::repackedArtifact();
    // The index is listed here but skipped in the loop below, because it is rewritten last. Every
    // subfolder is expected to hold a manifest; parsing throws if one is missing.
    std::vector<std::string> changed{"index.json"};
    for (const auto& entry : fs::directory_iterator(shared)) {
        if (entry.is_directory()) changed.push_back(entry.path().filename().string() + "/manifest.json");
    }
    // Copies, not links: verified files must have exactly one link.
    fs::copy(shared, folder, fs::copy_options::recursive);
    for (const std::string& path : changed) {
        if (path == "index.json") continue;
        nlohmann::json manifest = nlohmann::json::parse(fileText(folder / path));
        manifest["source_revision"] = boundRevision;
        replaceFile(folder / path, manifest.dump(2));
    }
    replaceFile(folder / "config.json", fileText(testing_v4::repackedCheckpoint() / "config.json"));
    replaceFile(folder / "tokenizer.json", fileText(testing_v4::repackedCheckpoint() / "tokenizer.json"));
    replaceFile(folder / "LICENSE", "A license for the tiny test model.\n");

    nlohmann::ordered_json index = nlohmann::ordered_json::parse(fileText(folder / "index.json"));
    index["source_revision"] = boundRevision;
    index["configuration"] = identityEntry(folder / "config.json", "config.json");
    index["tokenizer"] = identityEntry(folder / "tokenizer.json", "tokenizer.json");
    index["tokenizer"]["license"] = "LICENSE";
    // The entries above are already computed, so a document changed by this hook no longer matches
    // its recorded hash, while edits to `index` itself still reach the disk.
    if (edits.files) edits.files(folder, index);
    replaceFile(folder / "index.json", index.dump(2));

    // Taken after the last write, so the evidence describes the hook's files too.
    ArtifactVerificationEvidence evidence =
        testing_support::verifiedEvidenceOf(folder.string(), ModelID::deepseekV4Flash);
    evidence.repository = {v4generator::v4ArtifactSourceRepository, boundRevision};
    // Parsed from the written file, not from the JSON in memory, so it identifies the bytes a run
    // will read.
    evidence.index = ArtifactIndexIdentity::parse(fileText(folder / "index.json"));
    if (edits.evidence) edits.evidence(evidence);
    const testing_support::FixedVolumeProbes probes;
    // The root is opened at the parent location with "v4" as the path below it, which must match
    // `folder`. The evidence is moved away here, so its hook has to run earlier.
    auto authority = ArtifactRuntimeAuthority::make(ArtifactVerificationRoot::open({"v4"}, location.string()),
                                                    std::move(evidence), probes);
    return {location, folder, std::move(authority)};
}

}  // namespace corvane::v4runnertest
