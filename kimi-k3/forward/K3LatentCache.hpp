// One MLA layer's cache: the normalised latent (r values) and the shared key (G values) of every
// cached position. The ordinary forward hands its cache over as arrays; the one-token step appends
// a row a position in place, into storage grown in steps, and attends over the rows where they lie
// (the latents are both the keys' first part and the values of the absorbed attention).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kimi-k3/operators/K3MLA.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class K3LatentCache {
public:
    // The cache as the ordinary forward left it: latents [S, r], shared keys [S, G].
    explicit K3LatentCache(K3MLA::State arrays);

    std::int64_t rows() const { return rows_; }

    // Appends this position's normalised latent [1, r] and shared key [1, G] (evaluated arrays of
    // the cache's dtype). The rows already cached stay where they are unless the storage grows.
    // A copy of this cache that appended first never sees this row: the rows are then copied to
    // storage of this cache's own.
    void append(const tensor::array& latent, const tensor::array& sharedKey);

    // The absorbed attention of one position over every cached row: queries float32 [n, r + G]
    // (the no-rotation part through the key half of kvBProj, then the rotation part), out float32
    // [n, r] the attended latents. `scratch` grows to what the call needs (kept by the caller).
    void attend(const float* queries, std::int64_t heads, float scale, std::vector<float>& scratch, float* out) const;

    // The arrays the ordinary forward reads: [S, r] and [S, G].
    K3MLA::State state() const;

private:
    struct Storage {
        tensor::array latents;  // [capacity, r]
        tensor::array shared;   // [capacity, G]
        std::int64_t capacity = 0;
        std::int64_t written = 0;  // rows written; rows beyond are free
    };

    void reserveRow();

    std::optional<K3MLA::State> arrays_;  // while the rows are not in storage
    std::shared_ptr<Storage> storage_;
    std::int64_t rows_ = 0;
    std::int64_t rank_ = 0;
    std::int64_t sharedWidth_ = 0;
};

}  // namespace corvane
