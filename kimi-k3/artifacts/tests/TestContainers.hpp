// Test tile containers (a valid MXFP4 header followed by zero tiles, at the size the header needs)
// and the count of open descriptors that refusal tests compare before and after.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane::testing {

inline QuantizedTileContainer::Layout writeZeroContainer(const std::string& path, std::int64_t rows, std::int64_t cols,
                                                         std::int64_t tiles) {
    auto layout = QuantizedTileContainer::validateGeometry(TileGeometry(rows, cols, 32, 4, TileQuantMode::mxfp4), tiles,
                                                           1, TileContentKind::checkpointDerived, std::nullopt);
    std::vector<std::uint8_t> bytes = QuantizedTileContainer::headerBytes(layout);
    bytes.resize(static_cast<std::size_t>(layout.fileBytes()), 0);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return layout;
}

// Number of descriptors this process has open.
inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace corvane::testing
