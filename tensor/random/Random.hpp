// Random numbers: keys, random bits and uniform values. Without a key the next key
// comes from a process-wide sequence seeded from the clock at first use.
#pragma once

#include <optional>

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace tensor::random {

// A uint32 key of shape (2) from a seed.
array key(uint64_t seed);
// Reseeds the process-wide key sequence.
void seed(uint64_t seed);
// Splits a key into `num` new keys (shape (num, 2)).
array split(const array& key, int num = 2);
// uint32 random bits of the given shape.
array bits(const Shape& shape, const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
// Values in [low, high): 32 random bits / (2^32 - 1), clamped below 1 in `dtype`,
// converted, then low + (high - low) * u.
array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype = float32,
              const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
array uniform(const Shape& shape, Dtype dtype = float32, const std::optional<array>& key = std::nullopt,
              StreamOrDevice s = {});

}  // namespace tensor::random
