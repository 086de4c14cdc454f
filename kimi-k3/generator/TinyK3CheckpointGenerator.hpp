// The seeded tiny K3 checkpoint generator: writes a complete checkpoint folder for a preset and a
// seed, with no download. The folder holds
//   "config.json"        the configuration,
//   "model.safetensors"  every dense tensor under its hub name (F32 and BF16, five MXFP4 pairs per
//                        MoE layer),
//   "experts/"           the routed experts as an expert unit ("manifest.json" and tile containers),
//   "tiktoken.model"     the seeded rank file (vocab_size = ranks + 256),
//   "generator.json"     the seed, preset, dimensions, every file's size and SHA-256, and the probe:
//                        the float64 reference's greedy run over the probe prompt with its
//                        smallest routing margin and top-1/top-2 logit gap.
// The same options always give the same bytes. A seed is fit for exact id comparisons (accepted)
// when the probe's relative routing margin exceeds 1e-3 and its smallest logit gap exceeds ten
// times the logit tolerance (1e-4 of the largest logit magnitude).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kimi-k3/generator/TinyK3GeneratorOptions.hpp"

namespace corvane::k3generator {

inline constexpr const char* tinyK3ExpertFolder = "experts";
// Raised whenever the generator or the published artifact writer starts writing other bytes for the
// same options: caches of generated artifacts are keyed by it.
inline constexpr int tinyK3GeneratorVersion = 1;
inline constexpr double tinyK3MarginFloor = 1e-3;
inline constexpr double tinyK3LogitTolerance = 1e-4;  // of the largest logit magnitude
inline constexpr double tinyK3GapFactor = 10;

// The reference's greedy run over the probe prompt.
struct TinyK3Probe {
    std::vector<std::int64_t> greedyIds;  // the prompt's, then one per decode step
    double minimumRoutingMargin = 0;
    double minimumTopGap = 0;
    double largestLogitMagnitude = 0;
    bool accepted = false;
};

struct GeneratedFile {
    std::string file;  // relative to the checkpoint folder
    std::int64_t bytes = 0;
    std::string sha256;
    friend bool operator==(const GeneratedFile&, const GeneratedFile&) = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(GeneratedFile, file, bytes, sha256)

struct GeneratedTinyK3 {
    std::string folder;
    TinyK3GeneratorOptions options;
    std::vector<GeneratedFile> files;  // in the order written
    TinyK3Probe probe;
    // The "generator.json" document as written.
    nlohmann::json record;

    std::int64_t totalBytes() const;
    std::string expertFolder() const { return folder + "/" + tinyK3ExpertFolder; }
};

// Writes the checkpoint into `folder` (created when missing; files of the same names are
// replaced). Throws TinyK3GeneratorError for options that fail the check, FileError and
// TileContainerError from writing.
GeneratedTinyK3 generateTinyK3Checkpoint(const std::string& folder, const TinyK3GeneratorOptions& options);

// SHA-256 of a whole file, lowercase hex; throws FileError.
std::string fileSHA256(const std::string& path);

}  // namespace corvane::k3generator
