// One dense tensor as read from a layer's weights: its name, shape and element type, and its
// bytes in a heap block that the tensor owns until they are taken as an array (or freed), or in a
// read's buffer that it borrows until then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tensor/core/Array.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {

class RawTensor {
public:
    // Blocks start on this boundary, so whole aligned bands can be read around the page cache.
    static constexpr std::size_t blockAlignment = 4096;

    // A new, uninitialised block for rows x cols elements of `dtype`. Throws TinyK3Error
    // (configuration) when a dimension is negative or larger than an array axis, or the byte
    // count overflows; std::bad_alloc when the memory cannot be had.
    static RawTensor allocate(std::string name, std::int64_t rows, std::int64_t cols, tensor::Dtype dtype);
    // A tensor over rows x cols elements of `dtype` at `bytes`, which it does not own (a read's
    // buffer): `release` runs once when they are no longer needed, by the tensor or by the array it
    // was taken as. Same refusals as allocate.
    static RawTensor borrow(std::string name, std::int64_t rows, std::int64_t cols, tensor::Dtype dtype,
                            unsigned char* bytes, std::function<void()> release);

    RawTensor(RawTensor&&) noexcept = default;
    RawTensor& operator=(RawTensor&&) noexcept = default;
    RawTensor(const RawTensor&) = delete;
    RawTensor& operator=(const RawTensor&) = delete;
    ~RawTensor() = default;

    const std::string& name() const noexcept { return name_; }
    std::int64_t rows() const noexcept { return rows_; }
    std::int64_t cols() const noexcept { return cols_; }
    tensor::Dtype dtype() const noexcept { return dtype_; }
    // rows x cols x element size.
    std::int64_t byteCount() const noexcept { return byteCount_; }
    bool ownsBuffer() const noexcept { return buffer_ != nullptr; }
    // The block, for filling; null once it was given away or freed.
    unsigned char* data() noexcept { return buffer_.get(); }

    // The tensor as an evaluated float32 array of shape [rows, cols]. keepBuffer false: the block
    // moves into the array, which frees it when it dies. keepBuffer true: float32 bytes are
    // copied, other types are viewed in place and converted, and the tensor keeps its block.
    // Throws TinyK3Error (configuration) "the staged bytes for '<name>' were already consumed"
    // when there is no block.
    tensor::array take(bool keepBuffer);
    // The tensor as an evaluated array of its stored dtype (BF16 stays BF16), [rows, cols]: the
    // block moves into the array without a conversion or an evaluation. Throws as take does.
    tensor::array takeStored();

    // Frees the block if the tensor still owns it; the bytes freed (0 when it did not).
    std::uint64_t release() noexcept;

private:
    struct FreeBlock {
        std::function<void()> borrowed;  // set for borrowed bytes: run instead of freeing them
        void operator()(unsigned char* block) const noexcept;
    };

    RawTensor(std::string name, std::int64_t rows, std::int64_t cols, tensor::Dtype dtype, std::int64_t byteCount,
              std::unique_ptr<unsigned char, FreeBlock> buffer);

    tensor::Shape shape() const;

    std::string name_;
    std::int64_t rows_ = 0;
    std::int64_t cols_ = 0;
    tensor::Dtype dtype_;
    std::int64_t byteCount_ = 0;
    std::unique_ptr<unsigned char, FreeBlock> buffer_;
};

}  // namespace corvane
