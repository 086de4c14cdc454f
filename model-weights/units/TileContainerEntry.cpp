/*
 * Reads a tile container's header and holds it against the file's real length and the manifest's
 * entry. readManifestTileContainer builds on readPayloadTileContainer and adds the geometry check;
 * the single-matrix test works on a layout already read. Disagreements come back as refusal texts
 * beside the layout, so a caller must look at the refusal before relying on the layout.
 */
#include "model-weights/units/TileContainerEntry.hpp"

#include "storage/containers/TileEncoding.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

PayloadTileContainer readPayloadTileContainer(const ModelFileAccess& access, const std::string& path,
                                              const UnitManifestFile& file) {
    const sequence_file_io::FileDescriptor descriptor(access.open(path));
    // The header and the length are taken from one descriptor, so both describe the same opened
    // file even if the path is replaced meanwhile.
    PayloadTileContainer container{.layout = QuantizedTileContainer::readDescriptorLayout(descriptor.get(), path),
                                   .refusal = std::nullopt};
    const auto length = static_cast<std::uint64_t>(sequence_file_io::fileLength(descriptor.get(), path));
    // Three lengths must agree: the file's, the one the header implies and the manifest's.
    if (length != container.layout.fileBytes() || length != file.bytes) {
        container.refusal = file.name + " byte length disagrees with its header or manifest";
    }
    return container;
}

bool manifestGeometryAgrees(const UnitManifestFile& file, const QuantizedTileContainer::Layout& layout) {
    const TileGeometry& g = layout.geometry;
    return file.rows == g.rows && file.cols == g.cols && file.count == layout.tileCount && file.elementBits == g.bits &&
           file.group == g.groupSize && file.layout == name(g.quantMode);
}

PayloadTileContainer readManifestTileContainer(const ModelFileAccess& access, const std::string& path,
                                               const UnitManifestFile& file) {
    PayloadTileContainer container = readPayloadTileContainer(access, path, file);
    // Geometry is compared only when the length was accepted, so the earlier refusal is never
    // overwritten.
    if (!container.refusal && !manifestGeometryAgrees(file, container.layout)) {
        container.refusal = file.name + " manifest geometry disagrees with its container header";
    }
    return container;
}

bool isSingleBlockFP8Matrix(const QuantizedTileContainer::Layout& layout, const UnitManifestFile& file,
                            std::int64_t block) {
    const TileGeometry& g = layout.geometry;
    // `block` is held against the group size, the scale block's rows and the entry's block rows
    // alike. The digests' presence is tested before their count, as they may be absent.
    return g.quantMode == TileQuantMode::fp8E4M3Block && g.bits == 8 && g.scaleDType == TileScaleDType::uint8E8M0 &&
           g.groupSize == block && g.scaleBlockRows == block && layout.tileCount == 1 &&
           layout.contentKind == TileContentKind::checkpointDerived && layout.tileDigests &&
           layout.tileDigests->size() == 1 && file.blockRows == block;
}

std::optional<std::string> singleBlockFP8MatrixRefusal(const QuantizedTileContainer::Layout& layout,
                                                       const UnitManifestFile& file, std::int64_t block) {
    if (isSingleBlockFP8Matrix(layout, file, block)) return std::nullopt;
    // The block serves for both sides, so 32 gives "FP8 [32, 32] matrix"; the text does not tell
    // which condition failed.
    const std::string side = std::to_string(block);
    return file.name + " is not a single checkpoint-derived FP8 [" + side + ", " + side + "] matrix";
}

}  // namespace corvane
