// A plain K3 checkpoint folder translated once into the published artifact the K3 decode runner
// reads, kept in a cache folder the caller chooses. The artifact is written under a temporary name
// and moved into place whole, its record ("translation.json", written last) naming the checkpoint
// and the identity of every checkpoint file it was read from: an artifact with no record, with a
// file missing or of another size than written, or whose checkpoint files changed since, is not
// reused but translated again. One translation of a checkpoint runs at a time (a lock file beside
// the artifact); what a translation left half-written is removed by the next.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

// The identity of one checkpoint file a translation read.
struct K3TranslationSource {
    std::string path;  // relative to the checkpoint folder
    std::uint64_t bytes = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const K3TranslationSource&, const K3TranslationSource&) = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(K3TranslationSource, path, bytes, modifiedNanoseconds, device, inode)

// What "translation.json" holds.
struct K3TranslationRecord {
    std::string checkpoint;  // the checkpoint folder's canonical path
    int writerVersion = 0;   // the artifact writer's version that wrote it
    std::vector<K3TranslationSource> sources;
    std::map<std::string, std::uint64_t> files;  // every artifact file by path relative to its root
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(K3TranslationRecord, checkpoint, writerVersion, sources, files)

// A translation that could not be made or kept: the checkpoint changed while it was read, or the
// cache folder cannot hold it. The message names the folder and the rule.
class K3CheckpointTranslationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct K3TranslatedArtifact {
    std::string root;         // the published artifact's folder
    bool translated = false;  // made by this call, not reused
};

namespace K3CheckpointTranslation {

inline constexpr const char* recordFile = "translation.json";

// The files a translation reads: "config.json", "model.safetensors" and every regular file below
// "experts/", in path order. Throws K3CheckpointTranslationError for one that cannot be examined.
std::vector<K3TranslationSource> sourcesOf(const std::string& checkpoint);

// Where the artifact of `checkpoint` lives in `cache`: "k3-<16 hex digits of the SHA-256 of the
// checkpoint's canonical path>".
std::string artifactFolder(const std::string& checkpoint, const std::string& cache);

// Called after the artifact's files are written, before the checkpoint is examined again and the
// record written (tests stop or change the checkpoint there).
using AfterArtifactWritten = std::function<void(const std::string& temporaryRoot)>;

// The current artifact of `checkpoint` in `cache` (made when missing): reused when its record
// matches the checkpoint's files as they are now and every recorded file is there at its size,
// else translated again and moved over the old one. Throws what the checkpoint's reading and the
// writer throw (TinyK3Error for a checkpoint that cannot be published), and
// K3CheckpointTranslationError.
K3TranslatedArtifact ensure(const std::string& checkpoint, const std::string& cache,
                            const AfterArtifactWritten& afterWritten = {});

}  // namespace K3CheckpointTranslation

}  // namespace corvane
