/*
 * Decides which released regions stay cached and which ones eviction spares. The constructor sorts
 * a pinned set once, and admits and protects rely on that order for their binary searches.
 */
#include "storage/pool/CachePolicy.hpp"

#include <algorithm>

#include "storage/pool/PagerError.hpp"

namespace corvane {

CachePolicy::CachePolicy(Case value) : value_(std::move(value)) {
    if (auto* pinned = std::get_if<PinnedHotSet>(&value_)) {
        auto& ids = pinned->identities;
        // std::unique removes neighbouring repeats only, so the sort must come first: ids B, A, B
        // become A, B, and residentLimit then reports 2.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
}

std::string CachePolicy::name() const {
    if (std::holds_alternative<PinnedHotSet>(value_)) return "pinned-hot-set";
    if (std::holds_alternative<None>(value_)) return "no-cache";
    return "lru";
}

bool CachePolicy::admits(const RegionIdentity& identity) const {
    if (const auto* pinned = std::get_if<PinnedHotSet>(&value_))
        return std::binary_search(pinned->identities.begin(), pinned->identities.end(), identity);
    // Reached by the two policies without a set: least recently used admits every identity, none
    // admits nothing.
    return std::holds_alternative<LeastRecentlyUsed>(value_);
}

bool CachePolicy::protects(const RegionIdentity& identity) const {
    const auto* pinned = std::get_if<PinnedHotSet>(&value_);
    return pinned != nullptr && std::binary_search(pinned->identities.begin(), pinned->identities.end(), identity);
}

std::optional<std::int64_t> CachePolicy::residentLimit() const {
    if (const auto* pinned = std::get_if<PinnedHotSet>(&value_)) {
        return static_cast<std::int64_t>(pinned->identities.size());
    }
    if (std::holds_alternative<None>(value_)) return 0;
    return std::nullopt;
}

void CachePolicy::validate(std::int64_t slotCount) const {
    // This policy has no resident limit, and value_or(0) below would make it look like a limit of
    // 0, so it leaves first.
    if (std::holds_alternative<LeastRecentlyUsed>(value_)) return;
    const std::int64_t pinned = residentLimit().value_or(0);
    // Strictly less, so one slot stays unpinned: a pool of 4 slots accepts 3 pinned regions and
    // rejects 4.
    if (pinned < slotCount) return;
    throw PagerError(PagerError::Configuration{
        "cache policy '" + name() + "' pins " + std::to_string(pinned) + " regions in a pool of " +
        std::to_string(slotCount) +
        " slots. At least one slot must stay available for the region being read, or every miss evicts a "
        "pinned entry. Pin at most " +
        std::to_string(slotCount - 1) + ", or raise slotCount."});
}

}  // namespace corvane
