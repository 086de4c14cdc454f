#include "kimi-k3/forward/K3LatentCache.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "model-config/k3/TinyK3Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/kernels/OneTokenAttention.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

using tensor::array;

// Rows added whenever the storage is full: a growing cache is copied now and then, never a row
// at a time, and holds at most an eighth (or 64 rows) more than it uses.
std::int64_t grownCapacity(std::int64_t rows) { return rows + std::max<std::int64_t>(64, rows / 8); }

// Dense storage of `rows` x `width` elements, written in place below.
array latentStorage(std::int64_t rows, std::int64_t width, tensor::Dtype dtype) {
    array storage = tensor::zeros({static_cast<int>(rows), static_cast<int>(width)}, dtype);
    storage.eval();
    if (!storage.flags().row_contiguous || storage.data_size() != storage.size())
        throw TinyK3Error::configuration("the latent cache's storage is not dense");
    return storage;
}

// The first `rows` rows of `source` ([S, width], any layout) copied to the front of `target`.
void copyRows(const array& source, std::int64_t rows, array& target) {
    if (rows == 0) return;
    array dense = tensor::contiguous(source);
    dense.eval();
    const std::size_t bytes =
        static_cast<std::size_t>(rows) * static_cast<std::size_t>(source.shape(1)) * source.itemsize();
    std::memcpy(target.data<char>(), dense.data<char>(), bytes);
}

void checkRow(const array& value, std::int64_t width, tensor::Dtype dtype, const char* what) {
    if (value.ndim() != 2 || value.shape(0) != 1 || value.shape(1) != width || value.dtype() != dtype)
        throw TinyK3Error::configuration(std::string("the appended ") + what + " row does not match the cache");
}

// One row [1, width] of the storage's dtype (checked), copied into row `row`.
void writeRow(const array& value, std::int64_t row, std::int64_t width, array& target) {
    // A stage's output row is evaluated already, often a view into a wider row: read it in place.
    array dense = value.is_available() && (width == 1 || value.strides(1) == 1) ? value : tensor::contiguous(value);
    dense.eval();
    const std::size_t bytes = static_cast<std::size_t>(width) * target.itemsize();
    std::memcpy(target.data<char>() + static_cast<std::size_t>(row) * bytes, dense.data<char>(), bytes);
}

}  // namespace

K3LatentCache::K3LatentCache(K3MLA::State arrays) {
    const array& latents = arrays.normalizedLatents;
    const array& shared = arrays.sharedKeys;
    if (latents.ndim() != 2 || shared.ndim() != 2 || latents.shape(0) != shared.shape(0))
        throw TinyK3Error::configuration("the MLA cache's latents and shared keys have different positions");
    rows_ = latents.shape(0);
    rank_ = latents.shape(1);
    sharedWidth_ = shared.shape(1);
    arrays_ = std::move(arrays);
}

void K3LatentCache::reserveRow() {
    // Rows are written only past every row some copy of this cache reads, so storage another copy
    // appended to is left to it.
    if (storage_ && storage_->written == rows_ && rows_ < storage_->capacity) return;
    const std::int64_t capacity = grownCapacity(rows_);
    const tensor::Dtype latentType = storage_ ? storage_->latents.dtype() : arrays_->normalizedLatents.dtype();
    const tensor::Dtype sharedType = storage_ ? storage_->shared.dtype() : arrays_->sharedKeys.dtype();
    auto grown = std::make_shared<Storage>(Storage{latentStorage(capacity, rank_, latentType),
                                                   latentStorage(capacity, sharedWidth_, sharedType), capacity, 0});
    const K3MLA::State current = state();
    copyRows(current.normalizedLatents, rows_, grown->latents);
    copyRows(current.sharedKeys, rows_, grown->shared);
    grown->written = rows_;
    storage_ = std::move(grown);
    arrays_.reset();
}

void K3LatentCache::append(const array& latent, const array& sharedKey) {
    checkRow(latent, rank_, storage_ ? storage_->latents.dtype() : arrays_->normalizedLatents.dtype(), "latent");
    checkRow(sharedKey, sharedWidth_, storage_ ? storage_->shared.dtype() : arrays_->sharedKeys.dtype(), "shared key");
    reserveRow();
    writeRow(latent, rows_, rank_, storage_->latents);
    writeRow(sharedKey, rows_, sharedWidth_, storage_->shared);
    storage_->written = ++rows_;
}

void K3LatentCache::attend(const float* queries, std::int64_t heads, float scale, std::vector<float>& scratch,
                           float* out) const {
    if (!storage_) throw TinyK3Error::configuration("the latent cache attends only over rows it appended");
    namespace kernels = tensor::kernels;
    const kernels::CacheRows parts[] = {
        {storage_->latents.data<char>(), storage_->latents.dtype(), rank_, 0},
        {storage_->shared.data<char>(), storage_->shared.dtype(), sharedWidth_, 0},
    };
    const std::int64_t widths[] = {rank_, sharedWidth_};
    const kernels::AttentionSegment segment{parts, parts[0], rows_, {}};
    const kernels::OneTokenAttentionShape shape{heads, 1, widths, rank_, scale};
    const auto needed = static_cast<std::size_t>(kernels::oneTokenAttentionScratchFloats(shape, rows_));
    if (scratch.size() < needed) scratch.resize(std::max(needed, 2 * scratch.size()));
    kernels::oneTokenAttention(shape, queries, rank_ + sharedWidth_, std::span(&segment, 1), {}, scratch, out, rank_);
}

K3MLA::State K3LatentCache::state() const {
    if (!storage_) return *arrays_;
    const int rows = static_cast<int>(rows_);
    return K3MLA::State{tensor::slice(storage_->latents, {0, 0}, {rows, static_cast<int>(rank_)}),
                        tensor::slice(storage_->shared, {0, 0}, {rows, static_cast<int>(sharedWidth_)})};
}

}  // namespace corvane
