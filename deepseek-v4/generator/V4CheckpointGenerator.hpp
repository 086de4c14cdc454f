// The seeded tiny DeepSeek V4 checkpoint generator: writes a complete checkpoint folder for a
// preset and a seed, with no download. The folder holds
//   "config.json"        the configuration (all 46 keys, the one recipe the configuration accepts),
//   "tokenizer.json"     the seeded byte-level BPE vocabulary with the V4 chat controls after it,
//   "LICENSE"            the terms of the generated weights and vocabulary,
//   "model.safetensors"  every tensor under its checkpoint name (see V4TensorPlan.hpp),
//   "generator.json"     the seed, preset, dimensions, every file's size and SHA-256 and the probe:
//                        its prompt ids and decode steps, and what the float64 reference, reading
//                        the written files, makes of it: the greedy ids, each id's top-1/top-2 gap
//                        over max|logit|, and the smallest router and index margins of the run.
// Each file is written under a temporary name and renamed into place when complete; the same
// options always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v4/generator/V4GeneratorOptions.hpp"

namespace corvane::v4generator {

// Raised whenever the generator starts writing other bytes for the same options: caches of
// generated checkpoints are keyed by it.
inline constexpr int v4TinyGeneratorVersion = 4;

struct V4GeneratedFile {
    std::string file;  // relative to the checkpoint folder
    std::int64_t bytes = 0;
    std::string sha256;
    friend bool operator==(const V4GeneratedFile&, const V4GeneratedFile&) = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(V4GeneratedFile, file, bytes, sha256)

struct GeneratedV4Tiny {
    std::string folder;
    std::vector<V4GeneratedFile> files;  // in the order written
    nlohmann::json record;               // "generator.json" as written
};

// The "config.json" document of the options.
nlohmann::ordered_json v4TinyConfigDocument(const V4TinyGeneratorOptions& options);
// The "tokenizer.json" text of the options.
std::string v4TinyTokenizerJson(const V4TinyGeneratorOptions& options);
// The name and text of the license file.
inline constexpr const char* v4TinyLicenseFile = "LICENSE";
std::string v4TinyLicenseText(const V4TinyGeneratorOptions& options);
// Bytes of the whole checkpoint as planned (the four data files; "generator.json" aside).
std::int64_t plannedV4CheckpointBytes(const V4TinyGeneratorOptions& options);

// The probe's record, run by the float64 reference over the checkpoint in `folder`.
nlohmann::json v4TinyProbeRecord(const std::string& folder, const V4TinyGeneratorOptions& options);

// Writes the checkpoint into `folder` (created when missing; files of the same names are replaced).
// Throws V4GeneratorError for options that fail the check or a file system without room for the
// checkpoint (checked before anything is written), FileError from writing.
GeneratedV4Tiny generateV4TinyCheckpoint(const std::string& folder, const V4TinyGeneratorOptions& options);

}  // namespace corvane::v4generator
