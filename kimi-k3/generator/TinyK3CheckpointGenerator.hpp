// The seeded tiny K3 checkpoint generator: writes a complete checkpoint folder for a preset and a
// seed, with no download. The folder holds
//   "config.json"        the configuration,
//   "model.safetensors"  every dense tensor under its hub name (F32 and BF16, five MXFP4 pairs per
//                        MoE layer),
//   "experts/"           the routed experts as an expert unit ("manifest.json" and tile containers),
//   "tiktoken.model"     the seeded rank file (vocab_size = ranks + 256),
//   "generator.json"     the seed, preset, dimensions and every file's size and SHA-256.
// The same options always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kimi-k3/generator/TinyK3GeneratorOptions.hpp"

namespace corvane::k3generator {

inline constexpr const char* tinyK3ExpertFolder = "experts";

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
