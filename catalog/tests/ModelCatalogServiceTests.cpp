/*
 * Checks how ModelCatalog chooses between its sources: the memo, the cache, the live hub and the
 * built-in fallback. Fakes stand in for the hub and mostly for the cache, and they count their
 * calls, because which source was left alone matters as much as the answer. Time is a plain
 * variable that the tests move by hand, so the age of a snapshot is exact. Later tests cover the
 * resolving of a single model and two fetches that overlap in different threads.
 */
#include "catalog/service/ModelCatalog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "catalog/snapshot/CatalogError.hpp"
#include "catalog/testing/CatalogErrorText.hpp"
#include "catalog/tests/CatalogTestValues.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using testing::catalogErrorText;
using testing::malformedText;
using namespace std::chrono_literals;
using testing_values::hubDescriptor;
using testing_values::snapshotOf;
using testing_values::wholeSecondTime;
using Origin = ModelCatalogSnapshot::Origin;

// A live catalog answered by the test, counting its calls.
class FakeSource : public ModelCatalogSource {
public:
    // Must be set before the first fetch, through hubAnswers or hubFails in the fixture; calling
    // an empty std::function throws bad_function_call.
    std::function<ModelCatalogSnapshot()> answer;
    std::atomic<int> fetches{0};

    ModelCatalogSnapshot fetchCatalog(const CancellationToken&) override {
        ++fetches;
        return answer();
    }
};

// A source that can list and resolve single models. Its fetchCatalog counts the call and then
// throws, so a test that resolves one model notices if the whole catalog is asked for instead.
class FakePublishedSource final : public PublishedModelSource {
public:
    std::function<ModelDescriptor(const PublishedModelReference&)> resolver;
    std::vector<PublishedModelReference> listing;
    int fetches = 0;

    ModelCatalogSnapshot fetchCatalog(const CancellationToken&) override {
        ++fetches;
        throw std::runtime_error("not asked in these tests");
    }
    std::vector<PublishedModelReference> listPublishedModels(const CancellationToken&) override { return listing; }
    ModelDescriptor resolve(const PublishedModelReference& reference, const CancellationToken&) override {
        return resolver(reference);
    }
};

// A cache in memory that can be told to fail, counting its calls.
class FakeCache final : public CatalogCache {
public:
    // Tests read and write this directly to see what was stored or to plant a snapshot of a chosen
    // age.
    std::optional<ModelCatalogSnapshot> stored;
    bool failLoads = false;
    bool failStores = false;
    int loads = 0;
    int stores = 0;

    std::optional<ModelCatalogSnapshot> load() override {
        // Counted before the possible failure, so a load that throws is counted too.
        ++loads;
        if (failLoads) throw std::runtime_error("cache unreadable");
        return stored;
    }
    void store(const ModelCatalogSnapshot& snapshot) override {
        ++stores;
        // Thrown before the assignment, so a failed store leaves the earlier snapshot in place.
        if (failStores) throw std::runtime_error("cache unwritable");
        stored = snapshot;
    }
};

// The fallback given to the catalogs under test. It is built anew on each call with equal content,
// so results can be compared with it by value.
ModelCatalogSnapshot bundled() {
    return snapshotOf({hubDescriptor("model-a"), hubDescriptor("model-b", "selvarek/Model-B-corvane")},
                      Origin::bundled);
}

// A hub answer that differs from the fallback in two ways: model-a has a revision of c's instead
// of a's, and model-b is missing. The time is the caller's, since freshness is measured from
// generatedAt.
ModelCatalogSnapshot liveAt(SystemTime time, std::string revision = std::string(40, 'c')) {
    auto snapshot = snapshotOf({hubDescriptor("model-a", "selvarek/Model-A-corvane", std::move(revision))});
    snapshot.generatedAt = time;
    return snapshot;
}

// Members are built in the order they are declared, so the clock, the source and the cache must
// stay above the catalog that uses them. The catalog's clock reads `now` at each call, and a test
// makes time pass by adding to it.
class CatalogService : public ::testing::Test {
protected:
    SystemTime now = wholeSecondTime();
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();
    ModelCatalog catalog{source, bundled(), cache, [this] { return now; }};

    void hubAnswers(ModelCatalogSnapshot snapshot) {
        // The snapshot is captured by value, so the answer stays the same even when `now` moves on
        // later.
        source->answer = [snapshot] { return snapshot; };
    }
    void hubFails() {
        source->answer = []() -> ModelCatalogSnapshot { throw CatalogError(CatalogError::Transport{503, "x"}); };
    }
};

TEST_F(CatalogService, AFreshMemoIsServedWithoutSourceOrCache) {
    hubAnswers(liveAt(now));
    const auto fetched = catalog.fetchLiveSnapshot();
    EXPECT_EQ(fetched.cacheWarning, std::nullopt);
    // A live fetch writes its snapshot to the cache as well as keeping it in memory.
    EXPECT_EQ(cache->stored, fetched.snapshot);
    // Loads are compared with the count taken here, not with zero, so the test does not depend on
    // whether the fetch itself looked at the cache.
    const int loads = cache->loads;
    EXPECT_EQ(catalog.refresh(RefreshPolicy::preferCachedWithin(3600)), fetched.snapshot);
    EXPECT_EQ(source->fetches, 1);
    EXPECT_EQ(cache->loads, loads);
}

TEST_F(CatalogService, FreshnessIncludesTheLimitItself) {
    hubAnswers(liveAt(now));
    catalog.fetchLiveSnapshot();
    now += 60s;
    // The memo is exactly 60 seconds old and the limit is 60, so it still counts as fresh and the
    // hub is not asked.
    EXPECT_EQ(catalog.refresh(RefreshPolicy::preferCachedWithin(60)).generatedAt, wholeSecondTime());
    EXPECT_EQ(source->fetches, 1);
    // From here the hub has a newer snapshot. The memo and the stored copy are both 60 seconds
    // old, which is over the limit of 0, so the first call fetches. The second finds a memo of age
    // 0 and does not.
    hubAnswers(liveAt(now));
    // With a limit of 0 only a snapshot stamped now (or later) is fresh.
    EXPECT_EQ(catalog.refresh(RefreshPolicy::preferCachedWithin(0)).generatedAt, now);
    EXPECT_EQ(source->fetches, 2);
    EXPECT_EQ(catalog.refresh(RefreshPolicy::preferCachedWithin(0)).generatedAt, now);
    EXPECT_EQ(source->fetches, 2);
}

TEST_F(CatalogService, AFreshCacheFileBecomesTheMemoMarkedCached) {
    cache->stored = liveAt(now - 10s);
    // A failing hub makes sure that the answer can only come from the cache; the fetch count of 0
    // below confirms that it was not even tried.
    hubFails();
    const auto served = catalog.refresh(RefreshPolicy::preferCachedWithin(60));
    // The stored snapshot says live. The service changes the origin to cached when it serves the
    // file and keeps that marked copy as its memo.
    EXPECT_EQ(served.origin, Origin::cached);
    EXPECT_EQ(served.models, cache->stored->models);
    EXPECT_EQ(catalog.memo(), served);
    EXPECT_EQ(source->fetches, 0);

    cache->stored = liveAt(now - 2h);
    // A second catalog is needed because the first one now has a fresh memo and would not look at
    // the cache. Two hours is over the 60 second limit, so this one goes to the hub.
    ModelCatalog other(source, bundled(), cache, [this] { return now; });
    hubAnswers(liveAt(now));
    EXPECT_EQ(other.refresh(RefreshPolicy::preferCachedWithin(60)).origin, Origin::live);
    EXPECT_EQ(source->fetches, 1);
}

TEST_F(CatalogService, AFailedHubFallsBackToTheCacheOfAnyAgeThenTheFallback) {
    hubFails();
    cache->stored = liveAt(now - 24h * 7);
    const auto served = catalog.refresh(RefreshPolicy::forceLive());
    EXPECT_EQ(served.origin, Origin::cached);
    EXPECT_EQ(served.generatedAt, now - 24h * 7);
    // A stale snapshot served because the hub failed does not become the memo. Otherwise later
    // calls could settle for it and put off asking the hub again.
    EXPECT_EQ(catalog.memo(), std::nullopt);
    catalog.refresh(RefreshPolicy::preferCachedWithin(60));
    // One fetch from the forced refresh and one from the call above: the cached copy is a week
    // old, too old for a limit of 60 seconds, so the hub was tried again.
    EXPECT_EQ(source->fetches, 2);

    // With the hub and the cache both failing, the fallback is returned and neither error reaches
    // the caller.
    cache->failLoads = true;
    EXPECT_EQ(catalog.refresh(RefreshPolicy::forceLive()), bundled());
    // A null cache is allowed and means that there is nothing to load or store.
    ModelCatalog withoutCache(source, bundled(), nullptr, [this] { return now; });
    EXPECT_EQ(withoutCache.refresh(RefreshPolicy::forceLive()), bundled());
    // refreshFromLive has no fallback: the hub's error goes to the caller, where refresh would
    // have hidden it.
    EXPECT_THROW(withoutCache.refreshFromLive(), CatalogError);
}

// A fresh memo exists, yet this policy returns the fallback. The counts show that neither the hub
// nor the cache was used.
TEST_F(CatalogService, BundledOnlyTouchesNothing) {
    hubAnswers(liveAt(now));
    catalog.fetchLiveSnapshot();
    const int loads = cache->loads;
    EXPECT_EQ(catalog.refresh(RefreshPolicy::bundledOnly()), bundled());
    EXPECT_EQ(source->fetches, 1);
    EXPECT_EQ(cache->loads, loads);
}

TEST_F(CatalogService, AnUnwritableCacheBecomesAWarning) {
    TemporaryFolder folder;
    std::ofstream(folder.file("blocker")) << "a file where a folder should be";
    // The file cache would need a folder where a regular file stands, so its store fails with a
    // real file error instead of a made-up one.
    auto fileCache = std::make_shared<FileCatalogCache>(folder.file("blocker") + "/corvane/model-catalog.json");
    ModelCatalog withFileCache(source, bundled(), fileCache, [this] { return now; });
    hubAnswers(liveAt(now));
    const auto fetched = withFileCache.fetchLiveSnapshot();
    ASSERT_TRUE(fetched.cacheWarning);
    // The fetch itself succeeds and the store's failure comes back as text naming the path. The
    // wording is left open.
    EXPECT_NE(fetched.cacheWarning->find(folder.file("blocker")), std::string::npos) << *fetched.cacheWarning;
    // The memo was set although the store failed, so the next call is answered without a second
    // fetch.
    EXPECT_EQ(withFileCache.refresh(RefreshPolicy::preferCachedWithin(60)), fetched.snapshot);
    EXPECT_EQ(source->fetches, 1);
}

// With the hub down and the cache empty, the lookup runs on the fallback, which holds model-a and
// model-b. An id outside it is reported as an unknown model, not as the network error.
TEST_F(CatalogService, DescriptorOfAMissingModelIsUnknownEvenOffline) {
    hubFails();
    EXPECT_EQ(catalogErrorText([&] { catalog.descriptor(ModelID{"kimi-k3"}); }), "no model 'kimi-k3' in this catalog");
    EXPECT_EQ(catalog.descriptor(ModelID{"model-b"}).id, ModelID{"model-b"});
}

TEST_F(CatalogService, DivergencesCompareTheServedSnapshotWithTheFallback) {
    hubAnswers(liveAt(now));
    const auto divergences = catalog.divergences(RefreshPolicy::forceLive());
    // Model-a differs in its revision and model-b is gone from the live snapshot. In the second
    // entry the fallback's side comes first, "present", and the served side second, "absent".
    ASSERT_EQ(divergences.size(), 2u);
    EXPECT_EQ(divergences[0].identity(), "model-a.revision");
    EXPECT_EQ(divergences[1], (CatalogDivergence{ModelID{"model-b"}, "presence", "present", "absent"}));
    // Under this policy the served snapshot is the fallback itself, so there is nothing to differ.
    EXPECT_TRUE(catalog.divergences(RefreshPolicy::bundledOnly()).empty());
}

// Natural order compares runs of digits as numbers and ignores case, so "model 9" comes before
// "Model 10"; plain byte order would reverse them. The locally built model is left out because it
// has no repository to refer to.
TEST_F(CatalogService, PublishedModelsOfAPlainSourceAreItsHubModelsInNaturalOrder) {
    auto ten = hubDescriptor("m10", "selvarek/M10-corvane");
    ten.displayName = "Model 10";
    auto nine = hubDescriptor("m9", "selvarek/M9-corvane");
    nine.displayName = "model 9";
    auto local = hubDescriptor("local");
    local.source = ModelSource::locallyBuilt("corvane-pack");
    hubAnswers(snapshotOf({ten, local, nine}));
    const auto references = catalog.publishedModels();
    ASSERT_EQ(references.size(), 2u);
    EXPECT_EQ(references[0], (PublishedModelReference{
                                 ModelID{"m9"}, "model 9", {"selvarek/M9-corvane", nine.source.repoRef()->revision}}));
    EXPECT_EQ(references[1].id, ModelID{"m10"});
    // Listing reads the source's whole catalog but does not keep it as the memo.
    EXPECT_EQ(catalog.memo(), std::nullopt);
}

class CatalogResolve : public CatalogService {
protected:
    std::shared_ptr<FakePublishedSource> published = std::make_shared<FakePublishedSource>();
    // Shares its cache and clock with the inherited catalog and differs in its source, which can
    // resolve single models.
    ModelCatalog hubCatalog{published, bundled(), cache, [this] { return now; }};
    // Must stay above the reference, which is built from it.
    const std::string newRevision = std::string(40, 'd');
    PublishedModelReference reference{ModelID{"model-a"}, "Model A", {"selvarek/Model-A-corvane", newRevision}};
};

// Starting from the cached snapshot, resolving drops the entries with the same id or the same
// repository and puts the new descriptor in. So model-a-old-name disappears, while model-c stays
// because its repository differs in letter case. The result is ordered by id, which moves model-0
// from last to first.
TEST_F(CatalogResolve, ReplacesTheModelAndEveryModelOfItsRepository) {
    auto sameRepository = hubDescriptor("model-a-old-name", "selvarek/Model-A-corvane");
    auto otherCase = hubDescriptor("model-c", "selvarek/model-a-corvane");
    cache->stored = snapshotOf({hubDescriptor("model-a"), sameRepository, otherCase, hubDescriptor("model-0", "x/y")});
    published->resolver = [&](const PublishedModelReference&) {
        return hubDescriptor("model-a", "selvarek/Model-A-corvane", newRevision);
    };
    // Moves the clock away from the cached snapshot's time, so the check on generatedAt below can
    // tell a new stamp from the old one.
    now += 5s;
    const auto result = hubCatalog.resolve(reference);
    std::vector<std::string> ids;
    for (const auto& m : result.snapshot.models) ids.push_back(m.id.rawValue);
    EXPECT_EQ(ids, (std::vector<std::string>{"model-0", "model-a", "model-c"}));
    EXPECT_EQ(result.snapshot.descriptor(ModelID{"model-a"})->source.repoRef()->revision, newRevision);
    EXPECT_EQ(result.snapshot.origin, Origin::live);
    EXPECT_EQ(result.snapshot.generatedAt, now);
    EXPECT_EQ(result.snapshot.retained, RetainedPublications::all());
    EXPECT_EQ(hubCatalog.memo(), result.snapshot);
    EXPECT_EQ(cache->stored, result.snapshot);
    // Only the one model was asked for; the whole catalog was not fetched.
    EXPECT_EQ(published->fetches, 0);
}

TEST_F(CatalogResolve, RefusesADescriptorAtAnotherRevision) {
    // Answers with the right id and repository but with the default revision of a's, where the
    // reference asks for d's.
    published->resolver = [&](const PublishedModelReference&) { return hubDescriptor("model-a"); };
    EXPECT_EQ(catalogErrorText([&] { hubCatalog.resolve(reference); }),
              "malformed response: resolved descriptor does not match selvarek/Model-A-corvane at " + newRevision);
    // The refusal comes before anything is kept: there is no memo and the cache was not written.
    EXPECT_EQ(hubCatalog.memo(), std::nullopt);
    EXPECT_EQ(cache->stores, 0);
}

// A source that cannot resolve a single model is asked for its whole catalog, and the wanted model
// is picked from that.
TEST_F(CatalogResolve, APlainSourceResolvesFromItsWholeCatalog) {
    hubAnswers(liveAt(now, newRevision));
    EXPECT_EQ(catalog.resolve(reference).snapshot.descriptor(ModelID{"model-a"})->source.repoRef()->revision,
              newRevision);
    // Resolved on top of the fallback: model-b stays.
    EXPECT_TRUE(catalog.memo()->descriptor(ModelID{"model-b"}));
    PublishedModelReference elsewhere = reference;
    elsewhere.repository.revision = std::string(40, 'e');
    // The hub has model-a at the revision of d's. Asked for e's, it counts as an unknown model, so
    // the revision is part of the match.
    EXPECT_EQ(catalogErrorText([&] { catalog.resolve(elsewhere); }), "no model 'model-a' in this catalog");
}

// A source whose fetches wait until the test releases them.
class GatedSource final : public ModelCatalogSource {
public:
    std::mutex lock;
    // One condition variable serves both directions: fetches announce that they wait, and the test
    // announces a release. Hence notify_all on both sides.
    std::condition_variable changed;
    int waiting = 0;
    // Keyed by call number, so the test can let the second fetch finish before the first.
    std::map<int, bool> released;
    std::atomic<int> calls{0};

    ModelCatalogSnapshot fetchCatalog(const CancellationToken&) override {
        // The number is taken on entry, in the order in which the fetches arrive: 0 for the first,
        // 1 for the second.
        const int call = calls++;
        std::unique_lock guard(lock);
        ++waiting;
        changed.notify_all();
        // Waiting gives up the lock, so a second fetch can enter while the first one waits.
        // Looking up a call that is not released yet inserts false for it. The time limit turns a
        // missing release into an error instead of a hang.
        if (!changed.wait_for(guard, 10s, [&] { return released[call]; })) throw std::runtime_error("never released");
        // The revision tells which call made the snapshot. Both carry the same time, so a newer
        // generatedAt cannot decide which one is kept.
        return liveAt(wholeSecondTime(), std::string(40, call == 0 ? '1' : '2'));
    }
    // Returns once this many fetches have arrived, or after ten seconds. The count does not go
    // down when a fetch ends.
    void awaitWaiting(int count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, 10s, [&] { return waiting >= count; });
    }
    void release(int call) {
        std::lock_guard guard(lock);
        released[call] = true;
        changed.notify_all();
    }
};

TEST(CatalogServiceConcurrency, FetchesRunTogetherAndTheLastToFinishWins) {
    auto gated = std::make_shared<GatedSource>();
    ModelCatalog catalog(gated, bundled(), std::make_shared<FakeCache>());
    auto first = std::async(std::launch::async, [&] { return catalog.fetchLiveSnapshot(); });
    // Makes sure the first thread has taken call number 0 before the second one starts. Without
    // this wait the two could swap numbers and the releases below would reach the wrong fetch.
    gated->awaitWaiting(1);
    auto second = std::async(std::launch::async, [&] { return catalog.fetchLiveSnapshot(); });
    gated->awaitWaiting(2);
    // Both fetches are under way; the catalog still answers.
    EXPECT_EQ(catalog.memo(), std::nullopt);
    // Would hang until the gate's time limit if the catalog held its lock during a fetch.
    EXPECT_EQ(catalog.refresh(RefreshPolicy::bundledOnly()), bundled());
    gated->release(1);
    // Waits until the second fetch is completely done, its memo included, before the first may go
    // on. That fixes the order of finishing.
    const auto secondResult = second.get();
    gated->release(0);
    const auto firstResult = first.get();
    EXPECT_NE(firstResult.snapshot, secondResult.snapshot);
    // The fetch that started first finished last, and its snapshot replaced the other one: the
    // memo follows the order of finishing, not of starting.
    EXPECT_EQ(catalog.memo(), firstResult.snapshot);
}

}  // namespace
}  // namespace corvane
