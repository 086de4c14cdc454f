// A small layer unit written at test time: one block-FP8 matrix, a standalone BF16 blob, a packed
// F32 blob, a token-to-expert I64 blob and one routed-expert container, with the manifest as JSON
// that a case may alter before writing it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane::testing_v4 {

// The message of the DeepSeekV4Error the call throws: "<no error>" when it returns, and the
// message behind "<case> " when the error is not of the artifact case.
std::string artifactMessage(const std::function<void()>& call);

class LayerUnitFixture {
public:
    // Creates a fresh folder "<temp>/<random>/layers03" with the unit's payload files.
    LayerUnitFixture();
    ~LayerUnitFixture();

    const std::filesystem::path& folder() const { return folder_; }
    std::string manifestText() const { return manifest.dump(); }
    void writeManifest() const;
    void writeFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
    static std::vector<std::uint8_t> containerBytes(const QuantizedTileContainer::Layout& layout);
    static QuantizedTileContainer::Layout matrixLayout(std::int64_t rows, std::int64_t cols);
    static QuantizedTileContainer::Layout expertLayout();
    // Lowercase hex SHA-256, as a blob's "sha256".
    static std::string blobDigest(const std::vector<std::uint8_t>& bytes);

    nlohmann::json manifest;

private:
    std::filesystem::path root_;
    std::filesystem::path folder_;
};

}  // namespace corvane::testing_v4
