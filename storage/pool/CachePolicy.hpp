// CachePolicy: which released regions a buffer pool keeps as cached copies
// (a pinned hot set, nothing, or everything with least-recently-released eviction).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "storage/pool/RegionIdentity.hpp"

namespace corvane {

class CachePolicy {
public:
    // The identities are kept sorted and without repeats, so equality compares them as sets.
    struct PinnedHotSet {
        std::vector<RegionIdentity> identities;
        friend bool operator==(const PinnedHotSet&, const PinnedHotSet&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct LeastRecentlyUsed {
        friend bool operator==(const LeastRecentlyUsed&, const LeastRecentlyUsed&) = default;
    };
    using Case = std::variant<PinnedHotSet, None, LeastRecentlyUsed>;

    CachePolicy() : value_(None{}) {}
    explicit CachePolicy(Case value);

    // Repeated identities count once.
    static CachePolicy pinnedHotSet(std::vector<RegionIdentity> identities) {
        return CachePolicy(PinnedHotSet{std::move(identities)});
    }
    static CachePolicy none() { return CachePolicy(None{}); }
    static CachePolicy leastRecentlyUsed() { return CachePolicy(LeastRecentlyUsed{}); }

    const Case& value() const noexcept { return value_; }

    // "pinned-hot-set", "no-cache" or "lru".
    std::string name() const;

    // Whether a released region of this identity becomes a cached copy.
    bool admits(const RegionIdentity& identity) const;

    // Whether eviction spares this identity while other cached slots exist (only a pinned set protects).
    bool protects(const RegionIdentity& identity) const;

    // 0 for none, the set's size for a pinned set, absent (no limit) for least recently used.
    std::optional<std::int64_t> residentLimit() const;

    // Throws PagerError case configuration when the policy pins slotCount or more regions.
    void validate(std::int64_t slotCount) const;

    friend bool operator==(const CachePolicy&, const CachePolicy&) = default;

private:
    Case value_;
};

}  // namespace corvane
