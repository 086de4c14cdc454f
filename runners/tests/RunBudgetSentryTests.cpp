// The run budget sentry: the process's peak judged as it stands (the armed floor reported, never
// subtracted), the lifetime peak charged only
// once it rises, unarmed and failed reads, repeated exceedances, a run loop that stops at the
// first block past its budget, a real process growing between checks, a reader thread, and the
// kernel's mark counted from arming or from the peak meter's opening.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/IsolatedCase.hpp"
#include "platform/testing/ResidentMark.hpp"
#include "runners/engine/RunBudgetSentry.hpp"

namespace corvane {
namespace {

using Sentry = RunBudgetSentry;

constexpr bool sanitized = testing_support::sanitizedBuild;
using Footprint = Sentry::Footprint;

struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("generation stopped") {}
};

// The run's side of the sentry: a latch its cancellation check throws on, the first over-budget
// growth kept, every call counted; footprints served in order from a script (absent = failed read).
struct Rig {
    std::deque<std::optional<Footprint>> script;
    bool cancelled = false;
    std::optional<std::uint64_t> overBudgetPeak;
    int exceededCalls = 0;
    int cancellationChecks = 0;
    int probeReads = 0;

    std::unique_ptr<Sentry> make(std::uint64_t budget, std::optional<Footprint> atCreation = Footprint{0, 0}) {
        script.push_front(atCreation);
        return std::make_unique<Sentry>(
            budget,
            [this] {
                ++cancellationChecks;
                if (cancelled) throw Stopped();
            },
            [this](std::uint64_t growth) {
                ++exceededCalls;
                if (!overBudgetPeak) overBudgetPeak = growth;
                cancelled = true;
            },
            [this]() -> std::optional<Footprint> {
                ++probeReads;
                if (script.empty()) return std::nullopt;
                auto next = script.front();
                script.pop_front();
                return next;
            });
    }
};

TEST(RunBudgetSentry, AnUnarmedCheckOnlyChecksForCancellation) {
    Rig rig;
    auto sentry = rig.make(1);
    rig.script.push_back(Footprint{50'000'000'000, 50'000'000'000});
    sentry->checkBudget();
    EXPECT_EQ(rig.cancellationChecks, 1);
    EXPECT_EQ(rig.probeReads, 1) << "only the creation's read";
    EXPECT_EQ(sentry->reading().sampleCount, 0u);
    EXPECT_EQ(rig.exceededCalls, 0);
    rig.cancelled = true;
    EXPECT_THROW(sentry->checkBudget(), Stopped) << "a cancellation surfaces at the first step";
}

TEST(RunBudgetSentry, APeakEqualToTheBudgetPassesAndOneByteMoreStops) {
    Rig rig;
    auto sentry = rig.make(10'000'000'000);
    sentry->arm(6'000'000'000);
    rig.script.push_back(Footprint{10'000'000'000, 10'000'000'000});
    sentry->checkBudget();
    EXPECT_EQ(sentry->reading().chargedBytes(), 10'000'000'000u);
    EXPECT_EQ(sentry->reading().worstOvershootBytes, 0u);
    EXPECT_EQ(rig.exceededCalls, 0);
    EXPECT_EQ(rig.cancellationChecks, 2);
    rig.script.push_back(Footprint{10'000'000'001, 10'000'000'001});
    EXPECT_THROW(sentry->checkBudget(), Stopped);
    EXPECT_EQ(rig.overBudgetPeak, 10'000'000'001u);
    EXPECT_EQ(sentry->reading().worstOvershootBytes, 1u);
    EXPECT_EQ(sentry->reading().sampleCount, 2u);
}

// The budget holds the whole process: what it held when the run was armed is charged too.
TEST(RunBudgetSentry, TheEntryFootprintIsReportedAndNeverSubtracted) {
    Rig rig;
    auto sentry = rig.make(10);
    sentry->arm(6'000'000'000);
    EXPECT_EQ(sentry->sampleFootprint(5'000'000'000, 5'000'000'000), 5'000'000'000u);
    EXPECT_EQ(sentry->reading().floorBytes, 6'000'000'000u);
    EXPECT_EQ(sentry->reading().chargedBytes(), 5'000'000'000u);
}

TEST(RunBudgetSentry, TheLifetimePeakCountsOnlyOnceItRisesAboveTheBaseline) {
    Rig rig;
    auto sentry = rig.make(1'000'000'000'000, Footprint{1'000'000'000, 20'000'000'000});
    ASSERT_EQ(sentry->lifetimeBaseline(), 20'000'000'000u);
    sentry->arm(1'000'000'000);
    EXPECT_EQ(sentry->sampleFootprint(2'000'000'000, 20'000'000'000), 2'000'000'000u);
    EXPECT_EQ(sentry->sampleFootprint(2'000'000'000, 20'000'000'001), 20'000'000'001u);
    EXPECT_EQ(sentry->reading().absoluteBytes, 20'000'000'001u);
}

TEST(RunBudgetSentry, WithoutABaselineEveryPeakCounts) {
    Rig rig;
    auto sentry = rig.make(1'000, std::nullopt);
    EXPECT_FALSE(sentry->lifetimeBaseline().has_value());
    sentry->arm(100);
    EXPECT_EQ(sentry->sampleFootprint(100, 900), 900u);
}

TEST(RunBudgetSentry, AFailedReadRepeatsTheLastPeakWithoutASample) {
    Rig rig;
    auto sentry = rig.make(1'000);
    sentry->arm(100);
    rig.script.push_back(Footprint{1'200, 1'200});
    EXPECT_THROW(sentry->checkBudget(), Stopped);
    EXPECT_EQ(rig.overBudgetPeak, 1'200u);
    rig.cancelled = false;
    rig.script.push_back(std::nullopt);
    EXPECT_THROW(sentry->checkBudget(), Stopped) << "the repeated peak is still over the budget";
    EXPECT_EQ(sentry->reading().sampleCount, 1u);
    EXPECT_EQ(rig.exceededCalls, 2);
    EXPECT_EQ(rig.overBudgetPeak, 1'200u);
}

TEST(RunBudgetSentry, LaterExceedancesKeepTheFirstPeakAndRaiseTheWorstOvershoot) {
    Rig rig;
    auto sentry = rig.make(1'000);
    sentry->arm(0);
    rig.script.push_back(Footprint{1'100, 1'100});
    EXPECT_THROW(sentry->checkBudget(), Stopped);
    rig.cancelled = false;  // a check that runs on: the run's first peak stays recorded
    rig.script.push_back(Footprint{1'300, 1'300});
    EXPECT_THROW(sentry->checkBudget(), Stopped);
    EXPECT_EQ(rig.overBudgetPeak, 1'100u);
    EXPECT_EQ(sentry->reading().worstOvershootBytes, 300u);
    EXPECT_EQ(rig.exceededCalls, 2);
}

TEST(RunBudgetSentry, ArmingTwiceKeepsTheFirstFloor) {
    Rig rig;
    auto sentry = rig.make(1'000);
    sentry->arm(500);
    sentry->arm(0);
    EXPECT_EQ(sentry->reading().floorBytes, 500u);
}

TEST(RunBudgetSentry, ARunLoopStopsAtTheFirstBlockPastItsBudget) {
    Rig rig;
    auto sentry = rig.make(11'000);
    sentry->arm(10'000);
    const std::vector<std::uint64_t> footprints{10'200, 10'700, 11'000, 11'400, 12'000, 13'000};
    for (const std::uint64_t f : footprints) rig.script.push_back(Footprint{f, f});
    std::vector<int> ran;
    try {
        for (int block = 0; block < 6; ++block) {
            sentry->checkBudget();
            ran.push_back(block);
        }
    } catch (const Stopped&) {}
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(rig.overBudgetPeak, 11'400u);
    EXPECT_EQ(sentry->reading().sampleCount, 4u);
    EXPECT_EQ(rig.script.size(), 2u) << "nothing after the stop was read";
}

TEST(RunBudgetSentry, TheDefaultProbeReadsThisProcess) {
    const auto footprint = Sentry::processFootprintProbe()();
    ASSERT_TRUE(footprint.has_value());
    EXPECT_GT(footprint->footprintBytes, 0u);
    EXPECT_GE(footprint->peakFootprintBytes, footprint->footprintBytes);
}

// A child process arms a sentry with a budget 64 MiB above its own footprint, then touches 8 MiB
// between checks; it writes the growth above its entry of every check it passed and of the one
// that stopped it.
TEST(RunBudgetSentry, AProcessGrowingEightMiBBetweenChecksStopsAtTheFirstCheckPastSixtyFourMiB) {
    if (sanitized) GTEST_SKIP() << "shadow memory grows with every touched page";
    constexpr std::uint64_t mib = 1 << 20;
    constexpr std::uint64_t room = 64 * mib;
    constexpr std::uint64_t step = 8 * mib;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::optional<std::uint64_t> stoppedAt;
        bool cancelled = false;
        const auto entry = Sentry::processFootprintProbe()();
        if (!entry) ::_exit(3);
        Sentry sentry(
            entry->footprintBytes + room,
            [&cancelled] {
                if (cancelled) throw Stopped();
            },
            [&](std::uint64_t peak) {
                if (!stoppedAt) stoppedAt = peak - entry->footprintBytes;
                cancelled = true;
            });
        sentry.arm(entry->footprintBytes);
        std::uint64_t records[64];
        int count = 0;
        try {
            for (int i = 0; i < 30; ++i) {
                void* region = ::mmap(nullptr, step, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (region == MAP_FAILED) ::_exit(4);
                std::memset(region, 0x5a, step);
                sentry.checkBudget();
                records[count++] = sentry.reading().chargedBytes() - entry->footprintBytes;
            }
        } catch (const Stopped&) {
            records[count++] = stoppedAt.value_or(0);
        }
        const ssize_t bytes = static_cast<ssize_t>(sizeof(std::uint64_t) * static_cast<std::size_t>(count));
        ::_exit(::write(pipeEnds[1], records, static_cast<std::size_t>(bytes)) == bytes && stoppedAt ? 0 : 5);
    }
    ::close(pipeEnds[1]);
    std::vector<std::uint64_t> growths;
    std::uint64_t value = 0;
    while (::read(pipeEnds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) growths.push_back(value);
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GE(growths.size(), 2u);
    const std::uint64_t stop = growths.back();
    EXPECT_GT(stop, room);
    EXPECT_LE(stop, room + step + mib) << "never more than one step over";
    for (std::size_t i = 0; i + 1 < growths.size(); ++i) EXPECT_LE(growths[i], room) << "check " << i;
    EXPECT_GE(growths.size(), 8u) << "8 steps of 8 MiB fit in 64 MiB";
}

// Another thread reads the figures while the run checks: every access is under the lock.
TEST(RunBudgetSentry, AReaderThreadSeesFiguresThatOnlyGrow) {
    std::atomic<std::uint64_t> next{1'000};
    Sentry sentry(
        1'000'000, [] {}, [](std::uint64_t) {},
        [&next]() -> std::optional<Footprint> {
            const std::uint64_t f = next.fetch_add(10);
            return Footprint{f, f};
        });
    sentry.arm(1'000);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        Sentry::Reading last;
        while (!done.load()) {
            const Sentry::Reading now = sentry.reading();
            EXPECT_GE(now.sampleCount, last.sampleCount);
            EXPECT_GE(now.absoluteBytes, last.absoluteBytes);
            last = now;
        }
    });
    for (int i = 0; i < 20'000; ++i) sentry.checkBudget();
    done = true;
    reader.join();
    EXPECT_EQ(sentry.reading().sampleCount, 20'000u);
}

// A child arms a sentry with the run's peak meter and a budget 32 MiB above what it holds resident,
// then touches and frees 64 MiB between two checks, as a pass's transient would: no sample sees it,
// the kernel's mark does, and the next check reports the process's peak through `exceeded`.
TEST(RunBudgetSentry, AnAllocationFreedBetweenTwoChecksIsExceededThroughTheKernelMark) {
    if (sanitized) GTEST_SKIP() << "shadow memory grows with every touched page";
    constexpr std::uint64_t mib = 1 << 20;
    constexpr std::uint64_t room = 32 * mib;
    constexpr std::uint64_t planted = 64 * mib;
    const IsolatedOutcome outcome = runIsolatedCase(
        [] {
            auto peak = std::make_shared<RunPeakMeter>();
            if (!peak->measured()) return std::string("skip");
            const auto resident = peak->floor();
            if (!resident || !resident->residentBytes) return std::string("no resident bytes");
            std::optional<std::uint64_t> exceeded;
            Sentry sentry(
                *resident->residentBytes + room, [] {}, [&exceeded](std::uint64_t growth) { exceeded = growth; },
                Sentry::processFootprintProbe(), peak);
            const auto entry = Sentry::processFootprintProbe()();
            if (!entry) return std::string("no footprint");
            sentry.arm(entry->footprintBytes);
            sentry.checkBudget();
            if (exceeded) return std::string("exceeded before the allocation");
            void* block = ::mmap(nullptr, planted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED) return std::string("mmap failed");
            std::memset(block, 0x5a, planted);
            ::munmap(block, planted);
            sentry.checkBudget();
            if (!exceeded) return std::string("not exceeded");
            // The kernel folds per-thread resident counters in batches, so a reading may trail a little.
            if (*exceeded + 2 * mib < *resident->residentBytes + planted) {
                return "exceeded with " + std::to_string(*exceeded);
            }
            return std::string("ok");
        },
        1ull << 30, std::chrono::seconds(60));
    if (outcome.text == "skip") GTEST_SKIP() << "the kernel refused to reset the mark";
    ASSERT_TRUE(outcome.finished && !outcome.crashed) << outcome.text;
    EXPECT_EQ(outcome.text, "ok");
}

// A child opens the run's peak meter, touches and frees 64 MiB as a model's opening would, then
// makes and arms its sentry with a budget 32 MiB above what it held: a sentry whose mark counts
// from the meter's opening charges that opening at its first check, one armed with a restarted mark
// does not.
TEST(RunBudgetSentry, TheMarkCountsFromTheMetersOpeningOnlyWhenArmedSo) {
    if (sanitized) GTEST_SKIP() << "shadow memory grows with every touched page";
    constexpr std::uint64_t mib = 1 << 20;
    constexpr std::uint64_t room = 32 * mib;
    constexpr std::uint64_t planted = 64 * mib;
    struct Case {
        const char* name;
        Sentry::MarkFrom markFrom;
        bool charged;
    };
    for (const Case& c : {Case{"from the meter's opening", Sentry::MarkFrom::meterOpening, true},
                          Case{"from arming", Sentry::MarkFrom::arming, false}}) {
        SCOPED_TRACE(c.name);
        const IsolatedOutcome outcome = runIsolatedCase(
            [&c] {
                auto peak = std::make_shared<RunPeakMeter>();
                if (!peak->measured()) return std::string("skip");
                const auto resident = peak->floor();
                if (!resident || !resident->residentBytes) return std::string("no resident bytes");
                void* block = ::mmap(nullptr, planted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (block == MAP_FAILED) return std::string("mmap failed");
                std::memset(block, 0x5a, planted);
                ::munmap(block, planted);
                std::optional<std::uint64_t> exceeded;
                Sentry sentry(
                    *resident->residentBytes + room, [] {}, [&exceeded](std::uint64_t bytes) { exceeded = bytes; },
                    Sentry::processFootprintProbe(), peak);
                const auto entry = Sentry::processFootprintProbe()();
                if (!entry) return std::string("no footprint");
                sentry.arm(entry->footprintBytes, c.markFrom);
                sentry.checkBudget();
                if (!exceeded) return std::string("not charged");
                // The kernel folds per-thread resident counters in batches, so a reading may trail a little.
                if (*exceeded + 2 * mib < *resident->residentBytes + planted) {
                    return "charged only " + std::to_string(*exceeded);
                }
                return std::string("charged");
            },
            1ull << 30, std::chrono::seconds(60));
        if (outcome.text == "skip") GTEST_SKIP() << "the kernel refused to reset the mark";
        ASSERT_TRUE(outcome.finished && !outcome.crashed) << outcome.text;
        EXPECT_EQ(outcome.text, c.charged ? "charged" : "not charged");
    }
}

}  // namespace
}  // namespace corvane
