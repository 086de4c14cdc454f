/*
 * Copies the packed and scale regions of a tile file into two contiguous host buffers, reading a
 * whole stride per tile, then wraps the buffers as one expert stack and cuts a view per tile out
 * of it. Sizes are checked before the buffers are allocated. Unique pointers hold the buffers
 * while the file is read, so a failed or short read frees them as it throws; afterwards the
 * stack's arrays release them through free callbacks. The reads are positional, so the
 * descriptor's own file offset plays no part.
 */
#include "experts/testing/ResidentTiles.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/files/PositionalIO.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/containers/TileContainerError.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "tensor/tensor.hpp"

namespace corvane {

namespace {

constexpr std::size_t arrayAlignment = 64;

// Memory from aligned_alloc goes back through free, not delete, so the unique_ptr needs its own
// deleter.
struct FreeMemory {
    void operator()(void* memory) const { std::free(memory); }
};
using HostMemory = std::unique_ptr<std::byte, FreeMemory>;

HostMemory allocate(std::size_t bytes, const std::string& path) {
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128. Asking
    // for at least one byte turns an empty request into 64, so a null pointer below means failure
    // and not a size of zero.
    const std::optional<std::size_t> rounded = roundUp<std::size_t>(std::max<std::size_t>(bytes, 1), arrayAlignment);
    void* memory = rounded ? std::aligned_alloc(arrayAlignment, *rounded) : nullptr;
    if (memory == nullptr) throw StorageCoreError::invalidArgument("cannot allocate the experts of " + path);
    return HostMemory(static_cast<std::byte*>(memory));
}

// Experts [first, first + count) of a stack, as a stack of its own over the same memory.
MXFP4Weights expertRange(const MXFP4Weights& stack, std::int64_t first, std::int64_t count) {
    const auto range = [&](const tensor::array& values) {
        tensor::Shape start(values.shape().size(), 0);
        tensor::Shape stop = values.shape();
        // Only the first axis, the experts, is cut. Narrowing keeps the value because
        // loadResidentContainer refuses more than INT32_MAX experts and its ranges end within that
        // total.
        start[0] = static_cast<std::int32_t>(first);
        stop[0] = static_cast<std::int32_t>(first + count);
        tensor::array view = tensor::slice(values, start, stop);
        view.eval();
        return view;
    };
    return MXFP4Weights(range(stack.packed()), range(stack.scales()));
}

}  // namespace

ResidentContainer loadResidentContainer(int descriptor, const RoutedExpertContainers::Entry& entry) {
    const auto& layout = entry.layout();
    const TileGeometry& geometry = layout.geometry;
    const auto stride = static_cast<std::size_t>(layout.tileStride);
    const auto packedBytes = static_cast<std::size_t>(geometry.packedBytesPerTile());
    const auto scaleOffset = static_cast<std::size_t>(layout.scaleOffsetInTile);
    const auto scaleBytes = static_cast<std::size_t>(geometry.scaleBytesPerTile());
    // The middle test keeps stride - scaleOffset from wrapping below zero. With a stride of 100
    // and an offset of 90, 20 scale bytes are refused because just 10 remain.
    if (packedBytes > stride || scaleOffset > stride || scaleBytes > stride - scaleOffset) {
        throw TileContainerError::geometryUnsupported(entry.path() + ": tile regions exceed the tile stride");
    }
    const auto tileCount = static_cast<std::size_t>(layout.tileCount);
    const std::optional<std::int64_t> experts = checkedMultiply(layout.tileCount, entry.expertsPerTile());
    const std::optional<std::size_t> allPacked = checkedMultiply(packedBytes, tileCount);
    const std::optional<std::size_t> allScales = checkedMultiply(scaleBytes, tileCount);
    // The expert total must fit 32 bits because array shapes hold such integers.
    if (!experts || *experts > std::numeric_limits<std::int32_t>::max() || !allPacked || !allScales) {
        throw TileContainerError::geometryUnsupported(entry.path() + ": the container's experts do not fit in memory");
    }
    // The byte length fitted Int when the set was built.
    const std::uint64_t described = layout.fileBytes();

    HostMemory packed = allocate(*allPacked, entry.path());
    HostMemory scales = allocate(*allScales, entry.path());
    std::vector<std::byte> tile(stride);
    for (std::size_t index = 0; index < tileCount; ++index) {
        const std::uint64_t offset = layout.tileOffset(static_cast<std::int64_t>(index));
        // preadFull continues short reads (Linux hands out at most 2,147,479,552 bytes a call) and
        // interrupted ones, so a short count means the file ended.
        const PositionalTransfer transfer = preadFull(descriptor, tile.data(), stride, offset);
        if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", entry.path(), transfer.errorNumber);
        if (transfer.bytes != stride) throw TileContainerError::truncated(entry.path(), described, offset);
        // Copying the two regions apart drops whatever else the stride holds, so tile 2's packed
        // bytes start at exactly 2 x packedBytes and its experts follow tile 1's without a gap.
        std::memcpy(packed.get() + index * packedBytes, tile.data(), packedBytes);
        std::memcpy(scales.get() + index * scaleBytes, tile.data() + scaleOffset, scaleBytes);
    }

    // The free callbacks take over both buffers from here; unique_ptrs that still held them would
    // free them a second time.
    std::byte* packedBase = packed.release();
    std::byte* scalesBase = scales.release();
    ResidentContainer container;
    container.stack = std::make_shared<const MXFP4Weights>(MXFP4Weights::makeArrays(
        packedBase, scalesBase, *experts, entry.rowsPerExpert(), entry.inFeatures(),
        [packedBase] { std::free(packedBase); }, [scalesBase] { std::free(scalesBase); }));
    container.tiles.reserve(tileCount);
    for (std::size_t index = 0; index < tileCount; ++index) {
        // With 2 experts per tile, tile 3 becomes the view of experts 6 and 7.
        container.tiles.push_back(expertRange(
            *container.stack, static_cast<std::int64_t>(index) * entry.expertsPerTile(), entry.expertsPerTile()));
    }
    return container;
}

}  // namespace corvane
