// Reading a tile container's layout from header bytes, from an open descriptor or from a path.
#include "storage/containers/QuantizedTileContainer.hpp"

#include <vector>

#include "storage/containers/ContainerFiles.hpp"

namespace corvane::QuantizedTileContainer {

// Serves callers that already hold the header bytes and know the file's size; the path is used
// only in error messages.
Layout readLayout(std::span<const std::uint8_t> header, std::uint64_t fileBytes, const std::string& path) {
    if (header.size() != static_cast<std::size_t>(headerLength)) {
        throw TileContainerError::truncated(path, static_cast<std::uint64_t>(headerLength), header.size());
    }
    Layout layout = decodeHeader(header);
    const std::uint64_t needed = layout.fileBytes();
    // Only a shortfall is an error; a file longer than the layout needs is accepted.
    if (fileBytes < needed) {
        throw TileContainerError::truncated(path, needed, fileBytes);
    }
    return layout;
}

Layout readDescriptorLayout(int descriptor, const std::string& path) {
    std::vector<std::uint8_t> header(static_cast<std::size_t>(headerLength), 0);
    const std::uint64_t read = containers::readHeader(descriptor, header);
    // A short read is reported before decoding, since the unread part of the buffer still holds
    // zeros and would be taken for header fields.
    if (read != header.size()) {
        throw TileContainerError::truncated(path, header.size(), read);
    }
    Layout layout = decodeHeader(header);
    const std::uint64_t size = containers::fileSize(descriptor, path);
    // The required size comes from the decoded header, so this check can only follow decodeHeader.
    const std::uint64_t needed = layout.fileBytes();
    if (size < needed) {
        throw TileContainerError::truncated(path, needed, size);
    }
    return layout;
}

Layout open(const std::string& path) {
    // The descriptor belongs to this object, which stays alive until the layout has been read.
    containers::ReadOnlyFile file(path);
    return readDescriptorLayout(file.descriptor(), path);
}

}  // namespace corvane::QuantizedTileContainer
