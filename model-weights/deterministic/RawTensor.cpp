/*
 * Builds tensors over either a heap block or borrowed bytes and hands those bytes on to arrays.
 * Both factories check the shape and byte count before wrapping the bytes in a unique_ptr, whose
 * deleter records how they must be given up. Taking without keeping moves pointer and deleter
 * together into the array, so the bytes are given up once. A null buffer marks a tensor that has
 * nothing left to take.
 */
#include "model-weights/deterministic/RawTensor.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {

namespace {

// The largest 32-bit signed value, since shape() narrows both dimensions to that type.
constexpr std::int64_t largestAxis = 2147483647;

}  // namespace

// An empty callback means the block came from aligned_alloc. A borrowed pointer must never reach
// free, as it may point into the middle of a larger buffer. The callback must not throw, because
// this operator is noexcept.
void RawTensor::FreeBlock::operator()(unsigned char* block) const noexcept {
    if (borrowed) {
        borrowed();
    } else {
        std::free(block);
    }
}

RawTensor::RawTensor(std::string name, std::int64_t rows, std::int64_t cols, tensor::Dtype dtype,
                     std::int64_t byteCount, std::unique_ptr<unsigned char, FreeBlock> buffer)
    : name_(std::move(name)),
      rows_(rows),
      cols_(cols),
      dtype_(dtype),
      byteCount_(byteCount),
      buffer_(std::move(buffer)) {}

namespace {

void refuseShape(const std::string& name, std::int64_t rows, std::int64_t cols) {
    if (rows < 0 || cols < 0 || rows > largestAxis || cols > largestAxis) {
        throw TinyK3Error::configuration("tensor '" + name + "' has " + std::to_string(rows) + " x " +
                                         std::to_string(cols) + " elements, which no array can hold");
    }
}

}  // namespace

RawTensor RawTensor::borrow(std::string name, std::int64_t rows, std::int64_t cols, tensor::Dtype dtype,
                            unsigned char* bytes, std::function<void()> release) {
    refuseShape(name, rows, cols);
    const auto byteCount =
        checkedMultiply(checkedMultiply(rows, cols), static_cast<std::int64_t>(tensor::size_of(dtype)));
    if (!byteCount) {
        throw TinyK3Error::configuration("tensor '" + name + "' of " + std::to_string(rows) + " x " +
                                         std::to_string(cols) + " elements has a byte count beyond 64 bits");
    }
    // A refusal above throws before this wrapping, so the callback is not called for a refused
    // tensor.
    return RawTensor(std::move(name), rows, cols, dtype, *byteCount,
                     std::unique_ptr<unsigned char, FreeBlock>(bytes, FreeBlock{std::move(release)}));
}

RawTensor RawTensor::allocate(std::string name, std::int64_t rows, std::int64_t cols, tensor::Dtype dtype) {
    refuseShape(name, rows, cols);
    // The axis limit alone does not rule out overflow: at 2147483647 x 2147483647, two-byte
    // elements still fit in a signed 64-bit count, but four-byte ones do not.
    const auto byteCount =
        checkedMultiply(checkedMultiply(rows, cols), static_cast<std::int64_t>(tensor::size_of(dtype)));
    // aligned_alloc is given a whole multiple of the alignment: 6000 bytes become 8192. An empty
    // tensor is raised to 1 byte and so gets 4096, which gives it a non-null block and lets it be
    // taken like any other.
    const auto blockBytes = byteCount ? roundUp<std::int64_t>(std::max<std::int64_t>(*byteCount, 1),
                                                              static_cast<std::int64_t>(blockAlignment))
                                      : std::nullopt;
    if (!blockBytes) {
        throw TinyK3Error::configuration("tensor '" + name + "' of " + std::to_string(rows) + " x " +
                                         std::to_string(cols) + " elements has a byte count beyond 64 bits");
    }
    const auto size = static_cast<std::size_t>(*blockBytes);
    void* block = std::aligned_alloc(blockAlignment, size);
    if (block == nullptr) throw std::bad_alloc();
    return RawTensor(std::move(name), rows, cols, dtype, *byteCount,
                     std::unique_ptr<unsigned char, FreeBlock>(static_cast<unsigned char*>(block), FreeBlock{}));
}

tensor::Shape RawTensor::shape() const { return {static_cast<std::int32_t>(rows_), static_cast<std::int32_t>(cols_)}; }

tensor::array RawTensor::take(bool keepBuffer) {
    if (!buffer_) throw TinyK3Error::configuration("the staged bytes for '" + name_ + "' were already consumed");
    tensor::array source = [&] {
        if (!keepBuffer) {
            // The array frees the block when it dies, or at once when it refuses the arguments.
            FreeBlock free = std::move(buffer_.get_deleter());
            // A moved-from std::function has an unspecified state, so the deleter is reset
            // explicitly. Whatever a borrow callback captured now lives with the array alone, not
            // with this tensor.
            buffer_.get_deleter() = FreeBlock{};
            return tensor::array(buffer_.release(), shape(), dtype_,
                                 [free = std::move(free)](void* block) { free(static_cast<unsigned char*>(block)); });
        }
        // Stored float32 needs no conversion that would be sure to make new storage, so it is
        // copied here; a view could leave the result pointing into the kept block.
        if (dtype_ == tensor::float32) {
            return tensor::array(reinterpret_cast<const float*>(buffer_.get()), shape());
        }
        // A view the array does not own; the conversion below is evaluated before the view can
        // outlive the block.
        return tensor::array(buffer_.get(), shape(), dtype_, [](void*) {});
    }();
    tensor::array result = tensor::astype(std::move(source), tensor::float32);
    result.eval();
    return result;
}

tensor::array RawTensor::takeStored() {
    if (!buffer_) throw TinyK3Error::configuration("the staged bytes for '" + name_ + "' were already consumed");
    // The array frees the block when it dies, or at once when it refuses the arguments.
    FreeBlock free = buffer_.get_deleter();
    // Releasing the pointer leaves the tensor without a block: a later take of either kind throws,
    // and release() returns 0.
    return tensor::array(buffer_.release(), shape(), dtype_,
                         [free = std::move(free)](void* block) { free(static_cast<unsigned char*>(block)); });
}

// Reports the payload, not the rounded block: 6000 for a tensor in an 8192-byte block. Borrowed
// bytes are reported the same way, although they are handed back rather than freed.
std::uint64_t RawTensor::release() noexcept {
    if (!buffer_) return 0;
    buffer_.reset();
    return static_cast<std::uint64_t>(byteCount_);
}

}  // namespace corvane
