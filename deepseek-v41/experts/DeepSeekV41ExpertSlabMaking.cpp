// Making one projection's slab: the placement checked as an MXFP4 expert a slab row can hold, the
// reservation, the two arrays allocated and evaluated, their storage taken as byte views, and a
// check that writes through those views are what the arrays read.
#include <cstring>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertSlabPool.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

using v41::expertsError;

namespace {

constexpr std::int64_t largestRowCount = std::int64_t{1} << 31;  // rows are handed out as int32

// Turns a flat row-major index into one coordinate per axis, working from the last axis, and
// slices out that single element. In shape {2, 3, 4}, index 17 gives 17 % 4 = 1 with 4 left, 4 % 3
// = 1 with 1 left, then 1: coordinates {1, 1, 1}, and 12 + 4 + 1 is 17 again.
template <typename T>
T elementAt(const tensor::array& array, std::int64_t flatIndex) {
    // Reads one element through the array library, not through the storage pointer.
    const tensor::Shape& shape = array.shape();
    tensor::Shape start(shape.size());
    std::int64_t rest = flatIndex;
    for (std::size_t axis = shape.size(); axis-- > 0;) {
        start[axis] = static_cast<std::int32_t>(rest % shape[axis]);
        rest /= shape[axis];
    }
    // The stop bound is exclusive, so one past the start on each axis leaves exactly one element,
    // as item needs.
    tensor::Shape stop = start;
    for (std::int32_t& bound : stop) ++bound;
    return tensor::slice(array, start, stop).item<T>();
}

// Storage of an evaluated array as one dense row-major byte buffer, or empty.
std::span<std::byte> denseStorage(tensor::array& storage, std::int64_t expectedBytes, const tensor::Strides& strides) {
    // Callers reach a row by adding a byte distance to the base pointer, which holds only when the
    // array fills its buffer from offset 0 with no gaps and no reordered axes. Strides are counted
    // in elements, the size in bytes.
    if (!storage.owns_whole_buffer() || storage.strides() != strides || storage.offset() != 0 ||
        static_cast<std::int64_t>(storage.nbytes()) != expectedBytes) {
        return {};
    }
    return {storage.data<std::byte>(), static_cast<std::size_t>(expectedBytes)};
}

}  // namespace

// Refuses a bad geometry or row count before allocating anything. The arrays are then evaluated,
// viewed as bytes and probed with markers, and the slab is returned with its probed cells set back
// to zero.
std::shared_ptr<DeepSeekV41ExpertSlabPool::Slab> DeepSeekV41ExpertSlabPool::makeSlab(
    Projection projection, const DeepSeekV41ExpertPlacement& placement, std::int64_t rowCount, std::int64_t slots,
    std::int64_t members, const StorageSeam& storageSeam) {
    const std::string name(rawValue(projection));
    const std::int64_t rows = placement.rows;
    const std::int64_t columns = placement.columns;
    const auto elements = checkedMultiply(rows, columns);
    const bool fitsAnAxis = rows <= INT32_MAX && columns <= INT32_MAX;
    // The order matters: the overflow test comes before elements is dereferenced. Packed data
    // takes half a byte per element and scales one byte per 32, so 1024 rows by 2048 columns need
    // 1048576 packed and 65536 scale bytes. Columns in multiples of 32 make the divisions by 8 and
    // 32 below exact.
    if (rows < 1 || columns < 1 || columns % 32 != 0 || placement.scaleGroupSize != 32 || !elements || !fitsAnAxis ||
        placement.packedBytes != *elements / 2 || placement.scaleBytes != *elements / 32) {
        throw expertsError("expert slab: " + name + " is [" + std::to_string(rows) + ", " + std::to_string(columns) +
                           "] with " + std::to_string(placement.packedBytes) + " packed and " +
                           std::to_string(placement.scaleBytes) +
                           " scale bytes, which is not an MXFP4 expert a slab row can hold");
    }
    // Only computes a byte count, which the slab records as reservedBytes; no memory is taken
    // here.
    const std::optional<std::uint64_t> reserved =
        reservation(slots, members, placement.packedBytes, placement.scaleBytes, systemPageSize());
    if (!reserved) throw expertsError("expert slab: " + name + "'s reservation exceeds UInt64.max");
    // Accepts 1 to 2147483647 rows, so the narrowing casts in the shapes below lose nothing.
    if (rowCount < 1 || rowCount >= largestRowCount) {
        throw expertsError("expert slab: " + name + "'s slab of " + std::to_string(rowCount) +
                           " rows cannot be addressed by signed 32-bit rows");
    }

    // A 32-bit word holds eight 4-bit elements, hence columns / 8 words per row: 2048 columns give
    // 256 words, or 1024 bytes.
    const tensor::Shape packedShape{static_cast<std::int32_t>(rowCount), static_cast<std::int32_t>(rows),
                                    static_cast<std::int32_t>(columns / 8)};
    const tensor::Shape scaleShape{static_cast<std::int32_t>(rowCount), static_cast<std::int32_t>(rows),
                                   static_cast<std::int32_t>(columns / 32)};
    tensor::array packed = tensor::zeros(packedShape, tensor::uint32);
    tensor::array scales = tensor::zeros(scaleShape, tensor::uint8);
    // Array operations are lazy, so there is no storage to point at until the zeros have been
    // evaluated.
    tensor::eval(packed, scales);

    // The seam may hand back a different array to take the pointers from. The slab's weights and
    // the marker check still use the original arrays, which is how a substituted copy is noticed.
    tensor::array packedStorage = storageSeam ? storageSeam(packed) : packed;
    tensor::array scaleStorage = storageSeam ? storageSeam(scales) : scales;
    // The expected strides are those of a dense row-major array: for 1024 by 2048 that is {262144,
    // 256, 1} words here and {65536, 64, 1} bytes for the scales.
    const std::span<std::byte> packedView =
        denseStorage(packedStorage, rowCount * placement.packedBytes, {rows * columns / 8, columns / 8, 1});
    const std::span<std::byte> scaleView =
        denseStorage(scaleStorage, rowCount * placement.scaleBytes, {rows * columns / 32, columns / 32, 1});
    if (packedView.empty() || scaleView.empty()) {
        throw expertsError("expert slab: MLX did not allocate " + name + "'s slab as one contiguous row-major buffer");
    }

    // The base pointers and spans own nothing and are valid only as long as the arrays' storage
    // is. The slots start default-constructed and slotOfKey empty, so no key is mapped yet.
    auto slab = std::make_shared<Slab>(Slab{.projection = projection,
                                            .outFeatures = rows,
                                            .inFeatures = columns,
                                            .packedBytes = placement.packedBytes,
                                            .scaleBytes = placement.scaleBytes,
                                            .rowCount = rowCount,
                                            .reservedBytes = *reserved,
                                            .weights = MXFP4Weights(packed, scales),
                                            .packedBase = packedView.data(),
                                            .scaleBase = scaleView.data(),
                                            .packedView = packedView,
                                            .scaleView = scaleView,
                                            .slots = std::vector<Slot>(static_cast<std::size_t>(slots)),
                                            .slotOfKey = {}});

    // Markers written through the views must read back through the arrays.
    const std::uint32_t firstWord = 0xA5C3'0F1Eu;
    // The markers are nonzero, so they cannot be mistaken for the zeros the arrays were filled
    // with, and the two ends differ, so one end read in place of the other is caught.
    const std::uint32_t lastWord = 0x1E0F'C3A5u;
    const std::uint8_t firstByte = 0xA5;
    const std::uint8_t lastByte = 0x5A;
    // Indexes in elements: a packed word is 4 bytes, so 2 rows of 1048576 bytes end at word
    // 524287.
    const std::int64_t lastWordIndex = rowCount * placement.packedBytes / 4 - 1;
    const std::int64_t lastByteIndex = rowCount * placement.scaleBytes - 1;
    // Copied with memcpy because the view is raw bytes; the value keeps the machine's byte order
    // and reads back as the same integer.
    std::memcpy(packedView.data(), &firstWord, 4);
    std::memcpy(packedView.data() + lastWordIndex * 4, &lastWord, 4);
    scaleView.front() = std::byte{firstByte};
    scaleView.back() = std::byte{lastByte};
    // Both ends are probed, since a match at the start alone would not show that the view reaches
    // the last row.
    const bool visible = elementAt<std::uint32_t>(packed, 0) == firstWord &&
                         elementAt<std::uint32_t>(packed, lastWordIndex) == lastWord &&
                         elementAt<std::uint8_t>(scales, 0) == firstByte &&
                         elementAt<std::uint8_t>(scales, lastByteIndex) == lastByte;
    // The reads above are already reduced to a bool, so the markers can go now. This happens
    // before the verdict, and a slab that is returned holds zeros in the probed cells again.
    std::memset(packedView.data(), 0, 4);
    std::memset(packedView.data() + lastWordIndex * 4, 0, 4);
    scaleView.front() = std::byte{0};
    scaleView.back() = std::byte{0};
    if (!visible) {
        throw expertsError(
            "expert slab: a write through the slab's pointer was not visible to MLX, so the pointer is not the "
            "array's storage; refusing to run on a copy");
    }
    return slab;
}

}  // namespace corvane
