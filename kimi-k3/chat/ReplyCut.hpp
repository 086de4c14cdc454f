// Where a K3 reply ends for the reader: at the first end-of-sequence, end-of-message or close
// control (ids B + 1, B + 2 and B + 4 above the vocabulary's B mergeable ranks), as the product
// tokenizer cuts it. The runner itself stops on framing only at the flagship vocabulary size, so a
// smaller vocabulary relies on this cut alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

// Whether `id` ends a reply of a vocabulary with `baseTokenCount` mergeable ranks.
bool isK3ReplyStop(std::int64_t id, std::int64_t baseTokenCount) noexcept;

// The ids before the first stop id (all of them when none is present).
std::vector<std::int64_t> cutK3Reply(std::span<const std::int64_t> ids, std::int64_t baseTokenCount);

}  // namespace corvane
