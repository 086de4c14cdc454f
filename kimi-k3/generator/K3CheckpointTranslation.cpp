/*
 * Keeps a cached translation of a checkpoint folder and remakes it when it no longer matches.
 * Control runs through ensure, which resolves the folder, takes the lock, clears leftovers and
 * compares the checkpoint's file identities with the stored record. A match returns at once;
 * otherwise the content is read, written into a temporary folder beside the artifact, recorded and
 * renamed into place. The lock is held from before the cleanup until ensure returns, and the
 * identities are taken before and after the reading, so these steps must stay in this order.
 */
#include "kimi-k3/generator/K3CheckpointTranslation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "kimi-k3/generator/PublishedArtifactContent.hpp"
#include "kimi-k3/generator/PublishedArtifactWriter.hpp"
#include "kimi-k3/generator/TinyK3CheckpointGenerator.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileLock.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane::K3CheckpointTranslation {
namespace {

namespace fs = std::filesystem;

// A record lists a few hundred files at most.
constexpr FileReadCap recordCap{"translation record", 16ull << 20};

[[noreturn]] void refuseTranslation(const std::string& sentence) { throw K3CheckpointTranslationError(sentence); }

// stat follows symbolic links, so a linked file is identified by its target. Device and inode are
// kept beside size and time so that a file replaced by another of equal size and time still counts
// as changed.
K3TranslationSource sourceOf(const fs::path& folder, const std::string& relative) {
    const fs::path path = folder / relative;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        refuseTranslation("cannot examine the checkpoint file " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode)) refuseTranslation("the checkpoint file " + path.string() + " is not a regular file");
    return {relative, static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
            static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::string canonicalFolder(const std::string& checkpoint) {
    std::error_code error;
    const fs::path canonical = fs::canonical(checkpoint, error);
    if (error) refuseTranslation("cannot resolve the checkpoint folder " + checkpoint + ": " + error.message());
    return canonical.string();
}

// Whether `root` holds a complete translation of the checkpoint whose files are now `sources`.
bool isCurrent(const fs::path& root, const std::string& checkpoint, const std::vector<K3TranslationSource>& sources) {
    std::error_code error;
    if (!fs::is_regular_file(root / recordFile, error)) return false;
    K3TranslationRecord record;
    try {
        record = parseBoundedJSON<nlohmann::json>(readWholeFile((root / recordFile).string(), recordCap))
                     .get<K3TranslationRecord>();
    } catch (const std::exception&) {
        // A record that is too large, unreadable or malformed counts as no translation, so the
        // caller makes a new one instead of failing.
        return false;
    }
    // Comparing the source lists depends on their order, which works because sourcesOf sorts the
    // expert files. A new generator version also makes older artifacts out of date.
    if (record.checkpoint != checkpoint || record.writerVersion != k3generator::tinyK3GeneratorVersion ||
        record.sources != sources || record.files.empty())
        return false;
    for (const auto& [file, bytes] : record.files) {
        const fs::path path = root / file;
        if (!fs::is_regular_file(path, error) || fs::file_size(path, error) != bytes || error) return false;
    }
    return true;
}

// Removes what earlier translations of this artifact left under temporary names.
void removeLeftovers(const fs::path& cache, const std::string& name) {
    // The caller must hold the artifact's lock; without it, the partial folder of a translation
    // still at work would match and be deleted. The lock file's own name matches neither prefix.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(cache, error)) {
        const std::string file = entry.path().filename().string();
        if (file.starts_with("." + name + ".partial-") || file.starts_with("." + name + ".stale-"))
            fs::remove_all(entry.path(), error);
    }
}

std::string temporaryFolder(const fs::path& cache, const std::string& name, const char* kind) {
    // mkdtemp replaces the six X characters in place, so `pattern` ends up as the real name. The
    // folder is made inside the cache because rename cannot move a folder across file systems.
    std::string pattern = (cache / ("." + name + "." + kind + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        refuseTranslation("cannot make a folder in the translation cache " + cache.string() + ": " +
                          std::strerror(errno));
    return pattern;
}

// Waits for the lock of one checkpoint's translation: another chat may be translating it now.
FileLock lockTranslation(const fs::path& lockPath) {
    // There is no time limit: the lock is tried again every 50 ms until it is free.
    for (;;) {
        if (std::optional<FileLock> lock = FileLock::tryExclusive(lockPath.string(), true)) return std::move(*lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

std::vector<K3TranslationSource> sourcesOf(const std::string& checkpoint) {
    const fs::path folder(checkpoint);
    std::vector<K3TranslationSource> sources{sourceOf(folder, "config.json"), sourceOf(folder, "model.safetensors")};
    const fs::path experts = folder / k3generator::tinyK3ExpertFolder;
    std::error_code error;
    if (fs::is_directory(experts, error)) {
        std::vector<std::string> names;
        // A failed step ends the loop with `error` set, which is reported below rather than
        // returned as a shorter list.
        for (fs::recursive_directory_iterator it(experts, error), end; !error && it != end; it.increment(error)) {
            if (it->is_regular_file(error)) names.push_back(fs::relative(it->path(), folder, error).string());
        }
        if (error)
            refuseTranslation("cannot list the checkpoint's experts in " + experts.string() + ": " + error.message());
        // Directory iteration has no defined order, so the names are sorted to make two listings
        // of an unchanged folder compare equal.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) sources.push_back(sourceOf(folder, name));
    }
    return sources;
}

std::string artifactFolder(const std::string& checkpoint, const std::string& cache) {
    // The name comes from the path, not the contents, so a changed checkpoint keeps its folder
    // name and the new artifact replaces the old one there. Resolving the path first gives two
    // spellings of one folder the same name.
    const SHA256::Digest digest = SHA256::digest(canonicalFolder(checkpoint));
    return (fs::path(cache) / ("k3-" + hexString(digest).substr(0, 16))).string();
}

K3TranslatedArtifact ensure(const std::string& checkpoint, const std::string& cache,
                            const AfterArtifactWritten& afterWritten) {
    const std::string folder = canonicalFolder(checkpoint);
    std::error_code error;
    fs::create_directories(cache, error);
    if (error) refuseTranslation("cannot make the translation cache " + cache + ": " + error.message());
    const fs::path root = artifactFolder(folder, cache);
    const std::string name = root.filename().string();
    // The lock file lies beside the artifact folder, not in it, because that folder is itself
    // renamed away and replaced.
    const FileLock lock = lockTranslation(fs::path(cache) / ("." + name + ".lock"));
    removeLeftovers(cache, name);

    const std::vector<K3TranslationSource> before = sourcesOf(folder);
    if (isCurrent(root, folder, before)) return {root.string(), false};

    const std::string partial = temporaryFolder(cache, name, "partial");
    try {
        const PublishedArtifactContent::Model model = PublishedArtifactContent::fromCheckpoint(folder);
        const PublishedArtifactWriter::ArtifactTruth truth =
            PublishedArtifactWriter::write(model, partial, PublishedArtifactWriter::Kind::plain);
        if (afterWritten) afterWritten(partial);
        // The checkpoint read is the one recorded: a file changed meanwhile is refused, not recorded.
        if (sourcesOf(folder) != before)
            refuseTranslation("the checkpoint " + folder + " changed while it was translated; start the chat again");
        K3TranslationRecord record{folder, k3generator::tinyK3GeneratorVersion, before, truth.fileBytes};
        writeFileAtomically((fs::path(partial) / recordFile).string(), nlohmann::json(record).dump(1));
        syncFolder(partial);
        // An older translation is moved aside first, so the new one takes its name in one rename.
        if (fs::exists(root, error)) {
            // rename can replace an empty folder but not a filled one. The fresh folder from
            // mkdtemp can therefore take the old artifact, while the old artifact must be out of
            // the way before the new one takes its name.
            const std::string stale = temporaryFolder(cache, name, "stale");
            if (::rename(root.c_str(), stale.c_str()) != 0)
                refuseTranslation("cannot move the older translation " + root.string() +
                                  " aside: " + std::strerror(errno));
            fs::remove_all(stale, error);
        }
        if (::rename(partial.c_str(), root.c_str()) != 0)
            refuseTranslation("cannot move the translation into " + root.string() + ": " + std::strerror(errno));
        syncFolder(cache);
    } catch (...) {
        // A failure before the older artifact is moved aside leaves that artifact as it was. Once
        // the partial folder has been renamed, its temporary name no longer exists and this
        // removal does nothing.
        fs::remove_all(partial, error);
        throw;
    }
    return {root.string(), true};
}

}  // namespace corvane::K3CheckpointTranslation
