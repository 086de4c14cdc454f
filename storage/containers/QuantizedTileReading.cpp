// Reading a tile container's layout from header bytes, from an open descriptor or from a path.
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane::QuantizedTileContainer {

Layout readLayout(std::span<const std::uint8_t> header, std::uint64_t fileBytes,
                  const std::string& path) {
    if (header.size() != static_cast<std::size_t>(headerLength)) {
        throw TileContainerError::truncated(path, static_cast<std::uint64_t>(headerLength),
                                            header.size());
    }
    Layout layout = decodeHeader(header);
    const std::uint64_t needed = layout.fileBytes();
    if (fileBytes < needed) {
        throw TileContainerError::truncated(path, needed, fileBytes);
    }
    return layout;
}

}  // namespace corvane::QuantizedTileContainer
