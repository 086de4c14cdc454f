/*
 * Moves a lap clock through passes with a time source the test controls, and checks which phase
 * each stretch of time lands in. open() takes the first reading, mark() hands the time since the
 * previous reading to a phase, and book() adds time measured elsewhere and carves it out of the
 * next lap. A forced clock also evaluates the arrays handed to mark(). The remaining tests read a
 * profile mode from an environment map and ask whether it is a forced one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runners/profile/PhaseLapClock.hpp"
#include "runners/profile/ProfileModeNames.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

// A clock the test moves by hand, counting its readings.
struct HandClock {
    // Shared with the closure from clock(), so the copy the lap clock holds sees each advance()
    // and its readings are counted here. Starting at 500, not 0, lets start() show a real reading.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(500);
    std::shared_ptr<int> readings = std::make_shared<int>(0);
    PhaseLapClock::Clock clock() const {
        return [now = now, readings = readings] {
            ++*readings;
            return *now;
        };
    }
    void advance(std::uint64_t nanoseconds) const { *now += nanoseconds; }
};

constexpr std::string_view threePhases[]{"read", "mix", "wait"};
constexpr std::string_view twoPhases[]{"read", "mix"};
constexpr std::string_view onePhase[]{"read"};

TEST(PhaseLapClock, LapsGoToTheMarkedPhaseLessWhatWasBookedInBetween) {
    const HandClock hand;
    PhaseLapClock laps(threePhases, false, hand.clock());
    laps.open();
    EXPECT_EQ(laps.start(), 500u);
    hand.advance(100);
    laps.mark(0);
    hand.advance(70);
    laps.book(2, 30);  // measured by someone else inside the next lap
    laps.mark(1);
    hand.advance(10);
    laps.book(2, 25);  // more than the lap: the lap books nothing, nothing wraps
    laps.mark(1);
    // Lap one is 600 - 500 = 100 for read. Lap two is 70 less the 30 booked, 40 for mix. Lap three
    // is 10 against 25 booked, so mix gains 0, and wait holds 30 + 25 = 55.
    EXPECT_EQ(laps.nanoseconds(), (std::vector<std::uint64_t>{100, 40, 55}));
    EXPECT_EQ(laps.start(), 500u);
    EXPECT_EQ(laps.last(), 680u);
    hand.advance(5);
    laps.mark(0);  // the carve was used up by the lap it was booked in
    EXPECT_EQ(laps.nanoseconds()[0], 105u);
    // The maps compare doubles exactly. 105 / 1e9 rounds once, like the literal 105e-9, but
    // dividing by 5 rounds again, so the second expectation repeats both divisions in that order.
    EXPECT_EQ(laps.phaseSeconds(), (std::map<std::string, double>{{"read", 105e-9}, {"mix", 40e-9}, {"wait", 55e-9}}));
    EXPECT_EQ(laps.phaseSeconds(5),
              (std::map<std::string, double>{{"read", 105 / 1e9 / 5}, {"mix", 40 / 1e9 / 5}, {"wait", 55 / 1e9 / 5}}));
}

TEST(PhaseLapClock, FindsPhasesByName) {
    const PhaseLapClock laps(threePhases, false);
    EXPECT_EQ(laps.phases().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(laps.phaseIndex(threePhases[i]), i);
    for (const std::string_view unknown : {"", "Read", "read ", "reads"})
        EXPECT_EQ(laps.phaseIndex(unknown), std::nullopt);
}

TEST(PhaseLapClock, NothingCountsOutsideAnOpenPassAndTotalsAddUpUntilCleared) {
    const HandClock hand;
    PhaseLapClock laps(twoPhases, false, hand.clock());
    laps.mark(0);
    laps.book(1, 9);
    EXPECT_EQ(*hand.readings, 0);  // a closed clock does not even read the time
    EXPECT_FALSE(laps.active());
    for (int pass = 0; pass < 2; ++pass) {
        laps.open();
        EXPECT_TRUE(laps.active());
        hand.advance(10);
        laps.mark(0);
        laps.close();
        hand.advance(1000);  // time between passes counts nowhere
        laps.mark(0);
        laps.book(1, 7);
    }
    EXPECT_EQ(laps.nanoseconds(), (std::vector<std::uint64_t>{20, 0}));
    // In each pass one reading comes from open() and one from the mark inside it. close() and the
    // calls after it read nothing, so two passes make 4.
    EXPECT_EQ(*hand.readings, 4);
    laps.clear();
    EXPECT_EQ(laps.nanoseconds(), (std::vector<std::uint64_t>{0, 0}));
    laps.open();
    hand.advance(3);
    laps.book(0, 1);
    laps.mark(0);
    EXPECT_EQ(laps.nanoseconds()[0], 3u);  // 1 booked + the 2 left of the lap
}

TEST(PhaseLapClock, BookingsSaturate) {
    PhaseLapClock laps(onePhase, false, [] { return std::uint64_t{0}; });
    laps.open();
    laps.book(0, std::numeric_limits<std::uint64_t>::max() - 1);
    // Plain addition would wrap here: max - 1 + 5 comes to 3.
    laps.book(0, 5);
    EXPECT_EQ(laps.nanoseconds()[0], std::numeric_limits<std::uint64_t>::max());
    laps.mark(0);  // the saturated carve swallows the (empty) lap
    EXPECT_EQ(laps.nanoseconds()[0], std::numeric_limits<std::uint64_t>::max());
}

TEST(PhaseLapClock, OnlyAForcedClockEvaluatesAndBuildsArrays) {
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced" : "timed");
        PhaseLapClock laps(twoPhases, forced, [] { return std::uint64_t{0}; });
        // Both results stay unevaluated until something asks for them, so is_available() tells
        // whether mark() forced them.
        const tensor::array given = tensor::add(tensor::array(1.0f), tensor::array(2.0f));
        const tensor::array built = tensor::multiply(tensor::array(3.0f), tensor::array(4.0f));
        int builds = 0;
        laps.mark(0, {given});  // closed: nothing is evaluated
        EXPECT_FALSE(given.is_available());
        laps.open();
        laps.mark(0, {given});
        // A builder is passed instead of a list so that a timed clock need not make the arrays at
        // all: builds stays 0 when not forced.
        laps.mark(1, PhaseLapClock::Arrays([&] {
                      ++builds;
                      return std::vector<tensor::array>{built};
                  }));
        laps.mark(1, PhaseLapClock::Arrays([&] {
                      ++builds;
                      return std::vector<tensor::array>{};
                  }));
        laps.mark(1, std::vector<tensor::array>{});
        laps.mark(1, PhaseLapClock::Arrays{});
        EXPECT_EQ(given.is_available(), forced);
        EXPECT_EQ(built.is_available(), forced);
        // Both builders run when forced, but the second returns no arrays. The two syncs are those
        // of given and built.
        EXPECT_EQ(builds, forced ? 2 : 0);
        EXPECT_EQ(laps.forcedSyncs(), forced ? 2 : 0);  // an empty list is no evaluation
        laps.clear();
        EXPECT_EQ(laps.forcedSyncs(), 0);
    }
}

enum class Mode { off, timed, forced };

// A type of its own, so the catch below takes just the exception built by the callback in
// fromEnvironment, and a different one fails the test.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Mode fromEnvironment(const std::map<std::string, std::string>& environment) {
    return profileModeFromEnvironment<Mode>(environment, "PROFILE",
                                            [](const std::string& value) { return Refused("PROFILE=" + value); });
}

TEST(ProfileModeNames, NamesReadTheEnvironmentAndRefuseOtherValues) {
    for (const auto& [mode, name] : {std::pair{Mode::off, "off"}, {Mode::timed, "timed"}, {Mode::forced, "forced"}}) {
        EXPECT_EQ(profileModeNames<Mode>.name(mode), name);
        EXPECT_EQ(profileModeNames<Mode>.value(name), mode);
        EXPECT_EQ(fromEnvironment({{"PROFILE", name}}), mode);
    }
    EXPECT_EQ(fromEnvironment({}), Mode::off);
    EXPECT_EQ(fromEnvironment({{"OTHER", "forced"}}), Mode::off);
    EXPECT_EQ(fromEnvironment({{"PROFILE", ""}}), Mode::off);
    // Matching is exact, and the refusal carries the value as given, spaces included.
    for (const std::string value : {"Timed", " timed", "timed ", "on", "1"}) {
        try {
            fromEnvironment({{"PROFILE", value}});
            ADD_FAILURE() << value << " was accepted";
        } catch (const Refused& refused) {
            EXPECT_EQ(std::string(refused.what()), "PROFILE=" + value);
        }
    }
}

TEST(ProfileModeNames, NoProfileIsMadeOff) {
    // Off means no profile, so asking whether it is forced throws. Answering false would make it
    // look like timed.
    EXPECT_THROW((void)forcedProfile(Mode::off), std::invalid_argument);
    EXPECT_FALSE(forcedProfile(Mode::timed));
    EXPECT_TRUE(forcedProfile(Mode::forced));
}

}  // namespace
}  // namespace corvane
