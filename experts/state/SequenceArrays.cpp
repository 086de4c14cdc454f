/*
 * Ties the geometry's component descriptions to tensor arrays: which dtype and shape a component
 * takes, whether given arrays fit, and how elements become plain bytes and return. The store and
 * the raw codec both validate through here, so they accept the same arrays. The two byte functions
 * know nothing of components; their callers supply the shape and dtype from the helpers above
 * them.
 */
#include "experts/state/SequenceArrays.hpp"

#include "array-bridge/text/BridgeText.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace corvane {
namespace {

// "[4, 128] ": the bracketed shape and one space.
std::string shapeText(const tensor::Shape& shape) { return BridgeText::shape(shape) + " "; }

}  // namespace

// Names must match exactly, case included; for any other name the result is empty and the caller
// decides whether that is an error.
std::optional<tensor::Dtype> sequenceArrayDtype(std::string_view dtypeName) {
    static const std::array<std::pair<std::string_view, tensor::Dtype>, 8> table{{
        {"bool", tensor::bool_},
        {"uint8", tensor::uint8},
        {"float16", tensor::float16},
        {"bfloat16", tensor::bfloat16},
        {"int32", tensor::int32},
        {"uint32", tensor::uint32},
        {"float32", tensor::float32},
        {"int64", tensor::int64},
    }};
    for (const auto& [name, dtype] : table) {
        if (name == dtypeName) return dtype;
    }
    return std::nullopt;
}

tensor::Dtype componentArrayDtype(const SequenceComponent& component) {
    if (auto dtype = sequenceArrayDtype(component.dtype())) return *dtype;
    throw SequenceStateError::malformed(
        "configuration", "component " + component.name() + ": dtype " + component.dtype() + " has no MLX dtype");
}

// Puts the row count in front of the component's row shape: 4 rows of shape [128] give [4, 128].
tensor::Shape componentRowsShape(std::int64_t rows, const SequenceComponent& component) {
    constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
    const auto extent = [&](std::int64_t value) {
        // Axes are 32-bit, so the narrowing cast below would change a larger value without notice.
        // 0 is allowed and gives an empty array; 2147483648 is refused.
        if (value < 0 || value > largest) {
            throw SequenceStateError::invalidOperation("component " + component.name() + ": an extent of " +
                                                       std::to_string(value) + " does not fit an array axis");
        }
        return static_cast<std::int32_t>(value);
    };
    tensor::Shape shape{extent(rows)};
    for (std::int64_t size : component.rowShape()) shape.push_back(extent(size));
    return shape;
}

// Stops at the first component that does not fit. Arrays are matched to components by position
// alone, so the caller must pass them in the geometry's order.
void validateComponentArrays(const std::vector<tensor::array>& arrays, std::int64_t rows,
                             const SequenceStreamGeometry& geometry, const std::string& operation,
                             const std::string& stream) {
    const auto& components = geometry.components();
    if (arrays.size() != components.size()) {
        throw SequenceStateError::configurationMismatch(
            stream, operation,
            "takes " + std::to_string(components.size()) + " component arrays; given " + std::to_string(arrays.size()));
    }
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const auto& component = components[i];
        const tensor::Dtype dtype = componentArrayDtype(component);
        // The expected shape as text only: a row count beyond an array axis still reads as itself.
        std::string expectedText = "[" + std::to_string(rows);
        for (std::int64_t size : component.rowShape()) expectedText += ", " + std::to_string(size);
        expectedText += "] ";
        const auto& shape = arrays[i].shape();
        // The number of axes is compared first, which guarantees that shape[0] exists when it is
        // read.
        bool sameShape = shape.size() == component.rowShape().size() + 1 && shape[0] == rows;
        for (std::size_t axis = 1; sameShape && axis < shape.size(); ++axis) {
            // Array axis n corresponds to row axis n - 1, because axis 0 counts the rows.
            sameShape = shape[axis] == component.rowShape()[axis - 1];
        }
        if (sameShape && arrays[i].dtype() == dtype) continue;
        throw SequenceStateError::configurationMismatch(stream, operation,
                                                        "component " + component.name() + " is " + shapeText(shape) +
                                                            std::string(tensor::dtype_name(arrays[i].dtype())) +
                                                            "; expected " + expectedText +
                                                            std::string(tensor::dtype_name(dtype)));
    }
}

SequenceBytes arrayElementBytes(const tensor::array& array) {
    tensor::array dense = tensor::contiguous(array);
    // Arrays are evaluated lazily: the flags and the data pointer used below mean something only
    // after this call.
    dense.eval();
    const std::size_t bytes = dense.nbytes();
    SequenceBytes out(bytes);
    if (bytes == 0) return out;
    // The single memcpy below takes the elements in memory order, which is the row-major order the
    // bytes need only if this flag is set.
    if (!dense.flags().row_contiguous) throw std::logic_error("a contiguous array is not row-major");
    std::memcpy(out.data(), dense.data<std::uint8_t>(), bytes);
    return out;
}

tensor::array arrayFromElementBytes(SequenceByteView bytes, tensor::Shape shape, tensor::Dtype dtype) {
    // The sizes must match exactly: shape [2, 3] of a 4-byte dtype takes 24 bytes, and 23 or 25
    // are refused.
    if (tensor::shape_size(shape) * dtype.size != bytes.size()) {
        throw std::invalid_argument(std::to_string(bytes.size()) + " bytes do not fill the array");
    }
    if (bytes.empty()) return tensor::zeros(shape, dtype);
    // Copying means the caller's view need not outlive the array. The unique_ptr holds the buffer
    // until the array takes it over.
    auto storage = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(storage.get(), bytes.data(), bytes.size());
    if (dtype == tensor::bool_) {
        // Any nonzero byte becomes 1, so true has a single form in the array. A stored 7 would
        // therefore be written back as 1.
        for (std::size_t i = 0; i < bytes.size(); ++i) storage[i] = storage[i] != 0 ? 1 : 0;
    }
    // The array owns the copy from here on and frees it when its storage goes.
    void* data = storage.release();
    // The deleter uses delete[] on the byte type because the buffer came from new[] of that type.
    return tensor::array(data, std::move(shape), dtype, [](void* p) { delete[] static_cast<std::uint8_t*>(p); });
}

}  // namespace corvane
