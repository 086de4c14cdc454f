/*
 * Checks how requested knobs become effective ones: which defaults fill the gaps, which
 * combinations are refused and in what words, and how the result is written back out. Most of the
 * rules meet in resolve, which takes the knobs, the scale and the budget, and throws a RunError
 * for a value out of range. knobOutcome turns that into one string, so accepted and refused cases
 * fit the same tables. The pool arithmetic recurs throughout: readers times read-ahead, plus
 * cross-layer tiles, plus one slot for the tile being waited on.
 */
#include "deepseek-v4/runner/DeepSeekV4EffectiveKnobs.hpp"

#include <limits>
#include <ostream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "deepseek-v4/runner/tests/V4ConfigFixture.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

using Scale = DeepSeekV4RunnerScale;
using v4runnertest::maxInt;

// "accepted", or "<name>=<value>: <allowed>" of the knobOutOfRange refusal.
std::string knobOutcome(const RunKnobs& knobs, const Scale& scale = Scale::product(), std::uint64_t budget = 0) {
    try {
        DeepSeekV4EffectiveKnobs::resolve(knobs, scale, budget);
        return "accepted";
    } catch (const RunError& error) {
        // get_if gives null when the error holds another alternative. Such an error comes back
        // with an "other: " prefix, so a table case fails showing its text. Exceptions that are
        // not RunError pass straight through.
        const auto* range = std::get_if<RunError::KnobOutOfRange>(&error.errorCase());
        if (range == nullptr) return std::string("other: ") + error.what();
        return range->name + "=" + range->value + ": " + range->allowed;
    }
}

// With projection prefetch on there are 3 readers, so the defaults need 3 x 6 + 0 + 1 = 19 slots,
// and the default pool of 20 leaves one spare.
TEST(DeepSeekV4EffectiveKnobs, UnsetKnobsTakeTheDefaultsAndPassTheirOwnPoolCheck) {
    const auto knobs = DeepSeekV4EffectiveKnobs::resolve({}, Scale::product(), 0);
    EXPECT_EQ(knobs.expertReadAhead, 6);
    EXPECT_EQ(knobs.queueDepth, 4);
    EXPECT_EQ(knobs.expertPoolSlots, 20);
    EXPECT_TRUE(knobs.expertProjectionPrefetch);
    EXPECT_FALSE(knobs.expertRunScopedBackends);
    EXPECT_EQ(knobs.expertCrossLayerPrefetch, 0);
    EXPECT_FALSE(knobs.expertTileAdoption);
    EXPECT_EQ(knobs.mlxCacheLimitBytes, 0);
    EXPECT_EQ(knobs.logitChunkRows, 4096);
}

struct CacheCase {
    const char* name;
    Scale scale;
    std::uint64_t budget;
    std::int64_t expected;
};

// A stated scale allows a tenth of the budget, capped at 536'870'912. A dial is also held to what
// lies above 2'000'000'000, so one byte over the floor allows 1 byte. At 5'368'709'129 the tenth
// rounds down to exactly the cap, and at 5'368'709'130 it would be 536'870'913 and is cut back.
// The product scale gets 0.
TEST(DeepSeekV4EffectiveKnobs, TheDefaultCacheAllowanceFollowsTheScaleAndBudget) {
    const CacheCase cases[] = {
        {"stated 16 GB", Scale::stated(16'000'000'000, 64), 16'000'000'000, 536'870'912},
        {"stated 1 GB: a tenth", Scale::stated(1'000'000'000, 64), 1'000'000'000, 100'000'000},
        {"product", Scale::product(), 16'000'000'000, 0},
        {"dial at the floor", Scale::dial(2'000'000'000), 2'000'000'000, 0},
        {"dial just above the floor", Scale::dial(2'000'000'001), 2'000'000'001, 1},
        {"dial at 3 GB: a tenth", Scale::dial(3'000'000'000), 3'000'000'000, 300'000'000},
        {"dial at 5,368,709,129", Scale::dial(5'368'709'129), 5'368'709'129, 536'870'912},
        {"dial at 5,368,709,130", Scale::dial(5'368'709'130), 5'368'709'130, 536'870'912},
        {"dial at the largest budget", Scale::dial(std::numeric_limits<std::uint64_t>::max()),
         std::numeric_limits<std::uint64_t>::max(), 536'870'912},
    };
    for (const CacheCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeepSeekV4EffectiveKnobs::resolve({}, c.scale, c.budget).mlxCacheLimitBytes, c.expected);
        // The floor's cache term is the largest of these, whatever the scale and budget.
        EXPECT_GE(DeepSeekV4EffectiveKnobs::floorCacheLimitBytes({}), static_cast<std::uint64_t>(c.expected));
    }
    // This call sees neither scale nor budget, so it has to answer with the cap, the largest
    // default a scale can reach.
    EXPECT_EQ(DeepSeekV4EffectiveKnobs::floorCacheLimitBytes({}), 536'870'912u);
    RunKnobs given;
    // A given limit replaces the derived one in both places: the dial would otherwise allow
    // 536'870'912 here, and the floor term drops to 7 as well.
    given.mlxCacheLimitBytes = 7;
    EXPECT_EQ(DeepSeekV4EffectiveKnobs::resolve(given, Scale::dial(9'000'000'000), 9'000'000'000).mlxCacheLimitBytes,
              7);
    EXPECT_EQ(DeepSeekV4EffectiveKnobs::floorCacheLimitBytes(given), 7u);
}

struct CheckCase {
    const char* name;
    RunKnobs knobs;
    std::string expected;
};

// Takes a plain function pointer, so the lambdas passed in must capture nothing. Knobs the lambda
// leaves alone stay unset and take their defaults in resolve.
RunKnobs knobsWith(void (*set)(RunKnobs&)) {
    RunKnobs knobs;
    set(knobs);
    return knobs;
}

TEST(DeepSeekV4EffectiveKnobs, ChecksRefuseInOrderWithTheirAllowedTexts) {
    const CheckCase cases[] = {
        {"defaults", {}, "accepted"},
        {"read-ahead 0", knobsWith([](RunKnobs& k) { k.expertReadAhead = 0; }),
         "expertReadAhead=0: >= 1 for the V4 tile pager"},
        {"queue depth 9", knobsWith([](RunKnobs& k) { k.queueDepth = 9; }), "queueDepth=9: 1...8"},
        {"queue depth 0", knobsWith([](RunKnobs& k) { k.queueDepth = 0; }), "queueDepth=0: 1...8"},
        {"queue depth 8", knobsWith([](RunKnobs& k) { k.queueDepth = 8; }), "accepted"},
        {"pool below read-ahead, adopt", knobsWith([](RunKnobs& k) {
             // 5 is below both the read-ahead of 6 and the full need of 19. The expected text
             // names the read-ahead, which shows that this check comes before the sum.
             k.expertPoolSlots = 5;
             k.expertTileAdoption = true;
         }),
         "expertPoolSlots=5: >= expertReadAhead (6) for copy transfer"},
        {"pool 18: 19 needed", knobsWith([](RunKnobs& k) { k.expertPoolSlots = 18; }),
         "expertPoolSlots=18: >= 19, which is 18 in-layer tiles (3 reader(s) x expertReadAhead 6) + 0 cross-layer "
         "tiles + 1 for the tile the consumer is waiting on"},
        {"pool 19", knobsWith([](RunKnobs& k) { k.expertPoolSlots = 19; }), "accepted"},
        {"cross-layer without run-scoped backends", knobsWith([](RunKnobs& k) {
             // One cross-layer tile would need 18 + 1 + 1 = 20 slots, so a pool of 6 is too small
             // as well. The refusal names the cross-layer knob, so that rule is checked before the
             // pool sum.
             k.expertCrossLayerPrefetch = 1;
             k.expertPoolSlots = 6;
         }),
         "expertCrossLayerPrefetch=1: 0 unless expertRunScopedBackends is on; a per-layer backend cannot hold a "
         "schedule for a layer that has not started"},
        {"no projection prefetch, pool = read-ahead", knobsWith([](RunKnobs& k) {
             // With neither projection prefetch nor cross-layer tiles, a pool equal to the
             // read-ahead is enough. The sum would ask for 6 + 0 + 1 = 7, so it is not applied
             // here.
             k.expertProjectionPrefetch = false;
             k.expertPoolSlots = 6;
         }),
         "accepted"},
        {"no projection prefetch, cross-layer 2 needs read-ahead + 3", knobsWith([](RunKnobs& k) {
             // Cross-layer tiles bring the sum back even with prefetch off, now with 1 reader: 6 +
             // 2 + 1 = 9, so 8 is one short and the next case's 9 passes.
             k.expertProjectionPrefetch = false;
             k.expertRunScopedBackends = true;
             k.expertCrossLayerPrefetch = 2;
             k.expertPoolSlots = 8;
         }),
         "expertPoolSlots=8: >= 9, which is 6 in-layer tiles (1 reader(s) x expertReadAhead 6) + 2 cross-layer "
         "tiles + 1 for the tile the consumer is waiting on"},
        {"no projection prefetch, cross-layer 2 with 9 slots", knobsWith([](RunKnobs& k) {
             k.expertProjectionPrefetch = false;
             k.expertRunScopedBackends = true;
             k.expertCrossLayerPrefetch = 2;
             k.expertPoolSlots = 9;
         }),
         "accepted"},
        {"an overflowing in-layer need", knobsWith([](RunKnobs& k) {
             // Three times half the maximum does not fit in 64 signed bits. The pool is set to the
             // maximum so that the earlier comparison with the read-ahead passes and the overflow
             // is what gets reported.
             k.expertReadAhead = maxInt / 2;
             k.expertPoolSlots = maxInt;
         }),
         "expertPoolSlots=9223372036854775807: a slot need within Int; 3 reader(s) x expertReadAhead "
         "4611686018427387903 + 0 cross-layer tiles + 1 overflows"},
        {"an overflowing cross-layer need", knobsWith([](RunKnobs& k) {
             // Here the product, 18, fits and adding the cross-layer tiles overflows. Run-scoped
             // backends are on so that the cross-layer rule does not refuse first.
             k.expertRunScopedBackends = true;
             k.expertCrossLayerPrefetch = maxInt;
             k.expertPoolSlots = maxInt;
         }),
         "expertPoolSlots=9223372036854775807: a slot need within Int; 3 reader(s) x expertReadAhead 6 + "
         "9223372036854775807 cross-layer tiles + 1 overflows"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(knobOutcome(c.knobs), c.expected);
    }
}

// A run-scoped residency's read-ahead over any model: the pool a layer's routed reads need beside
// the tiles read ahead, never fewer slots than the pool check accepts, and exactly that many where
// the check decides (one slot fewer is refused); a given read-ahead is kept and still checked.
TEST(DeepSeekV4EffectiveKnobs, ARunScopedReadAheadFitsThePoolCheckOverAnyModel) {
    // The expected slots are the larger of two needs: 3 x experts + cross-layer tiles for routed
    // reads, and 3 x read-ahead + cross-layer tiles + 1 for the check. With 8 experts that is 88
    // against 83, so the routed reads decide. With 2 experts it is 70 against 83, so the check
    // does. Read-ahead 2 gives 70 against 71, the closest case.
    struct Case {
        const char* name;
        std::int64_t expertsPerToken;
        std::int64_t crossLayerTiles;
        std::optional<std::int64_t> readAhead;
        std::int64_t slots;
        bool atTheCheck;  // the slots are the fewest the check accepts
    };
    const Case cases[] = {
        {"8 experts a token, the routed reads decide", 8, 64, std::nullopt, 3 * 8 + 64, false},
        {"2 experts a token, the check decides", 2, 64, std::nullopt, 3 * 6 + 64 + 1, true},
        {"2 experts a token, read-ahead 1", 2, 64, 1, 3 * 2 + 64, false},
        {"2 experts a token, read-ahead 2", 2, 64, 2, 3 * 2 + 64 + 1, true},
        {"no tiles read ahead", 2, 0, std::nullopt, 3 * 6 + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunKnobs knobs =
            DeepSeekV4EffectiveKnobs::runScopedReadAhead(c.expertsPerToken, c.crossLayerTiles, c.readAhead);
        EXPECT_EQ(knobs.expertReadAhead, c.readAhead.value_or(DeepSeekV4KnobDefaults::expertReadAhead));
        EXPECT_EQ(knobs.expertRunScopedBackends, true);
        EXPECT_EQ(knobs.expertCrossLayerPrefetch, c.crossLayerTiles);
        EXPECT_EQ(knobs.expertPoolSlots, c.slots);
        EXPECT_EQ(knobOutcome(knobs), "accepted");
        // Taking one slot away must be refused exactly when the check set the size. For 8 experts,
        // 87 slots still pass the needed 83; for 2 experts, 82 do not.
        RunKnobs fewer = knobs;
        fewer.expertPoolSlots = c.slots - 1;
        EXPECT_EQ(knobOutcome(fewer).starts_with("expertPoolSlots="), c.atTheCheck) << knobOutcome(fewer);
    }
    // A read-ahead whose need overflows is still refused by the check, in its words.
    const RunKnobs huge = DeepSeekV4EffectiveKnobs::runScopedReadAhead(2, 64, maxInt / 2);
    EXPECT_TRUE(knobOutcome(huge).starts_with("expertPoolSlots=9223372036854775807: a slot need within Int"))
        << knobOutcome(huge);
}

TEST(DeepSeekV4EffectiveKnobs, ReportAndRunKnobFormsCarryTheNineValues) {
    RunKnobs request;
    request.expertTileAdoption = true;
    request.expertRunScopedBackends = true;
    request.expertCrossLayerPrefetch = 1;
    // One cross-layer tile raises the need to 18 + 1 + 1 = 20, so 24 slots pass. The tile also
    // requires the run-scoped backends set above.
    request.expertPoolSlots = 24;
    request.logitChunkRows = 1;
    // A tenth of this budget is 1'000'000'000, above the cap, so the report below shows 536870912
    // for the cache limit.
    const auto knobs = DeepSeekV4EffectiveKnobs::resolve(request, Scale::stated(10'000'000'000, 8), 10'000'000'000);

    // The report holds text, and tile adoption appears in it as expertTransferMode, "adopt" or
    // "copy", not under its knob name. The other eight entries keep theirs.
    const auto entries = knobs.reportEntries();
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"expertReadAhead", "6"},
                                                           {"queueDepth", "4"},
                                                           {"expertPoolSlots", "24"},
                                                           {"expertProjectionPrefetch", "true"},
                                                           {"expertRunScopedBackends", "true"},
                                                           {"expertCrossLayerPrefetch", "1"},
                                                           {"expertTransferMode", "adopt"},
                                                           {"mlxCacheLimitBytes", "536870912"},
                                                           {"logitChunkRows", "1"}}));
    EXPECT_EQ(DeepSeekV4EffectiveKnobs::resolve({}, Scale::product(), 0).reportEntries().at("expertTransferMode"),
              "copy");

    // Converting back sets all nine knobs, including those the request left unset, so the defaults
    // are carried as explicit values. The names must also be ones the runner supports, or the
    // result could not be used as a request again.
    const RunKnobs effective = knobs.runKnobs();
    EXPECT_EQ(effective.setKnobNames().size(), 9u);
    for (const std::string& name : effective.setKnobNames()) {
        EXPECT_TRUE(DeepSeekV4EffectiveKnobs::supportedKnobs().contains(name)) << name;
    }
    EXPECT_EQ(DeepSeekV4EffectiveKnobs::supportedKnobs().size(), 9u);
    EXPECT_EQ(effective.expertTileAdoption, true);
    EXPECT_EQ(effective.expertPoolSlots, 24);
}

}  // namespace
}  // namespace corvane
