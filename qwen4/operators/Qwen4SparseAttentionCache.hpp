// The per-layer QSA cache: keys, values and group keys held in fixed-size blocks of rows, and the
// raw indexer keys of the open group and the rollback window, with truncation for rollback.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

// Rows along the first axis in full blocks of blockRows (made contiguous once) and a shorter tail.
struct Qwen4BlockRows {
    std::int64_t blockRows = 1;
    std::vector<tensor::array> blocks;
    std::optional<tensor::array> tail;
    std::int64_t count = 0;

    void append(const tensor::array& rows);
    void truncate(std::int64_t rows);
    // The arrays covering rows [from, to), in order.
    std::vector<tensor::array> segments(std::int64_t from, std::int64_t to) const;
    // One array per run of consecutive positions within one block, in list order.
    std::vector<tensor::array> gather(const std::vector<std::int64_t>& positions) const;

private:
    const tensor::array& holder(std::int64_t index) const;
};

class Qwen4SparseAttentionCache {
public:
    static constexpr std::int64_t defaultBlockPositions = 2048;

    // Throws Qwen4SparseAttentionError (configuration) for a negative window or a block size that
    // is not a positive multiple of the compress ratio.
    Qwen4SparseAttentionCache(Qwen4SparseAttentionGeometry geometry, std::int64_t rollbackWindow,
                              std::int64_t blockPositions = defaultBlockPositions);

    // keys and values [n, KV, D], group keys [g, ID] of the groups this append completes, raw
    // indexer keys [n, ID].
    void append(const tensor::array& keys, const tensor::array& values, const std::optional<tensor::array>& groupKeys,
                const tensor::array& rawIndexKeys);
    // Throws configuration, leaving the cache as it was, outside [0, length] or when the group
    // the new length reopens has raw keys no longer held.
    void truncate(std::int64_t length);

    std::optional<tensor::array> rawIndexKeys(std::int64_t from) const;
    std::int64_t groupCount() const { return length_ / geometry_.compressRatio(); }
    std::optional<tensor::array> allKeys() const { return all(keyRows_); }
    std::optional<tensor::array> allValues() const { return all(valueRows_); }
    std::optional<tensor::array> allGroupKeys() const { return all(groupKeyRows_); }
    std::vector<tensor::array> arrays() const;
    std::int64_t bytes() const;

    const Qwen4SparseAttentionGeometry& geometry() const { return geometry_; }
    std::int64_t rollbackWindow() const { return rollbackWindow_; }
    std::int64_t blockPositions() const { return blockPositions_; }
    std::int64_t length() const { return length_; }
    const Qwen4BlockRows& keyRows() const { return keyRows_; }
    const Qwen4BlockRows& valueRows() const { return valueRows_; }
    const Qwen4BlockRows& groupKeyRows() const { return groupKeyRows_; }
    std::int64_t rawIndexKeyStart() const { return rawIndexKeyStart_; }

private:
    static std::optional<tensor::array> all(const Qwen4BlockRows& rows);

    Qwen4SparseAttentionGeometry geometry_;
    std::int64_t rollbackWindow_;
    std::int64_t blockPositions_;
    std::int64_t length_ = 0;
    Qwen4BlockRows keyRows_, valueRows_, groupKeyRows_;
    std::optional<tensor::array> rawIndexKeys_;
    std::int64_t rawIndexKeyStart_ = 0;
};

}  // namespace corvane
