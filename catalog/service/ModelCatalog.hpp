// The catalog service: which models exist and what each one is. It serves snapshots from, in the
// order the refresh policy prefers, an in-memory memo of the last snapshot obtained from the hub,
// the cache or a resolve; the cache file; the live source; and the fallback snapshot given at
// creation. It never fails for lack of a network: a refresh that cannot reach the hub falls back
// to the cache and then to the fallback.
//
// Any thread may call it. One lock guards the memo and the cache; it is never held while the live
// source is asked, so two refreshes may fetch at once: each replaces the memo whole when it
// completes (the last to complete wins) and writes the cache in turn.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "catalog/service/ModelCatalogSource.hpp"
#include "catalog/snapshot/CatalogCache.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "platform/concurrency/CancellationToken.hpp"

namespace corvane {

struct RefreshPolicy {
    // Serve the memo or the cache when at most this many seconds old, else go to the hub.
    struct PreferCachedWithin {
        double maximumAge = 0;
        bool operator==(const PreferCachedWithin&) const = default;
    };
    struct ForceLive {
        bool operator==(const ForceLive&) const = default;
    };
    // The fallback snapshot; nothing else is touched.
    struct BundledOnly {
        bool operator==(const BundledOnly&) const = default;
    };
    std::variant<PreferCachedWithin, ForceLive, BundledOnly> value;

    static RefreshPolicy preferCachedWithin(double seconds) { return {PreferCachedWithin{seconds}}; }
    static RefreshPolicy forceLive() { return {ForceLive{}}; }
    static RefreshPolicy bundledOnly() { return {BundledOnly{}}; }

    bool operator==(const RefreshPolicy&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const RefreshPolicy& policy);

struct CatalogRefreshResult {
    ModelCatalogSnapshot snapshot;
    // Why the snapshot could not be written to the cache.
    std::optional<std::string> cacheWarning;

    bool operator==(const CatalogRefreshResult&) const = default;
};

class ModelCatalog {
public:
    using Clock = std::function<SystemTime()>;

    // `cache` may be null (no caching). `now` reads the current time (the system clock unless a
    // test sets its own).
    ModelCatalog(std::shared_ptr<ModelCatalogSource> live, ModelCatalogSnapshot bundledSnapshot,
                 std::shared_ptr<CatalogCache> cache, Clock now = {});
    ModelCatalog(const ModelCatalog&) = delete;
    ModelCatalog& operator=(const ModelCatalog&) = delete;

    // Never throws.
    ModelCatalogSnapshot refresh(const RefreshPolicy& policy, const CancellationToken& cancellation = {});
    // The live snapshot of fetchLiveSnapshot, without the warning.
    ModelCatalogSnapshot refreshFromLive(const CancellationToken& cancellation = {});
    // Fetches, memoises and caches a new live snapshot. Throws the live source's errors; nothing
    // is stored then.
    CatalogRefreshResult fetchLiveSnapshot(const CancellationToken& cancellation = {});
    // From a memo or cache up to an hour old, else the hub, else the fallbacks. Throws
    // CatalogError unknownModel when the served snapshot lacks the model.
    ModelDescriptor descriptor(const ModelID& model, const CancellationToken& cancellation = {});
    // The hub-sourced models, sorted by display name in natural order. Throws the source's errors.
    std::vector<PublishedModelReference> publishedModels(const CancellationToken& cancellation = {});
    // Resolves one model on the hub and merges it into the memo (and cache). Throws the source's
    // errors, CatalogError unknownModel and malformedResponse; nothing is stored then.
    CatalogRefreshResult resolve(const PublishedModelReference& reference, const CancellationToken& cancellation = {});
    // How the snapshot refresh(policy) serves differs from the fallback. Never throws.
    std::vector<CatalogDivergence> divergences(const RefreshPolicy& policy, const CancellationToken& cancellation = {});

    const ModelCatalogSnapshot& bundledSnapshot() const noexcept { return bundledSnapshot_; }
    // The memo as it stands.
    std::optional<ModelCatalogSnapshot> memo() const;

private:
    const std::shared_ptr<ModelCatalogSource> live_;
    const ModelCatalogSnapshot bundledSnapshot_;
    const std::shared_ptr<CatalogCache> cache_;
    const Clock now_;

    // Guards memo_ and serialises every call of the cache.
    mutable std::mutex lock_;
    std::optional<ModelCatalogSnapshot> memo_;

    // The helpers below run with lock_ held.
    bool isFresh(const ModelCatalogSnapshot& snapshot, double maximumAge) const;
    std::optional<ModelCatalogSnapshot> loadCacheLocked() const;
    std::optional<std::string> memoiseLocked(const ModelCatalogSnapshot& snapshot);
};

}  // namespace corvane
