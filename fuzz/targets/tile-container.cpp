// The quantized tile container: the 16 KiB header decoded from memory, then the file opened from
// a scratch file and its first and last tiles read back and checked (regenerated synthetic
// content, or the recorded tile digest).
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/support/FuzzSupport.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"

using namespace corvane;
namespace Tiles = corvane::QuantizedTileContainer;

namespace {

void readTile(int descriptor, const Tiles::Layout& layout, std::int64_t index) {
    if (layout.tileStride <= 0 || layout.tileStride > (1 << 20)) return;
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(layout.tileStride));
    const auto got = ::pread(descriptor, tile.data(), tile.size(), static_cast<off_t>(layout.tileOffset(index)));
    if (got < 0) return;
    tile.resize(static_cast<std::size_t>(got));
    fuzz::refusalsAllowed([&] { (void)Tiles::verifyTile(std::span<const std::uint8_t>(tile), layout, index); });
    fuzz::refusalsAllowed([&] { Tiles::verifyTileDigest(std::span<const std::uint8_t>(tile), layout, index); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] { (void)Tiles::decodeHeader(std::span(data, size)); });
    const fuzz::ScratchFolder folder;
    const auto path = folder.write("experts.tiles", std::span(data, size));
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
