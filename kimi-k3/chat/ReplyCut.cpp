/*
 * Cuts a reply before its first stop id by giving the shared idsBeforeFirstStop a test bound to
 * the vocabulary's base count.
 */
#include "kimi-k3/chat/ReplyCut.hpp"

#include "chat/ReplyCut.hpp"
#include "tokenizers/k3/K3SpecialToken.hpp"

namespace corvane {

bool isK3ReplyStop(std::int64_t id, std::int64_t baseTokenCount) noexcept {
    if (id < baseTokenCount) return false;
    // Control slots count from the base: with 100 mergeable ranks, id 102 is slot 2, endOfMessage.
    const std::int64_t slot = id - baseTokenCount;
    return slot == rawValue(K3SpecialToken::endOfSequence) || slot == rawValue(K3SpecialToken::endOfMessage) ||
           slot == rawValue(K3SpecialToken::close);
}

std::vector<std::int64_t> cutK3Reply(std::span<const std::int64_t> ids, std::int64_t baseTokenCount) {
    return idsBeforeFirstStop(ids, [baseTokenCount](std::int64_t id) { return isK3ReplyStop(id, baseTokenCount); });
}

}  // namespace corvane
