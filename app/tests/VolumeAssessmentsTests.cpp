/*
 * Checks the store that runs one read-speed assessment at a time and keeps its reports in memory
 * and in a ledger. A start resolves a bookmark to a storage scope on the main side, measures on a
 * worker, relays progress at a limited rate, then publishes the report and releases the scope.
 * Most tests use a scripted measurement that moves only when told to, with a virtual clock and a
 * hand-driven main executor, so timing is exact; two use the real assessor on a temporary folder.
 * The last tests cover how reports are loaded, looked up by path and compared before observers are
 * told.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/testing/DownloadControllerHarness.hpp"
#include "app/volumes/VolumeAssessments.hpp"
#include "model-folders/BookmarkPersistence.hpp"
#include "model-folders/SecurityScopedLocationStore.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "platform/concurrency/VirtualClock.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/manager/StorageManager.hpp"

namespace corvane {
namespace {

using testing::CountedWorkers;
using namespace std::chrono_literals;

// A storage manager that hands out the real manager's scopes and keeps each one it resolved.
class VolumeAssessmentsStorage final : public StorageManaging {
public:
    explicit VolumeAssessmentsStorage(std::shared_ptr<StorageManaging> inner) : inner_(std::move(inner)) {}
    // Holding each scope here keeps it alive after the run, so isReleased() can still be asked and
    // can become true only through an explicit release, not because the last reference went away.
    std::vector<std::shared_ptr<StorageScope>> resolved;

    std::vector<VolumeDescriptor> mountedVolumes() const override { return inner_->mountedVolumes(); }
    StorageInfo storageInfo(const std::string& url) const override { return inner_->storageInfo(url); }
    FreeSpace freeSpace(const std::string& url) const override { return inner_->freeSpace(url); }
    SpaceVerdict spaceVerdict(std::uint64_t required, const std::string& url, std::uint64_t headroom) const override {
        return inner_->spaceVerdict(required, url, headroom);
    }
    std::shared_ptr<StorageScope> openScopeForURL(const std::string& url) override {
        return inner_->openScopeForURL(url);
    }
    StorageBookmark rememberLocation(const std::string& url, const StorageKey& key) override {
        return inner_->rememberLocation(url, key);
    }
    std::shared_ptr<StorageScope> resolveBookmark(const StorageKey& key) override {
        // If the inner manager throws, nothing is added, so the size counts successful resolutions
        // only.
        resolved.push_back(inner_->resolveBookmark(key));
        return resolved.back();
    }
    std::optional<StorageBookmark> bookmark(const StorageKey& key) const override { return inner_->bookmark(key); }
    void forgetLocation(const StorageKey& key) override { inner_->forgetLocation(key); }
    std::vector<StorageKey> rememberedKeys() const override { return inner_->rememberedKeys(); }
    std::vector<std::uint8_t> makeBookmarkData(const std::string& url) override {
        return inner_->makeBookmarkData(url);
    }

private:
    std::shared_ptr<StorageManaging> inner_;
};

// A ledger that counts what it is asked.
class VolumeAssessmentsLedger final : public AssessmentLedger {
public:
    void record(const VolumeAssessmentReport& report) override {
        ++records;
        inner.record(report);
    }
    std::optional<VolumeAssessmentReport> latestReport(const std::string& location) const override {
        return inner.latestReport(location);
    }
    void remove(const std::string& location) override {
        removed.push_back(location);
        inner.remove(location);
    }
    // Tests seed stored reports through inner directly, which leaves records and removed
    // untouched, so these show only what the store itself asked for.
    InMemoryAssessmentLedger inner;
    int records = 0;
    std::vector<std::string> removed;
};

// Reports one progress value per millisecond the test lets pass, for two seconds: bytesRead climbs
// through the first second and holds at 1000 through the second; stops when cancelled.
struct VolumeAssessmentsScriptedAssessor {
    // Guards allowedThrough, written by the test, and reportedThrough, written by the worker. The
    // one condition variable serves both directions, which is why each side wakes all waiters and
    // checks its own condition again.
    std::mutex lock;
    std::condition_variable changed;
    std::int64_t allowedThrough = 0;
    std::int64_t reportedThrough = 0;
    // Atomic because start() polls it without the lock. It is never set back to false, so it marks
    // the first run of a setup only.
    std::atomic<bool> started{false};
    static constexpr std::int64_t lastMillisecond = 2000;

    AssessmentMeasuring measuring() {
        AssessmentMeasuring measuring;
        // The planned bytes follow from these figures: 1000 read in sequence plus 10 reads of 100
        // give the 2000 that the progress values below carry.
        measuring.configuration = ReadSpotTest::Configuration{1000, 100, 10, 100, 1, 1, 3};
        // Captures this, so the assessor must outlive every run that uses it; the setup's
        // destructor waits for the worker before its members go.
        measuring.assess = [this](const std::string& folder, const std::optional<LocationScan>&,
                                  const ModelCatalogSnapshot&, const std::map<ModelID, TokenWorkload>&, SystemTime now,
                                  const ReadSpotTest::IsCancelled& isCancelled,
                                  const ReadSpotTest::Progress& progress) {
            started = true;
            for (std::int64_t ms = 1; ms <= lastMillisecond; ++ms) {
                // On cancellation the loop ends but a report is still returned, so leaving it out
                // of the results is up to VolumeAssessments.
                if (!waitAllowed(ms, isCancelled)) break;
                // Climbs with the millisecond and then holds: 250 gives 250, 1500 gives 1000.
                progress(ReadSpotProgress{ReadSpotProgress::Phase::sequential,
                                          static_cast<std::uint64_t>(std::min<std::int64_t>(ms, 1000)), 2000});
                {
                    std::lock_guard guard(lock);
                    // Set only after progress() has returned, so a test woken by waitReported(ms)
                    // knows that the value for ms has already been handed over.
                    reportedThrough = ms;
                }
                changed.notify_all();
            }
            VolumeAssessmentReport report;
            report.locationPath = folder;
            report.assessedAt = now;
            return report;
        };
        return measuring;
    }
    // Lets the measuring report the value of millisecond `ms`.
    void allow(std::int64_t ms) {
        {
            std::lock_guard guard(lock);
            allowedThrough = ms;
        }
        changed.notify_all();
    }
    // False when cancelled first (the query is asked at every wake-up).
    bool waitAllowed(std::int64_t ms, const ReadSpotTest::IsCancelled& isCancelled) {
        std::unique_lock guard(lock);
        while (allowedThrough < ms) {
            if (isCancelled()) return false;
            // Waits in steps of a millisecond because cancelling does not notify this condition
            // variable; a plain wait would sleep on until the next allow().
            changed.wait_for(guard, std::chrono::milliseconds(1));
        }
        // Asked once more after the wait, so a cancelled run stops even when the test had already
        // let this millisecond pass.
        return !isCancelled();
    }
    void waitReported(std::int64_t ms) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return reportedThrough >= ms; });
    }
};

// Everything a run touches is declared before assessments, so it is built first and destroyed
// last. Storage is a real StorageManager over in-memory bookmarks, wrapped so that its scopes can
// be examined.
struct VolumeAssessmentsSetup {
    ManualMainExecutor main;
    std::shared_ptr<CountedWorkers> workers = std::make_shared<CountedWorkers>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    TemporaryFolder folder;
    std::shared_ptr<VolumeAssessmentsStorage> storage;
    std::shared_ptr<VolumeAssessmentsLedger> ledger = std::make_shared<VolumeAssessmentsLedger>();
    VolumeAssessmentsScriptedAssessor scripted;
    std::shared_ptr<VolumeAssessments> assessments;
    const StorageKey key{"artifact-location.ASSESSED"};

    // Without an argument the scripted assessor measures; a test that passes its own measuring
    // leaves scripted idle.
    explicit VolumeAssessmentsSetup(std::optional<AssessmentMeasuring> measuring = std::nullopt) {
        auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
        storage = std::make_shared<VolumeAssessmentsStorage>(std::make_shared<StorageManager>(
            std::make_shared<SecurityScopedLocationStore>(coding, std::make_shared<InMemoryBookmarkPersistence>()),
            std::make_shared<InMemoryBookmarkLedger>(), coding, std::nullopt));
        std::filesystem::create_directories(folder.path() + "/drive");
        // Remembering the folder makes the key resolvable. It does not go through resolveBookmark,
        // so resolved is still empty when a test begins.
        storage->rememberLocation(folder.path() + "/drive", key);
        // Timers on the main executor now follow the virtual clock, so progress ticks come only
        // when a test advances it.
        main.useVirtualClock(clock);
        assessments = VolumeAssessments::make(storage, ModelCatalogSnapshot{}, ledger,
                                              measuring ? *measuring : scripted.measuring(), {&main, workers});
    }
    ~VolumeAssessmentsSetup() {
        // A scripted run still waiting for allow() would never end by itself, so it is cancelled
        // before the executors are settled.
        if (const auto& task = assessments->task()) task->cancel();
        settle();
        assessments.reset();
        // Settles again for any work that letting go of the store has queued, while the executors
        // and the scripted assessor still exist.
        settle();
    }
    void settle() { testing::settleMainAndWorkers(main, *workers); }
    std::string drive() const { return folder.path() + "/drive"; }
    // Starts a run and lets its measuring begin.
    std::shared_ptr<MainTaskHandle> start() {
        // Use only for a start that is expected to succeed with the scripted assessor. With
        // another measuring, or when the first start is refused, started stays false and the loop
        // below never ends.
        auto task = assessments->assess(key, std::nullopt, {});
        main.drain();
        while (!scripted.started) std::this_thread::yield();
        return task;
    }
};

// Fills in only the path and the time, so two reports made here are equal exactly when both of
// those match.
VolumeAssessmentReport volumeAssessmentsReport(const std::string& path, std::int64_t seconds) {
    VolumeAssessmentReport report;
    report.locationPath = path;
    report.assessedAt = SystemTime(std::chrono::seconds(seconds));
    return report;
}

TEST(VolumeAssessments, ASecondStartIsIgnoredWhileARunIsUnderWay) {
    VolumeAssessmentsSetup setup;
    auto& assessments = *setup.assessments;
    const auto task = setup.start();
    ASSERT_TRUE(task);
    EXPECT_EQ(assessments.inFlight(), setup.drive());
    EXPECT_EQ(assessments.task(), task);
    // No millisecond has been allowed yet, so this is the value set by the start itself: nothing
    // read, with the total already known.
    EXPECT_EQ(assessments.progress(), (ReadSpotProgress{ReadSpotProgress::Phase::choosingTargets, 0, 2000}));

    const auto before = assessments.observation().notificationCount();
    // This key was never remembered, so resolving it would set a start error. The missing error
    // and the single resolved scope show that the second start returns before it looks at its key.
    EXPECT_EQ(assessments.assess(StorageKey{"artifact-location.OTHER"}, std::nullopt, {}), nullptr);
    EXPECT_EQ(assessments.observation().notificationCount(), before);
    EXPECT_EQ(assessments.inFlight(), setup.drive());
    EXPECT_FALSE(assessments.startError());
    EXPECT_EQ(setup.storage->resolved.size(), 1u);
}

TEST(VolumeAssessments, AnUnresolvableKeySetsTheStartErrorUntilAGoodStart) {
    VolumeAssessmentsSetup setup;
    auto& assessments = *setup.assessments;
    const StorageKey missing{"artifact-location.MISSING"};
    std::string expected;
    try {
        // The message is taken from the storage manager itself, so the test checks that it is
        // passed on unchanged without spelling out its words.
        setup.storage->resolveBookmark(missing);
    } catch (const std::exception& error) {
        expected = error.what();
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(assessments.assess(missing, std::nullopt, {}), nullptr);
    EXPECT_EQ(assessments.startError(), expected);
    EXPECT_FALSE(assessments.inFlight());
    EXPECT_FALSE(assessments.progress());
    EXPECT_FALSE(assessments.task());

    // A folder that vanished: its bookmark no longer resolves, and the start says why.
    const StorageKey gone{"artifact-location.GONE"};
    std::filesystem::create_directories(setup.folder.path() + "/gone");
    setup.storage->rememberLocation(setup.folder.path() + "/gone", gone);
    // Removed after it was remembered: the key is known but its folder is gone, which fails for
    // another reason than an unknown key and so must give another text.
    std::filesystem::remove(setup.folder.path() + "/gone");
    EXPECT_EQ(assessments.assess(gone, std::nullopt, {}), nullptr);
    ASSERT_TRUE(assessments.startError());
    EXPECT_NE(*assessments.startError(), expected);

    // The error of the previous attempt is still set here; a successful start has to clear it.
    ASSERT_TRUE(setup.start());
    EXPECT_FALSE(assessments.startError());
}

TEST(VolumeAssessments, ACancelledRunLeavesNoReportAndReleasesItsScope) {
    VolumeAssessmentsSetup setup;
    auto& assessments = *setup.assessments;
    // Placed in memory only, not in the ledger. Afterwards it must still be there unchanged, while
    // the ledger stays empty.
    const auto earlier = volumeAssessmentsReport(setup.drive(), 1'700'000'000);
    assessments.setReports({{setup.drive(), earlier}});
    bool completed = false;
    const auto task = assessments.assess(setup.key, std::nullopt, {}, [&] { completed = true; });
    ASSERT_TRUE(task);
    // Cancelled before the main executor has been pumped. If the measuring does begin, it waits
    // for a millisecond that is never allowed, so the run can end only through the cancellation.
    task->cancel();
    // The completion is called for a cancelled run too, so a caller can rely on it to learn that
    // the run is over.
    setup.main.pumpUntil([&] { return completed; });
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(assessments.reports(), (std::map<std::string, VolumeAssessmentReport>{{setup.drive(), earlier}}));
    EXPECT_EQ(setup.ledger->records, 0);
    EXPECT_FALSE(setup.ledger->latestReport(setup.drive()));
    EXPECT_FALSE(assessments.inFlight());
    EXPECT_FALSE(assessments.task());
    EXPECT_FALSE(assessments.progress());
    ASSERT_EQ(setup.storage->resolved.size(), 1u);
    EXPECT_TRUE(setup.storage->resolved[0]->isReleased());
}

TEST(VolumeAssessments, ProgressReachesTheStoreAtMostTenTimesAVirtualSecond) {
    VolumeAssessmentsSetup setup;
    auto& assessments = *setup.assessments;
    const auto task = setup.start();
    ASSERT_TRUE(task);
    // One counter for each virtual second of the script: the first while the value climbs, the
    // second while it stands still.
    std::vector<std::uint64_t> notificationsPerSecond(2, 0);
    std::optional<ReadSpotProgress> lastSeen = assessments.progress();
    std::optional<ReadSpotProgress> lastRelayed;
    assessments.observation().addObserver([&] {
        // Observers are told about other changes of the store as well, so only a notification that
        // comes with a different progress value is counted.
        if (assessments.progress() == lastSeen) return;
        lastSeen = assessments.progress();
        // A tick at a second's end belongs to that second.
        if (!lastSeen) return;
        lastRelayed = lastSeen;
        // Taking off a millisecond puts a tick at 1000 ms into the first second: 999 ms / 1 s is
        // 0, while 1001 ms gives 1. The upper bound keeps anything after 2000 ms within the two
        // counters.
        ++notificationsPerSecond[std::min<std::size_t>((setup.clock->elapsed() - 1ms) / 1s, 1)];
    });
    for (std::int64_t ms = 1; ms <= VolumeAssessmentsScriptedAssessor::lastMillisecond; ++ms) {
        // The order makes the count exact: let the value out, wait until the worker has reported
        // it, then move the clock and run what became due. Advancing before the wait could let a
        // tick fire with an older value.
        setup.scripted.allow(ms);
        setup.scripted.waitReported(ms);
        setup.clock->advance(1ms);
        setup.main.drain();
    }
    // Ten ticks fit into a second, one each 100 ms, although the worker reported 1000 different
    // values in it.
    EXPECT_EQ(notificationsPerSecond[0], 10u);  // the value changed at every tick
    EXPECT_EQ(notificationsPerSecond[1], 0u);   // the value held still
    EXPECT_EQ(lastRelayed, (ReadSpotProgress{ReadSpotProgress::Phase::sequential, 1000, 2000}));
    // The report comes back from a worker thread, so the main executor is pumped until the task is
    // finished rather than drained once.
    setup.main.pumpUntil([&] { return task->isFinished(); });
    EXPECT_FALSE(assessments.progress());
    EXPECT_FALSE(assessments.inFlight());
    EXPECT_EQ(assessments.reports().size(), 1u);
    EXPECT_EQ(setup.ledger->records, 1);
}

TEST(VolumeAssessments, AReportFromTheRealAssessorIsKeptInMemoryAndInTheLedger) {
    TemporaryFolder sysfs;
    // An empty mount table and an otherwise empty sysfs folder keep the probe from reading the
    // hardware of the machine that runs the test.
    std::ofstream(sysfs.path() + "/mountinfo") << "";
    const ReadSpotTest::Configuration tiny{262'144, 65'536, 4, 65'536, 4096, 2, 7};
    VolumeAssessmentsSetup setup(AssessmentMeasuring::withAssessor(
        tiny, std::nullopt, std::make_shared<SysfsHardwareProbe>(sysfs.path(), sysfs.path() + "/mountinfo")));
    // Written after the setup, whose constructor creates the drive folder. At 1,048,576 bytes the
    // file is twice the 524,288 planned, so there is enough to read.
    std::ofstream(setup.drive() + "/weights.bin") << std::string(1'048'576, 'w');
    auto& assessments = *setup.assessments;

    bool completed = false;
    const auto task = assessments.assess(setup.key, std::nullopt, {}, [&] { completed = true; });
    ASSERT_TRUE(task);
    // Read before the main executor is pumped, while the run cannot have ended yet and progress is
    // still set. The sum is 262,144 in sequence plus 4 reads of 65,536.
    EXPECT_EQ(assessments.progress()->plannedBytes, 262'144u + 4u * 65'536u);
    setup.main.pumpUntil([&] { return completed; });
    ASSERT_EQ(assessments.reports().size(), 1u);
    const VolumeAssessmentReport& report = assessments.reports().begin()->second;
    EXPECT_EQ(assessments.reports().begin()->first, setup.drive());
    EXPECT_EQ(report.locationPath, setup.drive());
    ASSERT_TRUE(report.spot) << report.caution.value_or("");
    EXPECT_GT(report.spot->sequentialBytesRead, 0u);
    // The whole report is compared, so the ledger must hold the same measurements as memory, not
    // just an entry for the folder.
    EXPECT_EQ(setup.ledger->latestReport(setup.drive()), report);
    EXPECT_FALSE(assessments.progress());
    EXPECT_FALSE(assessments.inFlight());
    EXPECT_FALSE(assessments.task());
    EXPECT_TRUE(setup.storage->resolved.at(0)->isReleased());
}

TEST(VolumeAssessments, AFolderOfPipesAndDanglingLinksGivesAReportWithTheRefusal) {
    TemporaryFolder sysfs;
    std::ofstream(sysfs.path() + "/mountinfo") << "";
    VolumeAssessmentsSetup setup(AssessmentMeasuring::withAssessor(
        ReadSpotTest::Configuration{65'536, 65'536, 1, 65'536, 1, 2, 7}, std::nullopt,
        std::make_shared<SysfsHardwareProbe>(sysfs.path(), sysfs.path() + "/mountinfo")));
    // Opening a pipe for reading normally blocks until something opens it for writing, so an
    // assessor that took it for a file could hang here. Together with the dangling link it leaves
    // the folder without a regular file.
    ASSERT_EQ(::mkfifo((setup.drive() + "/pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(setup.drive() + "/nowhere", setup.drive() + "/dangling");
    bool completed = false;
    ASSERT_TRUE(setup.assessments->assess(setup.key, std::nullopt, {}, [&] { completed = true; }));
    setup.main.pumpUntil([&] { return completed; });
    ASSERT_EQ(setup.assessments->reports().size(), 1u);
    const VolumeAssessmentReport& report = setup.assessments->reports().begin()->second;
    // Having nothing to read still counts as a finished run: the report is kept, with a caution in
    // place of the figures, and the scope is released as usual.
    EXPECT_FALSE(report.spot);
    EXPECT_TRUE(report.caution);
    EXPECT_TRUE(setup.storage->resolved.at(0)->isReleased());
}

TEST(VolumeAssessments, StoredReportsAreReloadedAdoptedAndForgotten) {
    VolumeAssessmentsSetup setup;
    auto& assessments = *setup.assessments;
    const auto inMemory = volumeAssessmentsReport("/media/a", 1'800'000'000);
    // Newer than the in-memory report for the same folder by 500 seconds, so the reload below
    // shows that what is in memory wins even over a later stored report.
    const auto storedA = volumeAssessmentsReport("/media/a", 1'800'000'500);
    const auto storedB = volumeAssessmentsReport("/media/b", 1'800'000'000);
    setup.ledger->inner.record(storedA);
    setup.ledger->inner.record(storedB);
    assessments.setReports({{"/media/a", inMemory}});

    auto before = assessments.observation().notificationCount();
    assessments.reloadReports({});
    // With no locations to load nothing changes, so observers are not told.
    EXPECT_EQ(assessments.observation().notificationCount(), before);
    assessments.reloadReports({"/media/a", "/media/b", "/media/none"});
    // The reload only fills gaps: a keeps its in-memory report, b is taken from the ledger, and
    // none, which has no stored report, gets no entry.
    EXPECT_EQ(assessments.reports(),
              (std::map<std::string, VolumeAssessmentReport>{{"/media/a", inMemory}, {"/media/b", storedB}}));

    const auto storedC = volumeAssessmentsReport("/media/c", 1'800'000'000);
    setup.ledger->inner.record(storedC);
    before = assessments.observation().notificationCount();
    // This lookup can change the store: a report found only in the ledger is adopted into
    // reports(), and observers are notified.
    EXPECT_EQ(assessments.reportForLocation("/media/c"), storedC);
    EXPECT_GT(assessments.observation().notificationCount(), before);
    EXPECT_EQ(assessments.reports().at("/media/c"), storedC);
    EXPECT_FALSE(assessments.reportForLocation("/media/none"));

    assessments.forget("/media/b");
    EXPECT_FALSE(assessments.reports().contains("/media/b"));
    EXPECT_FALSE(setup.ledger->latestReport("/media/b"));
    assessments.forget("/media/never-assessed");
    // forget passes each path on to the ledger, even one without a report in memory, so a stored
    // report that was never loaded would be removed as well.
    EXPECT_EQ(setup.ledger->removed, (std::vector<std::string>{"/media/b", "/media/never-assessed"}));
}

TEST(VolumeAssessments, AnArtifactGetsTheNewestReportOfItsFolderOrAnEnclosingOne) {
    VolumeAssessmentsSetup setup;
    auto& assessments = *setup.assessments;
    const auto enclosing = volumeAssessmentsReport("/media/models", 1'800'000'100);
    const auto own = volumeAssessmentsReport("/media/models/org/model", 1'800'000'000);
    // Its path begins with the text /media/models and its time is the latest of the three, so a
    // comparison of bare string prefixes would wrongly choose it for copies under /media/models.
    const auto sibling = volumeAssessmentsReport("/media/modelsOld", 1'800'000'900);
    assessments.setReports(
        {{"/media/models", enclosing}, {"/media/models/org/model", own}, {"/media/modelsOld", sibling}});

    // Among the reports whose folder is the copy's own or encloses it, the latest wins, not the
    // nearest: for org/model the enclosing one at ...100 beats its own at ...000. The name
    // modelsOld2 is covered by neither models nor modelsOld, because a match must end at a path
    // separator.
    const struct {
        const char* name;
        std::string root;
        std::optional<VolumeAssessmentReport> expected;
    } cases[] = {
        {"the enclosing folder's report is newer", "/media/models/org/model", enclosing},
        {"a folder's own report", "/media/models", enclosing},
        {"a sibling with a longer name does not cover", "/media/modelsOld2/x", std::nullopt},
        {"inside the sibling", "/media/modelsOld/x", sibling},
        {"nothing covers", "/srv/models", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(assessments.reportForArtifact(c.root), c.expected) << c.name;

    // The root folder's report covers every copy on it.
    const auto root = volumeAssessmentsReport("/", 1'800'000'000);
    // The root path already ends in a separator, so simply adding another before comparing would
    // look for // and cover nothing.
    assessments.setReports({{"/", root}});
    EXPECT_EQ(assessments.reportForArtifact("/media/models/org/model"), root);
    EXPECT_EQ(assessments.reportForArtifact("/"), root);

    auto newerOwn = own;
    // Now the copy's own report, at ...200, is later than the enclosing one at ...100, so the
    // choice turns round.
    newerOwn.assessedAt = SystemTime(std::chrono::seconds(1'800'000'200));
    assessments.setReports({{"/media/models", enclosing}, {"/media/models/org/model", newerOwn}});
    EXPECT_EQ(assessments.reportForArtifact("/media/models/org/model"), newerOwn);
}

TEST(VolumeAssessments, CompareFirstSettersNotifyOnlyOnAChange) {
    VolumeAssessmentsSetup setup;
    auto& assessments = *setup.assessments;
    const auto before = assessments.observation().notificationCount();
    // Each of these sets the value the store already has, so none of them may notify.
    assessments.setCatalog(ModelCatalogSnapshot{});
    assessments.setStartError(std::nullopt);
    assessments.setProgress(std::nullopt);
    assessments.setReports({});
    EXPECT_EQ(assessments.observation().notificationCount(), before);
    assessments.setStartError("refused");
    assessments.setStartError("refused");
    // Two equal calls raise the count by one: the first changes the error from empty, the second
    // finds it the same.
    EXPECT_EQ(assessments.observation().notificationCount(), before + 1);
}

}  // namespace
}  // namespace corvane
