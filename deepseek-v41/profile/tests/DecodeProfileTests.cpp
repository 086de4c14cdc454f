/*
 * Checks the recorder and its mode parsing through their public calls, mostly with a clock that
 * moves only when a test advances it, so expected times are exact nanosecond sums. The tests cover
 * net laps, the limits of a pass, booking from several threads, forced evaluation, dropped passes,
 * metric carves and the JSON round trip. Each test builds its own recorder and reads results from
 * record(), which holds finished passes only, so endPass has to come first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "deepseek-v41/profile/DeepSeekV41DecodeProfileRecorder.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {
namespace {

using Profile = DeepSeekV41DecodeProfileRecorder;
using Phase = Profile::Phase;

// A clock the test moves by hand.
struct HandClock {
    // Held by shared pointer so that copies of the clock see the same time. The starting value
    // cancels out, because only differences are recorded.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1'000);
    Profile::Clock clock() const {
        // Captures the pointer, not the number: the recorder then sees later advances and keeps
        // the counter alive.
        return [now = now] { return *now; };
    }
    // Can be const, and so work on the tests' const HandClock, because it changes the pointed-to
    // number and not the pointer.
    void advance(std::uint64_t nanoseconds) const { *now += nanoseconds; }
};

// at() throws if a phase is absent, so a missing key fails the test instead of reading as 0.
double phase(const Profile::Pass& pass, Phase p) { return pass.phaseSeconds.at(std::string(Profile::name(p))); }

TEST(ProfileMode, ReadsTheEnvironment) {
    const std::string variable(profileEnvironmentVariable);
    EXPECT_EQ(profileModeFromEnvironment({}), DeepSeekV41ProfileMode::off);
    EXPECT_EQ(profileModeFromEnvironment({{variable, ""}}), DeepSeekV41ProfileMode::off);
    EXPECT_EQ(profileModeFromEnvironment({{variable, "off"}}), DeepSeekV41ProfileMode::off);
    EXPECT_EQ(profileModeFromEnvironment({{variable, "timed"}}), DeepSeekV41ProfileMode::timed);
    EXPECT_EQ(profileModeFromEnvironment({{variable, "forced"}}), DeepSeekV41ProfileMode::forced);
    try {
        // Names are case-sensitive, so the capital letter makes this value unknown; FAIL is
        // reached only if nothing is thrown.
        profileModeFromEnvironment({{variable, "Timed"}});
        FAIL();
    } catch (const DeepSeekV41Error& error) {
        EXPECT_TRUE(std::holds_alternative<DeepSeekV41Error::Configuration>(error.errorCase()));
        EXPECT_EQ(error.message(), "CORVANE_V41_PROFILE=Timed; expected off, timed or forced");
    }
}

TEST(DecodeProfile, LapsAreNetOfCarvesAndNeverNegative) {
    const HandClock hand;
    Profile profile(DeepSeekV41ProfileMode::timed, hand.clock());
    profile.mark(Phase::engramHash);  // before any pass: ignored
    profile.beginPass(9);
    hand.advance(30);
    profile.mark(Phase::engramHash);
    hand.advance(20);
    profile.carve(Phase::denseAdoption, 5);
    profile.recordDensePread(4096, 3);
    profile.recordDensePread(-1, 2);
    // The lap is 20 ns, of which 5 + 3 + 2 were carved, leaving 10 for blockLoadOther. The read of
    // -1 bytes still counts its 2 ns.
    profile.mark(Phase::blockLoadOther);
    hand.advance(10);
    profile.carve(Phase::expertWait, 100);
    // 100 ns were carved from a 10 ns lap, as can happen when other threads wait in parallel. The
    // lap stops at 0, and the excess 90 is not carried over: the next lap still shows its full 7.
    profile.mark(Phase::expertHost);
    hand.advance(7);
    profile.mark(Phase::greedy);
    hand.advance(1);
    // The last 1 ns follows the final mark, so it enters the pass total, 30 + 20 + 10 + 7 + 1 =
    // 68, but no phase.
    profile.endPass();
    const auto record = profile.record();
    ASSERT_EQ(record.passes.size(), 1u);
    const Profile::Pass& pass = record.passes[0];
    EXPECT_EQ(pass.tokens, 9);
    EXPECT_DOUBLE_EQ(pass.seconds, 68e-9);
    EXPECT_DOUBLE_EQ(phase(pass, Phase::engramHash), 30e-9);
    EXPECT_DOUBLE_EQ(phase(pass, Phase::denseAdoption), 5e-9);
    EXPECT_DOUBLE_EQ(phase(pass, Phase::densePread), 5e-9);
    EXPECT_DOUBLE_EQ(phase(pass, Phase::blockLoadOther), 10e-9);
    EXPECT_DOUBLE_EQ(phase(pass, Phase::expertWait), 100e-9);
    EXPECT_DOUBLE_EQ(phase(pass, Phase::expertHost), 0);
    EXPECT_DOUBLE_EQ(phase(pass, Phase::greedy), 7e-9);
    EXPECT_EQ(pass.densePreads, 2);
    EXPECT_EQ(pass.densePreadBytes, 4096u);
    EXPECT_DOUBLE_EQ(pass.densePreadSeconds, 5e-9);
    EXPECT_EQ(pass.phaseSeconds.size(), 27u);
    EXPECT_EQ(record.phases.size(), 27u);
    EXPECT_EQ(record.phases.front(), "engramHash");
    EXPECT_EQ(record.phases.back(), "greedy");
}

TEST(DecodeProfile, AnUnmarkedPassReportsEveryPhaseAtZero) {
    const HandClock hand;
    Profile profile(DeepSeekV41ProfileMode::timed, hand.clock());
    profile.beginPass(1);
    profile.endPass();
    const Profile::Pass pass = profile.record().passes.at(0);
    ASSERT_EQ(pass.phaseSeconds.size(), 27u);
    for (const auto& [name, seconds] : pass.phaseSeconds) EXPECT_EQ(seconds, 0) << name;
    // Presence is what counts here: both optionals hold a value, though nothing was staged.
    EXPECT_TRUE(pass.stagedBytes && pass.stagedSeconds);
}

TEST(DecodeProfile, StagingBetweenPassesCountsInNeither) {
    const HandClock hand;
    Profile profile(DeepSeekV41ProfileMode::timed, hand.clock());
    profile.beginPass(1);
    profile.recordStaged(10, 20);
    profile.timeBudgetCheck([&] { hand.advance(4); });
    profile.endPass();
    // Booked while no pass is open: the first pass is already copied, and the next beginPass
    // zeroes the counters, so neither shows the 1000 bytes or the 50 ns.
    profile.addStaged(1'000, 1'000);
    profile.recordBudgetCheck(50);
    profile.beginPass(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread stages 1 byte 1000 times, so four of them must give exactly 4000; a lost
        // update would show as less.
        threads.emplace_back([&] {
            for (int i = 0; i < 1'000; ++i) profile.recordStaged(1, 1);
        });
    }
    for (auto& thread : threads) thread.join();
    // The 6 ns are booked by a destructor while the exception unwinds, so the failed check counts
    // and the exception still reaches the caller.
    EXPECT_THROW(profile.timeBudgetCheck([&]() -> int {
        hand.advance(6);
        throw std::runtime_error("over budget");
    }),
                 std::runtime_error);
    profile.endPass();
    const auto passes = profile.record().passes;
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].stagedBytes, 10u);
    EXPECT_EQ(passes[0].budgetChecks, 1);
    EXPECT_DOUBLE_EQ(passes[0].budgetCheckSeconds, 4e-9);
    EXPECT_EQ(passes[1].stagedBytes, 4'000u);
    EXPECT_EQ(passes[1].budgetChecks, 1);
    EXPECT_DOUBLE_EQ(passes[1].budgetCheckSeconds, 6e-9);
}

// The artifact's reads book their waits from their own threads while the decode thread marks its
// phases: every read and every named wait counts, in the pass's tallies and in its phase.
TEST(DecodeProfile, ReadsBookedFromOtherThreadsWhileThePassMarksAllCount) {
    // With time standing still each lap is 0 long, so the phases can only hold what the threads
    // book.
    Profile profile(DeepSeekV41ProfileMode::timed, [] { return std::uint64_t{0}; });
    constexpr int threadCount = 4;
    constexpr int readsPerThread = 20'000;
    profile.beginPass(1);
    // Keeps the main thread marking for as long as a worker still books, so that marks and
    // bookings really compete for the lock.
    std::atomic<int> running{threadCount};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < readsPerThread; ++i) {
                profile.recordDensePread(2, 1);
                profile.record("headRead", 1);
            }
            --running;
        });
    }
    while (running > 0) profile.mark(Phase::attention);
    // Joining is needed even though the counter has reached 0: destroying a joinable std::thread
    // ends the program.
    for (auto& thread : threads) thread.join();
    profile.endPass();
    const auto passes = profile.record().passes;
    ASSERT_EQ(passes.size(), 1u);
    // 4 × 20,000 = 80,000 reads of 2 bytes and 1 ns, hence 160,000 bytes and 80,000 ns in
    // densePread, and as much time again in headRead.
    constexpr int reads = threadCount * readsPerThread;
    EXPECT_EQ(passes[0].densePreads, reads);
    EXPECT_EQ(passes[0].densePreadBytes, 2u * reads);
    EXPECT_DOUBLE_EQ(passes[0].densePreadSeconds, reads * 1e-9);
    EXPECT_DOUBLE_EQ(phase(passes[0], Phase::densePread), reads * 1e-9);
    EXPECT_DOUBLE_EQ(phase(passes[0], Phase::headRead), reads * 1e-9);
}

TEST(DecodeProfile, ForcedModeEvaluatesOnlyWhatItIsGiven) {
    for (const auto mode : {DeepSeekV41ProfileMode::timed, DeepSeekV41ProfileMode::forced}) {
        // Uses the default system clock, so this test compares counts and not times.
        Profile profile(mode);
        int built = 0;
        profile.beginPass(2);
        tensor::array sum = tensor::add(tensor::array(1.0f), tensor::array(2.0f));
        profile.mark(Phase::embedding, [&] {
            ++built;
            return std::vector<tensor::array>{sum};
        });
        // An empty list shows that building and evaluating are counted apart: in the mode forced
        // both callbacks run, but only the first yields an array and adds a sync.
        profile.mark(Phase::attention, [&] {
            ++built;
            return std::vector<tensor::array>{};
        });
        profile.mark(Phase::router);
        profile.endPass();
        const auto pass = profile.record().passes.at(0);
        const bool forced = mode == DeepSeekV41ProfileMode::forced;
        EXPECT_EQ(built, forced ? 2 : 0) << text(mode);
        EXPECT_EQ(pass.forcedSyncs, forced ? 1 : 0) << text(mode);
        EXPECT_EQ(sum.item<float>(), 3.0f);
    }
}

TEST(DecodeProfile, AFailedPassLeavesNoRecord) {
    const HandClock hand;
    Profile profile(DeepSeekV41ProfileMode::timed, hand.clock());
    profile.beginPass(5);
    hand.advance(10);
    profile.mark(Phase::engramHash);
    profile.abandonPass();
    // None of these three calls may revive the dropped pass: the mark and the read are ignored,
    // and endPass adds no record.
    profile.mark(Phase::engramRead);
    profile.recordDensePread(1, 1);
    profile.endPass();
    EXPECT_TRUE(profile.record().passes.empty());
    profile.beginPass(1);
    hand.advance(3);
    profile.mark(Phase::greedy);
    profile.endPass();
    const auto passes = profile.record().passes;
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].tokens, 1);
    // The 10 ns lap of the dropped pass must not reappear here.
    EXPECT_DOUBLE_EQ(phase(passes[0], Phase::engramHash), 0);
    EXPECT_DOUBLE_EQ(phase(passes[0], Phase::greedy), 3e-9);
}

TEST(DecodeProfile, MetricCarvesAndNamedRecords) {
    const HandClock hand;
    Profile profile(DeepSeekV41ProfileMode::timed, hand.clock());
    DeepSeekV4PhaseMetrics before;
    DeepSeekV4PhaseMetrics after;
    after.expertStackCopySeconds = 2e-6;
    after.expertStackAllocationSeconds = 1e-6;
    after.outputHeadReadSeconds = -1;  // went back: books nothing
    // Two fields feed the same phase, so expertCopy must show their sum, 3000 ns.
    const Profile::MetricCarve carves[] = {{Phase::expertCopy, &DeepSeekV4PhaseMetrics::expertStackCopySeconds},
                                           {Phase::expertCopy, &DeepSeekV4PhaseMetrics::expertStackAllocationSeconds},
                                           {Phase::headRead, &DeepSeekV4PhaseMetrics::outputHeadReadSeconds}};
    profile.beginPass(1);
    profile.carveMetrics(before, after, carves);
    profile.record("denseReadAheadWait", 40);
    // The unknown name books nothing, so these 40 ns must not be taken off the lap either.
    profile.record("noSuchPhase", 40);
    hand.advance(5'000);
    profile.mark(Phase::expertHost);
    profile.endPass();
    const auto pass = profile.record().passes.at(0);
    EXPECT_DOUBLE_EQ(phase(pass, Phase::expertCopy), 3e-6);
    EXPECT_DOUBLE_EQ(phase(pass, Phase::headRead), 0);
    EXPECT_DOUBLE_EQ(phase(pass, Phase::denseReadAheadWait), 40e-9);
    // From the 5000 ns lap go 3000 of metric carves and 40 of the named wait, leaving 1960.
    EXPECT_DOUBLE_EQ(phase(pass, Phase::expertHost), (5'000 - 3'000 - 40) * 1e-9);
}

TEST(DecodeProfile, RecordsReadBackWithOrWithoutOptionalKeys) {
    const HandClock hand;
    Profile profile(DeepSeekV41ProfileMode::forced, hand.clock());
    profile.beginPass(3);
    hand.advance(9);
    profile.endPass();
    const Profile::Record record = profile.record();
    const nlohmann::json json = record;
    EXPECT_EQ(json["mode"], "forced");
    // Eleven keys include the two staging ones, which are written even at 0.
    EXPECT_EQ(json["passes"][0].size(), 11u);
    EXPECT_EQ(json.get<Profile::Record>(), record);
    nlohmann::json bare = json;
    // Removes the optional keys to show that reading accepts their absence and leaves the fields
    // empty rather than 0, while the rest is unchanged.
    for (const char* key : {"stagedBytes", "stagedSeconds"}) bare["passes"][0].erase(key);
    const auto read = bare.get<Profile::Record>();
    EXPECT_FALSE(read.passes[0].stagedBytes || read.passes[0].stagedSeconds);
    EXPECT_EQ(read.passes[0].seconds, record.passes[0].seconds);
}

}  // namespace
}  // namespace corvane
