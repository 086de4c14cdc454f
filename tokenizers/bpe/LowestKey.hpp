// The lowest of a short array of 64-bit keys, the scan at the heart of the scanning merge. The
// processor's widest comparison that this build can use is picked once, at run time; every path
// gives the same answer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::bpe {

// The lowest of keys[0 ..< count], or the largest int64 when count is 0.
std::int64_t lowestKey(const std::int64_t* keys, std::size_t count) noexcept;

// The portable path, always available (for tests that compare the paths).
std::int64_t lowestKeyPortable(const std::int64_t* keys, std::size_t count) noexcept;

}  // namespace corvane::bpe
