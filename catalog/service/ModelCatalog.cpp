/*
 * Serves the model catalog from a memo in memory, a cache file, the live source and a bundled
 * snapshot. refresh() picks among them by policy, while fetchLiveSnapshot() and resolve() put
 * their result into the memo and the cache file. The live source is called without the lock, which
 * guards the memo and the cache; the methods ending in "Locked" expect the caller to hold it.
 */
#include "catalog/service/ModelCatalog.hpp"

#include <algorithm>
#include <chrono>

#include "catalog/snapshot/CatalogError.hpp"
#include "platform/text/TextOrder.hpp"
#include "platform/types/Overloaded.hpp"

namespace corvane {

namespace {

// The copy of a cached snapshot that the catalog serves.
ModelCatalogSnapshot markedCached(ModelCatalogSnapshot snapshot) {
    snapshot.origin = ModelCatalogSnapshot::Origin::cached;
    return snapshot;
}

// Both texts are compared exactly, including case, and the same repository at another revision is
// no match.
bool isHubSourceAt(const ModelDescriptor& descriptor, const HuggingFaceRepoRef& repository) {
    const auto ref = descriptor.source.repoRef();
    return ref && ref->repoID == repository.repoID && ref->revision == repository.revision;
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const RefreshPolicy& policy) {
    // Each policy kind needs its own arm: one without an arm stops this from compiling.
    std::visit(
        Overloaded{
            [&](const RefreshPolicy::PreferCachedWithin& p) { stream << "preferCachedWithin(" << p.maximumAge << ")"; },
            [&](const RefreshPolicy::ForceLive&) { stream << "forceLive"; },
            [&](const RefreshPolicy::BundledOnly&) { stream << "bundledOnly"; },
        },
        policy.value);
    return stream;
}

// The live source must not be null, since fetches call it directly. A null cache is allowed and
// means nothing is kept on disk, and an empty clock is replaced by the system clock.
ModelCatalog::ModelCatalog(std::shared_ptr<ModelCatalogSource> live, ModelCatalogSnapshot bundledSnapshot,
                           std::shared_ptr<CatalogCache> cache, Clock now)
    : live_(std::move(live)),
      bundledSnapshot_(std::move(bundledSnapshot)),
      cache_(std::move(cache)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::optional<ModelCatalogSnapshot> ModelCatalog::memo() const {
    std::lock_guard guard(lock_);
    return memo_;
}

bool ModelCatalog::isFresh(const ModelCatalogSnapshot& snapshot, double maximumAge) const {
    // The age is in seconds and the limit is inclusive: with 3600, a snapshot exactly one hour old
    // is still fresh. A time ahead of the clock gives a negative age, which is fresh for any limit
    // from zero up.
    const std::chrono::duration<double> age = now_() - snapshot.generatedAt;
    return age.count() <= maximumAge;
}

std::optional<ModelCatalogSnapshot> ModelCatalog::loadCacheLocked() const {
    if (!cache_) return std::nullopt;
    try {
        return cache_->load();
    } catch (const std::exception&) {
        // A cache that cannot be read counts as no cache.
        return std::nullopt;
    }
}

std::optional<std::string> ModelCatalog::memoiseLocked(const ModelCatalogSnapshot& snapshot) {
    // The memo is set before the file is written, so a failed write loses only the file copy. Its
    // message is returned as a warning instead of thrown, because the snapshot itself is good.
    memo_ = snapshot;
    if (!cache_) return std::nullopt;
    try {
        cache_->store(snapshot);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

ModelCatalogSnapshot ModelCatalog::refresh(const RefreshPolicy& policy, const CancellationToken& cancellation) {
    // No lock is needed: the bundled snapshot is set by the constructor and only read afterwards.
    if (std::holds_alternative<RefreshPolicy::BundledOnly>(policy.value)) return bundledSnapshot_;
    if (const auto* prefer = std::get_if<RefreshPolicy::PreferCachedWithin>(&policy.value)) {
        // The guard ends with this block, before the live fetch, which takes the lock itself.
        std::lock_guard guard(lock_);
        // The memo is tried first to spare a file read. When it is stale, a fresh enough file
        // still avoids the network and replaces it.
        if (memo_ && isFresh(*memo_, prefer->maximumAge)) return *memo_;
        if (auto cached = loadCacheLocked(); cached && isFresh(*cached, prefer->maximumAge)) {
            memo_ = markedCached(std::move(*cached));
            return *memo_;
        }
    }
    // Any std::exception from the source ends in the fallback, so the caller sees an older
    // snapshot and no error. refreshFromLive() lets the error through instead.
    try {
        return fetchLiveSnapshot(cancellation).snapshot;
    } catch (const std::exception&) {
        // The hub failed: the cache file of any age, else the fallback. The memo stays as it was.
        std::lock_guard guard(lock_);
        if (auto cached = loadCacheLocked()) return markedCached(std::move(*cached));
        return bundledSnapshot_;
    }
}

ModelCatalogSnapshot ModelCatalog::refreshFromLive(const CancellationToken& cancellation) {
    // The warning about a failed cache write is dropped here; fetchLiveSnapshot() returns it.
    return fetchLiveSnapshot(cancellation).snapshot;
}

CatalogRefreshResult ModelCatalog::fetchLiveSnapshot(const CancellationToken& cancellation) {
    // The source is asked without the lock: other calls go on meanwhile.
    ModelCatalogSnapshot snapshot = live_->fetchCatalog(cancellation);
    // When two fetches overlap, the one that takes the lock last decides what the memo holds.
    std::lock_guard guard(lock_);
    auto warning = memoiseLocked(snapshot);
    return CatalogRefreshResult{std::move(snapshot), std::move(warning)};
}

ModelDescriptor ModelCatalog::descriptor(const ModelID& model, const CancellationToken& cancellation) {
    // Accepts a snapshot up to an hour old. As refresh() falls back when the hub fails, an unknown
    // model may also mean that the fallback does not list it.
    const ModelCatalogSnapshot snapshot = refresh(RefreshPolicy::preferCachedWithin(3600), cancellation);
    auto found = snapshot.descriptor(model);
    if (!found) throw CatalogError(CatalogError::UnknownModel{model});
    return std::move(*found);
}

std::vector<PublishedModelReference> ModelCatalog::publishedModels(const CancellationToken& cancellation) {
    // A source that can list its publications is asked directly; otherwise the list is derived
    // from its full catalog. Neither way touches the memo or the cache, and errors reach the
    // caller.
    if (auto published = std::dynamic_pointer_cast<PublishedModelSource>(live_)) {
        return published->listPublishedModels(cancellation);
    }
    const ModelCatalogSnapshot snapshot = live_->fetchCatalog(cancellation);
    std::vector<PublishedModelReference> references;
    for (const auto& model : snapshot.models) {
        // Locally built models have no hub reference and are left out.
        if (auto ref = model.source.repoRef()) references.push_back({model.id, model.displayName, std::move(*ref)});
    }
    // Stable, so that models whose names compare equal keep their catalog order.
    std::stable_sort(references.begin(), references.end(),
                     [](const auto& a, const auto& b) { return naturalCompare(a.displayName, b.displayName) < 0; });
    return references;
}

// Works in two stages: the descriptor is obtained and checked without the lock, then merged into
// the best known list under it.
CatalogRefreshResult ModelCatalog::resolve(const PublishedModelReference& reference,
                                           const CancellationToken& cancellation) {
    std::optional<ModelDescriptor> resolved;
    if (auto published = std::dynamic_pointer_cast<PublishedModelSource>(live_)) {
        resolved = published->resolve(reference, cancellation);
    } else {
        const ModelCatalogSnapshot snapshot = live_->fetchCatalog(cancellation);
        const auto found = std::find_if(snapshot.models.begin(), snapshot.models.end(), [&](const ModelDescriptor& m) {
            return m.id == reference.id && isHubSourceAt(m, reference.repository);
        });
        if (found == snapshot.models.end()) throw CatalogError(CatalogError::UnknownModel{reference.id});
        resolved = *found;
    }
    // This guards against a source answering with another model or commit; a descriptor found by
    // the search above already satisfies it.
    if (resolved->id != reference.id || !isHubSourceAt(*resolved, reference.repository)) {
        throw CatalogError(CatalogError::MalformedResponse{"resolved descriptor does not match " +
                                                           reference.repository.repoID + " at " +
                                                           reference.repository.revision});
    }

    // Held from choosing the base until the merged list is stored, so that no other call's update
    // is lost in between. The base is the memo, else the file at any age, else the bundled list.
    std::lock_guard guard(lock_);
    ModelCatalogSnapshot base = bundledSnapshot_;
    if (memo_) {
        base = *memo_;
    } else if (auto cached = loadCacheLocked()) {
        base = std::move(*cached);
    }
    const std::string& repository = reference.repository.repoID;
    std::vector<ModelDescriptor> models;
    for (auto& model : base.models) {
        const auto ref = model.source.repoRef();
        // Drops the model's old entry and also any other id from the same repository. With "alpha"
        // from o/one and "beta" from o/two, resolving "alpha" at o/two removes both and leaves the
        // single new entry.
        if (model.id == resolved->id || (ref && ref->repoID == repository)) continue;
        models.push_back(std::move(model));
    }
    models.push_back(std::move(*resolved));
    std::stable_sort(models.begin(), models.end(),
                     [](const ModelDescriptor& a, const ModelDescriptor& b) { return a.id.rawValue < b.id.rawValue; });

    ModelCatalogSnapshot merged;
    merged.schemaVersion = 1;
    // Stamped with the present time, so later refreshes count the whole list as fresh, including
    // entries carried over from the base.
    merged.generatedAt = now_();
    merged.origin = ModelCatalogSnapshot::Origin::live;
    merged.models = std::move(models);
    // Taken from the built-in list, not from the base.
    merged.retained = RetainedPublications::all();
    // Must come before the return, which moves the snapshot away.
    auto warning = memoiseLocked(merged);
    return CatalogRefreshResult{std::move(merged), std::move(warning)};
}

std::vector<CatalogDivergence> ModelCatalog::divergences(const RefreshPolicy& policy,
                                                         const CancellationToken& cancellation) {
    // With the bundled-only policy this compares the bundled snapshot with itself.
    return refresh(policy, cancellation).divergences(bundledSnapshot_);
}

}  // namespace corvane
