// A published DeepSeek V4 artifact made from a generated checkpoint, byte for byte: every dense
// block-FP8 matrix becomes a single-tile container whose tile holds the checkpoint's codes and
// scales, the routed experts of a layer become three MXFP4 containers (one tile per expert, in a
// seeded shuffled "expert_order"), and the plain tensors become blobs (standalone, or packed when
// F32) with their SHA-256. The artifact folder holds one folder per unit ("layers00", ...,
// "global00"), each with its "manifest.json", the checkpoint's "config.json", "tokenizer.json" and
// "LICENSE" copied beside them, and "index.json", which is written last and names the tokenizer and
// the configuration with their sizes, SHA-256 digests, source and (for the tokenizer) license file,
// so a verified artifact carries its execution identities; every file is written atomically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::v4generator {

struct V4ArtifactUnit {
    std::string id;
    std::int64_t files = 0;
    std::uint64_t bytes = 0;
};

struct WrittenV4Artifact {
    std::string folder;
    std::vector<V4ArtifactUnit> units;  // in index order: the main layers, then the global unit
    nlohmann::ordered_json index;       // "index.json" as written
};

inline constexpr const char* v4ArtifactSourceRepository = "corvane/v4-tiny";
inline constexpr const char* v4ArtifactLicenseFile = "LICENSE";

// Repacks the checkpoint folder ("config.json", "model.safetensors") into `artifactFolder`
// (created). The source revision is the first 40 hex digits of the SHA-256 of "model.safetensors";
// `shuffleSeed` orders the
// experts. Throws V4GeneratorError for a checkpoint the artifact cannot hold (a matrix that is not
// whole 128x128 blocks, a missing tensor) or a file system without room; the readers' and FileError
// from writing pass through.
WrittenV4Artifact writeV4Artifact(const std::string& checkpointFolder, const std::string& artifactFolder,
                                  std::uint64_t shuffleSeed);

// The expert order of a layer for a seed: a permutation of 0..<expertCount.
std::vector<std::int64_t> v4ArtifactExpertOrder(std::uint64_t shuffleSeed, std::int64_t layer,
                                                std::int64_t expertCount);

}  // namespace corvane::v4generator
