/*
 * Checks the arithmetic that decides how many new tokens a memory budget allows, in both
 * directions. Fixed policies for desktop and limited devices supply reserves and ceilings, and
 * small made-up generation states keep the sums easy to follow. Table cases pin exact results and
 * refusal sentences at the edges. A randomised test then confirms that the token count found for a
 * budget fits by the working-reserve calculation and that one token more does not.
 */
#include "kimi-k3/admission/K3ProductMemoryBudget.hpp"

#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {
namespace {

namespace Budget = K3ProductMemoryBudget;
using Policy = Budget::Policy;

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t cores = 8;

// A small state whose figures make budgets easy to state: 1,000,000 fixed bytes, 1,000 per position.
K3GenerationStateMemory state(std::optional<std::int64_t> maximumPositions = std::nullopt) {
    return {1'000'000, 1'000, maximumPositions};
}

// The configuration sentence a refusal carries, or "accepted: <value>".
template <typename F>
std::string budgetOutcome(F&& compute) {
    try {
        return "accepted: " + std::to_string(compute());
    } catch (const TinyK3Error& error) {
        // get_if gives null when the error is of another kind, and the text then says so instead
        // of passing for a configuration sentence.
        const auto* sentence = std::get_if<TinyK3Error::Configuration>(&error.errorCase());
        return sentence ? sentence->detail : std::string("another TinyK3Error: ") + error.what();
    }
}

TEST(K3ProductMemoryBudget, BuiltInPoliciesHoldTheirFigures) {
    const Policy desktop = Policy::macOS(cores);
    EXPECT_EQ(desktop.minimumBudgetBytes, 8'000'000'000u);
    EXPECT_EQ(desktop.runtimeAndAllocatorReserveBytes, 2'100'000'000u);
    EXPECT_EQ(desktop.runtimeReserveCoversNewTokens, std::nullopt);
    EXPECT_EQ(desktop.longerReplyReserveBytes, 2'100'000'000u);
    EXPECT_EQ(desktop.maximumNewTokens, 1'048'576);
    EXPECT_EQ(desktop.defaultNewTokens, 64);
    EXPECT_FALSE(desktop.isExperimental);
    EXPECT_EQ(desktop.codingStaging, (CodedStagingBudget{4, 3, 4}));

    const Policy limited = Policy::iOS(cores);
    EXPECT_EQ(limited.minimumBudgetBytes, 5'800'000'000u);
    EXPECT_EQ(limited.runtimeAndAllocatorReserveBytes, 500'000'000u);
    EXPECT_EQ(limited.runtimeReserveCoversNewTokens, 2);
    // A reply longer than the two tokens the small reserve covers falls back to the desktop's
    // reserve.
    EXPECT_EQ(limited.longerReplyReserveBytes, desktop.runtimeAndAllocatorReserveBytes);
    EXPECT_EQ(limited.maximumNewTokens, 1'048'576);
    EXPECT_EQ(limited.defaultNewTokens, 2);
    EXPECT_TRUE(limited.isExperimental);
    EXPECT_EQ(limited.codingStaging, (CodedStagingBudget{2, 2, 4}));

    // One decode worker below two performance cores, half of them from two on.
    EXPECT_EQ(Policy::macOS(1).codingStaging.decodeWorkers, 1);
    EXPECT_EQ(Policy::macOS(3).codingStaging.decodeWorkers, 1);
    EXPECT_EQ(Policy::iOS(6).codingStaging.decodeWorkers, 3);
}

TEST(K3ProductMemoryBudget, CodingStagingBytesUseTheLinkedDecoderContext) {
    // Taken from the decoder instead of written as a literal, because the size of a worker's
    // context depends on the linked library.
    const std::uint64_t worker = CodedStagingBudget::decodeWorkerBytes();
    // For the desktop 4 * 4,194,304 + 3 * 344,064 = 17,809,408 bytes, plus four worker contexts,
    // four being half of the eight cores.
    EXPECT_EQ(Policy::macOS(cores).codingStagingBytes(), 4u * 4'194'304 + 3u * 344'064 + 4u * worker);
    EXPECT_EQ(Policy::iOS(cores).codingStagingBytes(), 2u * 4'194'304 + 2u * 344'064 + 4u * worker);
    // The sum is 2,581,886,208, more than a signed 32-bit integer can hold, so the u suffix is
    // needed for the addition to be right.
    EXPECT_EQ(Policy::macOS(cores).floorWorkingReserveBytes(false), 2'100'000'000u + 481'886'208);
    EXPECT_EQ(Policy::macOS(cores).floorWorkingReserveBytes(true),
              2'100'000'000u + 481'886'208 + Policy::macOS(cores).codingStagingBytes());
    EXPECT_EQ(Policy::iOS(cores).floorWorkingReserveBytes(false), 500'000'000u + 481'886'208);
}

TEST(K3ProductMemoryBudget, TheDeviceCeilingChoosesThePolicy) {
    // No ceiling selects the desktop policy, and a stated ceiling of 6 GB selects the limited one.
    EXPECT_EQ(Budget::currentPolicy(std::nullopt, cores), Policy::macOS(cores));
    EXPECT_EQ(Budget::currentPolicy(6'000'000'000u, cores), Policy::iOS(cores));
    EXPECT_EQ(Budget::policy(true), Policy::macOS());
    EXPECT_EQ(Budget::policy(false), Policy::iOS());
    // This machine states no process limit: the desktop policy and its figures.
    EXPECT_EQ(Budget::currentPolicy(), Policy::macOS());
    EXPECT_EQ(Budget::minimumBudgetBytes(), 8'000'000'000u);
    EXPECT_EQ(Budget::maximumNewTokens(), 1'048'576);
    EXPECT_EQ(Budget::defaultNewTokens(), 64);
    EXPECT_EQ(Budget::currentPolicy().runtimeAndAllocatorReserveBytes, 2'100'000'000u);
    EXPECT_FALSE(Budget::currentPolicy().isExperimental);
    EXPECT_EQ(Budget::currentPolicy().floorWorkingReserveBytes(false), 2'581'886'208u);
}

// The change lies between two and three tokens on the limited policy. The desktop policy has no
// coverage limit, so even its longest reply keeps the same reserve.
TEST(K3ProductMemoryBudget, ReserveForAReplyLengthFollowsTheCoverage) {
    EXPECT_EQ(Policy::macOS(cores).reserveBytes(1'048'576), 2'100'000'000u);
    EXPECT_EQ(Policy::iOS(cores).reserveBytes(1), 500'000'000u);
    EXPECT_EQ(Policy::iOS(cores).reserveBytes(2), 500'000'000u);
    EXPECT_EQ(Policy::iOS(cores).reserveBytes(3), 2'100'000'000u);
}

TEST(K3ProductMemoryBudget, PolicyInvariantsAreProgrammingErrors) {
    const CodedStagingBudget staging{1, 1, 1};
    // The refusals in order: a minimum budget of zero, a token ceiling of zero, a reserve covering
    // zero tokens, a default of 5 above the ceiling of 4, a default of zero, a longer reserve of 9
    // below the normal 10, and a reserve so large that nothing can be added to it.
    EXPECT_THROW(Policy::make(0, 1, std::nullopt, std::nullopt, 1, std::nullopt, false, staging), std::logic_error);
    EXPECT_THROW(Policy::make(1, 1, std::nullopt, std::nullopt, 0, std::nullopt, false, staging), std::logic_error);
    EXPECT_THROW(Policy::make(1, 1, 0, std::nullopt, 4, std::nullopt, false, staging), std::logic_error);
    EXPECT_THROW(Policy::make(1, 1, std::nullopt, std::nullopt, 4, 5, false, staging), std::logic_error);
    EXPECT_THROW(Policy::make(1, 1, std::nullopt, std::nullopt, 4, 0, false, staging), std::logic_error);
    EXPECT_THROW(Policy::make(1, 10, std::nullopt, 9, 4, std::nullopt, false, staging), std::logic_error);
    EXPECT_THROW(Policy::make(1, maxU64, std::nullopt, std::nullopt, 4, std::nullopt, false, staging),
                 std::logic_error);
    // With the optional values left out, the default token count takes the ceiling of 4 and the
    // longer reserve equals the normal reserve of 10.
    const Policy defaults = Policy::make(1, 10, std::nullopt, std::nullopt, 4, std::nullopt, false, staging);
    EXPECT_EQ(defaults.defaultNewTokens, 4);
    EXPECT_EQ(defaults.longerReplyReserveBytes, 10u);
}

// Holds the calculation as a function, so it runs inside its test and not while the table is being
// built.
struct BudgetCase {
    std::string name;
    std::function<std::string()> compute;
    std::string expected;
};

// Lets GoogleTest print the case's name when it fails.
std::ostream& operator<<(std::ostream& out, const BudgetCase& c) { return out << c.name; }

class BudgetEdges : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(BudgetEdges, GiveTheirResult) { EXPECT_EQ(GetParam().compute(), GetParam().expected); }

// Fixed bytes of an uncoded affordable-tokens call: floor + reserve + kdaBytes.
constexpr std::uint64_t floorBytes = 10'000'000'000;
// Comes to 12,101,000,000 bytes. Anything a budget holds above this is available for cached
// positions.
constexpr std::uint64_t desktopFixed = floorBytes + 2'100'000'000 + 1'000'000;
// Comes to 10,501,000,000 bytes, which is 1.6 GB less than with the longer reserve. A budget
// between the two can pay for at most two tokens, however many positions would fit: 1,000
// positions above this figure still give 2.
constexpr std::uint64_t limitedSmallFixed = floorBytes + 500'000'000 + 1'000'000;
constexpr std::uint64_t limitedLongerFixed = floorBytes + 2'100'000'000 + 1'000'000;

// The bytes above the fixed part, divided by 1,000, give the positions, and positions - prompt + 1
// gives the tokens. With 128 positions and a prompt of 10 the result is 119; with 500 positions a
// prompt of 500 gets 1 and a prompt of 501 gets 0. Fewer than 128 positions give 0: 127,999 spare
// bytes hold 127.
std::string afford(std::uint64_t budget, std::int64_t prompt, const K3GenerationStateMemory& generation,
                   const Policy& policy, bool coded = false) {
    return budgetOutcome(
        [&] { return Budget::affordableNewTokens(budget, prompt, generation, floorBytes, policy, coded); });
}

// The default state is a temporary that lives until the call ends, which is long enough because
// the calculation runs before this function returns.
std::string reserve(std::int64_t prompt, std::int64_t tokens, const Policy& policy, bool coded = false,
                    const K3GenerationStateMemory& generation = state()) {
    return budgetOutcome([&] { return Budget::workingReserve(generation, prompt, tokens, policy, coded); });
}

// Built on first use and kept until the process ends, so table cases can hold the reference
// without depending on the order in which globals are initialised.
const Policy& desktop() {
    static const Policy policy = Policy::macOS(cores);
    return policy;
}
const Policy& limited() {
    static const Policy policy = Policy::iOS(cores);
    return policy;
}

// The first two cases show the rule for positions, prompt + new - 1 but at least 128. A prompt of
// 10 with 64 new tokens needs 73 and is raised to 128, while 1,000 new tokens need 1,009.
INSTANTIATE_TEST_SUITE_P(
    K3ProductMemoryBudget, BudgetEdges,
    ::testing::Values(
        BudgetCase{"TenPromptTokensAndSixtyFourNewProjectThe128Floor",
                   [] { return budgetOutcome([] { return Budget::cachedPositionCount(10, 64); }); }, "accepted: 128"},
        BudgetCase{"TenPromptTokensAndAThousandNewProject1009",
                   [] { return budgetOutcome([] { return Budget::cachedPositionCount(10, 1'000); }); },
                   "accepted: 1009"},
        BudgetCase{"ProjectionOverflowIsRefused",
                   [] {
                       // The sum would be one above the largest 64-bit signed value. Two is the
                       // smallest token count that overflows with this prompt, since one new token
                       // adds no position.
                       return budgetOutcome(
                           [] { return Budget::cachedPositionCount(std::numeric_limits<std::int64_t>::max(), 2); });
                   },
                   "the projected cached position count overflows Int"},
        BudgetCase{"NoNewTokensAreRefused",
                   [] { return budgetOutcome([] { return Budget::cachedPositionCount(5, 0); }); },
                   "maximumNewTokens is not positive"},
        BudgetCase{"DesktopWorkingReserveIsReservePlusStateAt128", [] { return reserve(10, 64, desktop()); },
                   "accepted: " + std::to_string(2'100'000'000u + 1'000'000 + 128u * 1'000)},
        BudgetCase{"CodedWorkingReserveAddsTheStaging", [] { return reserve(10, 64, desktop(), true); },
                   "accepted: " + std::to_string(2'100'000'000u + 1'000'000 + 128u * 1'000 +
                                                 Policy::macOS(cores).codingStagingBytes())},
        BudgetCase{"LimitedReserveCoversTwoTokens", [] { return reserve(10, 2, limited()); },
                   "accepted: " + std::to_string(500'000'000u + 1'000'000 + 128u * 1'000)},
        BudgetCase{"LimitedThreeTokensTakeTheLongerReserve", [] { return reserve(10, 3, limited()); },
                   "accepted: " + std::to_string(2'100'000'000u + 1'000'000 + 128u * 1'000)},
        BudgetCase{"WorkingReserveOverflowIsRefused",
                   [] {
                       // The state itself still fits: 128,000 bytes for positions leave it 72,000
                       // below the limit. The overflow comes when the runtime reserve is added,
                       // hence the sentence about the working reserve.
                       return reserve(10, 64, desktop(), false, {maxU64 - 200'000, 1'000, std::nullopt});
                   },
                   "the product working reserve exceeds UInt64.max"},
        BudgetCase{"GenerationStateOverflowKeepsItsOwnSentence",
                   [] {
                       // Here the 128,000 bytes for positions already pass the limit, so the
                       // state's own refusal must come through unchanged.
                       return reserve(10, 64, desktop(), false, {maxU64 - 100, 1'000, std::nullopt});
                   },
                   "K3 generation state exceeds UInt64.max"},
        BudgetCase{"AnEmptyPromptIsRefusedByTheWorkingReserve", [] { return reserve(0, 64, desktop()); },
                   "a product prompt has no token ids"},
        BudgetCase{"AnEmptyPromptIsRefusedByTheAffordableTokens",
                   [] { return afford(desktopFixed * 2, 0, state(), desktop()); }, "a product prompt has no token ids"},
        BudgetCase{"AStateWithoutCacheBytesIsRefused",
                   [] {
                       // Without a size per position the spare bytes cannot be turned into a
                       // number of positions, so this is refused and not answered with a count.
                       return afford(desktopFixed * 2, 10, {1'000'000, 0, std::nullopt}, desktop());
                   },
                   "the MLA cache has no bytes per position"},
        BudgetCase{"AFixedFloorOverflowIsRefused",
                   [] {
                       // The floor is 1,000 below the limit, so adding the reserve overflows. This
                       // must be an error and not the 0 that a budget too small for the floor
                       // would give.
                       return budgetOutcome([] {
                           return Budget::affordableNewTokens(maxU64, 10, state(), maxU64 - 1'000, desktop(), false);
                       });
                   },
                   "the K3 fixed floor exceeds UInt64.max"},
        BudgetCase{"ABudgetEqualToTheFixedBytesAffordsNothing",
                   [] { return afford(desktopFixed, 10, state(), desktop()); }, "accepted: 0"},
        BudgetCase{"ABudgetBelowTheFixedBytesAffordsNothing",
                   [] { return afford(desktopFixed - 1, 10, state(), desktop()); }, "accepted: 0"},
        BudgetCase{"FewerThan128PositionsAffordNothing",
                   [] { return afford(desktopFixed + 127 * 1'000 + 999, 10, state(), desktop()); }, "accepted: 0"},
        BudgetCase{"Exactly128PositionsAffordTheRestOfThem",
                   [] { return afford(desktopFixed + 128 * 1'000, 10, state(), desktop()); }, "accepted: 119"},
        BudgetCase{"APromptThatFillsTheCacheAffordsOne",
                   [] { return afford(desktopFixed + 500 * 1'000, 500, state(), desktop()); }, "accepted: 1"},
        BudgetCase{"APromptLongerThanTheCacheAffordsNothing",
                   [] { return afford(desktopFixed + 500 * 1'000, 501, state(), desktop()); }, "accepted: 0"},
        BudgetCase{"APromptLongerThanThePositionLimitAffordsNothing",
                   [] { return afford(desktopFixed * 2, 4'097, state(4'096), desktop()); }, "accepted: 0"},
        BudgetCase{"APromptOfExactlyThePositionLimitAffordsOne",
                   [] { return afford(desktopFixed * 2, 4'096, state(4'096), desktop()); }, "accepted: 1"},
        BudgetCase{"TheTokenCeilingCapsAHugeBudget", [] { return afford(maxU64, 10, state(), desktop()); },
                   "accepted: 1048576"},
        BudgetCase{"LimitedTwoTokensFitOnlyWithTheSmallReserve",
                   [] { return afford(limitedSmallFixed + 1'000 * 1'000, 10, state(), limited()); }, "accepted: 2"},
        BudgetCase{"LimitedLongerReserveAffordsFiveThousand",
                   [] { return afford(limitedLongerFixed + 5'009 * 1'000, 10, state(), limited()); }, "accepted: 5000"},
        BudgetCase{"LimitedThreeTokensFitWithTheLongerReserve",
                   [] { return afford(limitedLongerFixed + 128 * 1'000, 126, state(), limited()); }, "accepted: 3"},
        BudgetCase{"CodedStagingComesOffTheBudget",
                   [] {
                       // The budget is raised by exactly the staging bytes, so 128 positions
                       // remain and the answer matches the uncoded case with the same prompt.
                       return afford(desktopFixed + 128 * 1'000 + Policy::macOS(cores).codingStagingBytes(), 10,
                                     state(), desktop(), true);
                   },
                   "accepted: 119"}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

// Whether a reply of n new tokens fits: floor + working reserve within the budget.
bool fits(std::uint64_t budget, std::int64_t prompt, std::int64_t tokens, const K3GenerationStateMemory& generation,
          std::uint64_t floor, const Policy& policy, bool coded) {
    try {
        const auto total = checkedAdd(Budget::workingReserve(generation, prompt, tokens, policy, coded), floor);
        // checkedAdd gives no value when the sum overflows, and that too counts as not fitting.
        return total && *total <= budget;
    } catch (const TinyK3Error&) {
        return false;  // a reserve beyond 64 bits fits no budget
    }
}

// For random budgets, prompts, states and floors on both policies, the affordable reply fits and
// one token more does not, unless the reply reached the token ceiling or the position limit.
TEST(K3ProductMemoryBudget, AffordableNewTokensInvertsTheWorkingReserve) {
    // The fixed seed repeats the same draws on each run with one standard library. Another library
    // may map them to ranges differently, because the standard leaves the distribution's algorithm
    // open.
    std::mt19937_64 random(20260101);
    const auto between = [&](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    // The third policy, with a single core, has one decode worker and so other staging bytes than
    // the second.
    for (const Policy& policy : {Policy::macOS(cores), Policy::iOS(cores), Policy::iOS(1)}) {
        // The draws reach every kind of answer: nothing, a reply within the small reserve's
        // coverage, a longer one, and one stopped by the position limit.
        std::set<std::string> reached;
        for (int round = 0; round < 4'000; ++round) {
            const bool coded = between(0, 1) == 1;
            const auto prompt = static_cast<std::int64_t>(between(0, 3) == 0 ? between(1, 200) : between(1, 5'000));
            K3GenerationStateMemory generation{between(0, 400'000'000), between(1, 300'000), std::nullopt};
            // The limit may be smaller than the prompt, in which case no reply is possible at all.
            if (between(0, 3) == 0) generation.maximumPositionCount = static_cast<std::int64_t>(between(1, 6'000));
            const std::uint64_t floor = between(0, 20'000'000'000);
            // Room for a few thousand positions, or for about as many as the prompt needs.
            const std::uint64_t needed = std::max<std::uint64_t>(static_cast<std::uint64_t>(prompt), 128);
            const std::uint64_t positions = between(0, 1) == 0 ? between(0, 7'000) : needed - 1 + between(0, 3);
            // Budgets around the reserve boundary: the fixed bytes of either reserve plus a few
            // thousand positions, give or take part of one position.
            const std::uint64_t reserveBytes =
                between(0, 1) == 0 ? policy.runtimeAndAllocatorReserveBytes : policy.longerReplyReserveBytes;
            // The largest draws add up to some tens of billions of bytes, far below the 64-bit
            // limit, so these plain additions cannot wrap.
            const std::uint64_t base = floor + reserveBytes + generation.kdaBytes +
                                       (coded ? policy.codingStagingBytes() : 0) +
                                       positions * generation.mlaBytesPerCachedPosition;
            // Either adds up to one whole position, which reaches the next token when the full
            // amount is drawn, or takes off up to a quarter. The subtraction cannot go below zero,
            // as it never exceeds the base.
            const std::uint64_t budget = between(0, 1) == 0 ? base + between(0, generation.mlaBytesPerCachedPosition)
                                                            : base - between(0, base / 4);
            const std::int64_t n = Budget::affordableNewTokens(budget, prompt, generation, floor, policy, coded);
            // Prints the drawn inputs with a failing assertion, so the round can be repeated by
            // hand. A limit of -1 stands for none.
            SCOPED_TRACE("budget " + std::to_string(budget) + ", prompt " + std::to_string(prompt) + ", floor " +
                         std::to_string(floor) + ", coded " + std::to_string(coded) + ", kda " +
                         std::to_string(generation.kdaBytes) + ", per position " +
                         std::to_string(generation.mlaBytesPerCachedPosition) + ", limit " +
                         std::to_string(generation.maximumPositionCount.value_or(-1)) + ": " + std::to_string(n));
            std::int64_t cap = policy.maximumNewTokens;
            if (generation.maximumPositionCount) {
                // Mirrors the rule for positions: with a limit of 4,096 a prompt of 4,096 leaves
                // 4,096 - 4,096 + 1 = 1 token, and a longer prompt would go negative and is held
                // at 0.
                cap = std::min(cap, std::max<std::int64_t>(0, *generation.maximumPositionCount - prompt + 1));
            }
            ASSERT_GE(n, 0);
            ASSERT_LE(n, cap);
            if (n > 0) {
                ASSERT_TRUE(fits(budget, prompt, n, generation, floor, policy, coded));
            }
            // At the cap one token more is refused for a reason other than memory, so the budget
            // may well have room and this half is skipped. With n at 0 it shows that not even a
            // single token fits.
            if (n < cap) {
                ASSERT_FALSE(fits(budget, prompt, n + 1, generation, floor, policy, coded));
            }
            // The order of the tests matters: a reply of two tokens that is also at its cap counts
            // as "short", so "capped" stands for longer replies that were stopped by a limit.
            reached.insert(n == 0 ? "none" : n <= 2 ? "short" : n == cap ? "capped" : "long");
        }
        // Guards against a test that passes for lack of variety: for each policy the draws must
        // have produced the four kinds of answer at least once.
        EXPECT_EQ(reached, (std::set<std::string>{"capped", "long", "none", "short"}));
    }
}

}  // namespace
}  // namespace corvane
