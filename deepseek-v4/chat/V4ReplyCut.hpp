// Where a DeepSeek V4 reply ends for the reader: at the first end-of-sentence id, the one the
// configuration names as its eos and the runner stops on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

// Whether `id` ends a reply whose end-of-sentence id is `endOfSentenceID`.
bool isV4ReplyStop(std::int64_t id, std::int64_t endOfSentenceID) noexcept;

// The ids before the first end-of-sentence (all of them when none is present).
std::vector<std::int64_t> cutV4Reply(std::span<const std::int64_t> ids, std::int64_t endOfSentenceID);

}  // namespace corvane
