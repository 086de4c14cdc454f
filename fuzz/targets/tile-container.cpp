// The quantized tile container. The input is compact (fuzz/support/ContainerInput.hpp): a control
// byte, the header's first 1024 bytes (fields and up to 27 tile digests) and the body's bytes.
// The 16 KiB header is decoded from memory; then the file, cut to the length the header describes
// (as the control byte says), is opened from a scratch file and its first and last tiles read back
// and checked (regenerated synthetic content, or the recorded tile digest). With control bit 2 the
// first and last tiles hold the synthetic content their seed regenerates, so the check can pass.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/support/ContainerInput.hpp"
#include "fuzz/support/FuzzSupport.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"

using namespace corvane;
namespace Tiles = corvane::QuantizedTileContainer;

namespace {

constexpr std::size_t headerPrefix = 1024;
constexpr std::uint64_t fileLimit = std::uint64_t{2} << 20;

void readTile(int descriptor, const Tiles::Layout& layout, std::int64_t index) {
    if (layout.tileStride <= 0 || layout.tileStride > (1 << 20)) return;
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(layout.tileStride));
    const auto got = ::pread(descriptor, tile.data(), tile.size(), static_cast<off_t>(layout.tileOffset(index)));
    if (got < 0) return;
    tile.resize(static_cast<std::size_t>(got));
    fuzz::refusalsAllowed([&] { (void)Tiles::verifyTile(std::span<const std::uint8_t>(tile), layout, index); });
    fuzz::refusalsAllowed([&] { Tiles::verifyTileDigest(std::span<const std::uint8_t>(tile), layout, index); });
}

// Writes the synthetic content of tile `index` over the file's bytes where they exist.
void writeSyntheticTile(std::vector<std::uint8_t>& file, const Tiles::Layout& layout, std::int64_t index) {
    const std::uint64_t offset = layout.tileOffset(index);
    const auto packed = static_cast<std::uint64_t>(layout.geometry.packedBytesPerTile());
    const auto scales = static_cast<std::uint64_t>(layout.geometry.scaleBytesPerTile());
    const std::uint64_t scaleAt = offset + static_cast<std::uint64_t>(layout.scaleOffsetInTile);
    const auto bytes = std::as_writable_bytes(std::span(file));
    if (offset + packed <= file.size()) Tiles::fillSyntheticPacked(bytes.subspan(offset, packed), layout, index);
    if (scaleAt + scales <= file.size()) Tiles::fillSyntheticScales(bytes.subspan(scaleAt, scales), layout, index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto input =
        fuzz::splitContainerInput(std::span(data, size), static_cast<std::size_t>(Tiles::headerLength), headerPrefix);
    std::optional<Tiles::Layout> decoded;
    fuzz::refusalsAllowed([&] { decoded = Tiles::decodeHeader(input.header); });
    std::uint64_t described = 0;
    fuzz::refusalsAllowed([&] {
        if (decoded) described = decoded->fileBytes();
    });
    // At most fileLimit bytes, well below any input's allocation bound.
    std::vector<std::uint8_t> file = fuzz::containerFile(input, described, fileLimit);
    if (decoded && described != 0 && described <= fileLimit && (input.control & 4) != 0) {
        fuzz::refusalsAllowed([&] {
            writeSyntheticTile(file, *decoded, 0);
            writeSyntheticTile(file, *decoded, decoded->tileCount - 1);
        });
    }
    const fuzz::ScratchFolder folder;
    const auto path = folder.write("experts.tiles", std::span<const std::uint8_t>(file));
    fuzz::refusalsAllowed([&] {
        const auto layout = Tiles::open(path);
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return;
        fuzz::refusalsAllowed([&] {
            if (layout.tileCount > 0) {
                readTile(descriptor, layout, 0);
                readTile(descriptor, layout, layout.tileCount - 1);
            }
        });
        ::close(descriptor);
    });
    return 0;
}
