/*
 * Cuts a reply at its first stop id through the shared cut: with 9 as the end id, {5, 9, 7, 9}
 * gives {5}.
 */
#include "deepseek-v4/chat/V4ReplyCut.hpp"

#include "chat/ReplyCut.hpp"

namespace corvane {

bool isV4ReplyStop(std::int64_t id, std::int64_t endOfSentenceID) noexcept { return id == endOfSentenceID; }

std::vector<std::int64_t> cutV4Reply(std::span<const std::int64_t> ids, std::int64_t endOfSentenceID) {
    return idsBeforeFirstStop(ids, [endOfSentenceID](std::int64_t id) { return isV4ReplyStop(id, endOfSentenceID); });
}

}  // namespace corvane
