// The sample model's folder: a generated tiny Kimi K3 checkpoint whose plain artifact ("artifact/")
// also holds the tokenizer files and "index.json" that a verified K3 copy carries, and the record
// "sample-model.json" of the artifact's files (size and digest) that verifications compare with.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/plans/RepoFile.hpp"

namespace corvane {

inline constexpr std::string_view sampleModelRecordFileName = "sample-model.json";
inline constexpr std::string_view sampleModelArtifactFolder = "artifact";
// The memory budget new chats of a sample session start at: ample for the small model and the
// window together, and within what small machines offer. A whole number of decimal megabytes, the
// unit every view writes sizes in, so each surface states it the same way ("500 MB").
inline constexpr std::uint64_t sampleModelDefaultBudgetBytes = 500'000'000;

inline constexpr std::string_view sampleModelBanner =
    "Sample model with seeded random weights: replies are nonsense text.";

// Why a folder cannot serve as the sample model; the text is the whole reason.
class SampleModelError : public std::runtime_error {
public:
    explicit SampleModelError(const std::string& description) : std::runtime_error(description) {}
};

struct SampleModelRecord {
    // The model the artifact is a copy of; a record without a "model" is a Kimi K3 sample's.
    ModelID model = ModelID::kimiK3;
    // The artifact's folder below the sample's folder ("" when the sample's folder is the artifact);
    // a record without an "artifact" keeps the K3 sample's "artifact".
    std::string artifact = std::string(sampleModelArtifactFolder);
    // The repository the catalog's entry of the model names, at a revision computed from the files.
    HuggingFaceRepoRef repository;
    // Every file of the artifact, sorted by path: payloads with SHA-256, metadata with git blob SHA-1.
    std::vector<RepoFile> files;

    bool operator==(const SampleModelRecord&) const = default;
};

// Checks that the folder holds a checkpoint that loads: its rank file, the artifact's configuration,
// every layer's manifest and tile headers, and the final norms. Throws SampleModelError naming the
// file and what is wrong with it (missing, a link, a FIFO, or what its loader refused).
void checkSampleModelLoads(const std::string& folder);

// What writing the sample's files checks first; tests of the record alone pass another.
using SampleModelLoadCheck = std::function<void(const std::string& folder)>;

// Runs `check`, then writes the artifact's "tiktoken.model" (the checkpoint's), "LICENSE" and
// "index.json", then the record of the artifact as it now is. Throws SampleModelError for a folder
// without a generated checkpoint and plain artifact that loads (nothing is written then),
// FileError for a failed write.
SampleModelRecord writeSampleModelFiles(const std::string& folder,
                                        const SampleModelLoadCheck& check = checkSampleModelLoads);

// The folder's record, checked against the artifact's file sizes (digests are the verification's
// business). Throws SampleModelError naming what is missing or wrong.
SampleModelRecord readSampleModelRecord(const std::string& folder);

// The record of every regular file below the sample's artifact folder `artifact` ("" for the
// folder itself; the record file is left out), for `model` under `repository` at the files' tree
// identity. Throws FileError for a file that cannot be read.
SampleModelRecord recordSampleArtifact(const std::string& folder, const ModelID& model, const std::string& artifact,
                                       const std::string& repository);

// Writes `record` as the folder's "sample-model.json" (atomically); the revision must be the tree
// identity of its files.
void writeSampleModelRecord(const std::string& folder, const SampleModelRecord& record);

}  // namespace corvane
