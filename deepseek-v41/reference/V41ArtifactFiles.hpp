// The DeepSeek V4.1 reference's own reader of a published artifact folder: each unit's
// manifest.json, then the bytes of one tensor at a time by positional reads, decoded to doubles
// with the reference's tables (block-FP8 matrices, MXFP4 expert rows, plain BF16/F32 blobs and
// members, Engram row pages). It checks what it relies on (file kinds, sizes, header fields against
// the manifest) and nothing of the digests; the artifact code proper verifies artifacts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "deepseek-v41/reference/V41Matrix.hpp"

namespace corvane::v41reference {

class V41ArtifactFiles {
public:
    explicit V41ArtifactFiles(std::filesystem::path root) : root_(std::move(root)) {}

    // A block-FP8 matrix of `unit` by its full tensor name, decoded: [rows, cols].
    Matrix blockMatrix(const std::string& unit, const std::string& tensor) const;
    // A plain tensor (standalone blob or member) as [elements / last extent, last extent].
    Matrix plain(const std::string& unit, const std::string& tensor) const;
    // One routed expert's projection ("w1" gate, "w2" down, "w3" up), decoded: [rows, cols].
    Matrix expert(const std::string& unit, const std::string& projection, std::int64_t expert) const;
    // Engram table rows (E4M3FN values times their E8M0 scales): [rows.size(), row width].
    Matrix engramRows(const std::string& unit, const std::vector<std::int64_t>& rows) const;

private:
    std::filesystem::path root_;
};

}  // namespace corvane::v41reference
