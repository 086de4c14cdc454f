// The decode profile over a clock the test sets: marks and carves, token lengths, reuse windows,
// forced evaluation, the summary and its JSON form.
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/profile/Qwen4DecodeProfile.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {
namespace {

using Phase = Qwen4DecodeProfile::Phase;
// The clock counts nanoseconds, so tests write 8 * ms for 8,000,000 of them.
constexpr std::uint64_t ms = 1'000'000;

// A profile whose clock reads `now`.
struct Clocked {
    // Shared with the clock function, which holds its own copy of the pointer, so advance is seen
    // by the profile. Declared before `profile` because members are initialized in order and the
    // profile's initializer reads it.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000 * ms);
    Qwen4DecodeProfile profile;
    explicit Clocked(Qwen4ProfileMode mode = Qwen4ProfileMode::timed) : profile(mode, [now = now] { return *now; }) {}
    void advance(std::uint64_t nanoseconds) { *now += nanoseconds; }
    // Reads the running total of the phase over all tokens so far, not the last token's part.
    std::uint64_t phase(Phase p) const { return profile.nanoseconds()[static_cast<std::size_t>(p)]; }
};

TEST(Qwen4DecodeProfile, OffIsNoProfile) {
    EXPECT_THROW((void)Qwen4DecodeProfile(Qwen4ProfileMode::off), std::invalid_argument);
}

TEST(Qwen4DecodeProfile, EmptySummaryDividesByOne) {
    const Clocked c;
    const auto s = c.profile.summary();
    EXPECT_EQ(s.tokens, 0);
    EXPECT_EQ(s.meanTokenSeconds, 0);
    // Every phase has a key even when nothing was booked, so readers need no check for missing
    // names.
    ASSERT_EQ(s.phaseSeconds.size(), Qwen4DecodeProfile::phaseCount);
    for (const auto& [name, seconds] : s.phaseSeconds) EXPECT_EQ(seconds, 0) << name;
    EXPECT_EQ(s.routedReuseFromPreviousToken, 0);
    // With no routed experts the shares are 0 / 0, which ratio turns into 0; one share per window
    // is still present.
    EXPECT_EQ(s.routedReuseInWindow, (std::vector<double>{0, 0, 0, 0, 0}));
    EXPECT_EQ(s.routedReuseWindows, (std::vector<std::int64_t>{1, 2, 4, 8, 16}));
}

// `added` is moved out of an 8 ms interval, and `expectedRouter` is what must remain of it for the
// router phase.
struct CarveCase {
    const char* name;
    std::uint64_t added, expectedRouter;
};

class Qwen4DecodeProfileCarve : public ::testing::TestWithParam<CarveCase> {};

TEST_P(Qwen4DecodeProfileCarve, AnAdditionLeavesTheRestOfTheIntervalNeverLessThanZero) {
    Clocked c;
    c.profile.beginToken();
    c.advance(8 * ms);
    // Booked while the interval is still open, which is what makes the next mark leave it out.
    c.profile.add(Phase::expertWait, GetParam().added);
    c.profile.mark(Phase::router);
    EXPECT_EQ(c.phase(Phase::router), GetParam().expectedRouter);
    // The added time is kept whole even when it exceeds the interval: 10 ms stay in expertWait
    // although only 8 ms passed, and only the router's share is cut to 0.
    EXPECT_EQ(c.phase(Phase::expertWait), GetParam().added);
    // The carve is spent: the next interval counts in full.
    c.advance(2 * ms);
    c.profile.mark(Phase::routerHost);
    EXPECT_EQ(c.phase(Phase::routerHost), 2 * ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, Qwen4DecodeProfileCarve,
                         ::testing::Values(CarveCase{"fiveOfEight", 5 * ms, 3 * ms},
                                           CarveCase{"tenOfEight", 10 * ms, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Offers every kind of input before the first token and again after it has closed; only the 1 ms
// marked in between may show up.
TEST(Qwen4DecodeProfile, NothingCountsOutsideAToken) {
    Clocked c;
    c.advance(3 * ms);
    c.profile.mark(Phase::head);
    c.profile.add(Phase::headRead, 4 * ms);
    c.profile.addSyncs(2);
    c.profile.addTileRequests(9);
    c.profile.setRouting(0, {1, 2});
    // Ending without an open token must not record a length, which the last expectation checks by
    // finding a single entry.
    c.profile.endToken();
    // The 3 ms before this call must not leak into the first mark, since opening restarts the
    // interval.
    c.profile.beginToken();
    c.advance(1 * ms);
    c.profile.mark(Phase::head);
    c.profile.endToken();
    c.advance(3 * ms);
    c.profile.mark(Phase::head);
    c.profile.addExpertWait(5 * ms);
    c.profile.addSyncs(1);
    EXPECT_EQ(c.phase(Phase::head), 1 * ms);
    EXPECT_EQ(c.phase(Phase::headRead), 0u);
    EXPECT_EQ(c.phase(Phase::expertWait), 0u);
    EXPECT_EQ(c.profile.syncs(), 0);
    EXPECT_EQ(c.profile.tileRequests(), 0);
    EXPECT_EQ(c.profile.routedTotal(), 0);
    EXPECT_EQ(c.profile.tokenSeconds().size(), 1u);
}

TEST(Qwen4DecodeProfile, ATokenLastsToItsLastMark) {
    Clocked c;
    c.profile.beginToken();
    c.advance(2 * ms);
    c.profile.mark(Phase::embedding);
    c.advance(5 * ms);
    c.profile.mark(Phase::layerLoad);
    // These 2 ms follow the last mark, so the length is 2 + 5 = 7 ms, not 9.
    c.advance(2 * ms);
    c.profile.endToken();
    ASSERT_EQ(c.profile.tokenSeconds().size(), 1u);
    EXPECT_DOUBLE_EQ(c.profile.tokenSeconds()[0], 0.007);
    EXPECT_EQ(c.phase(Phase::embedding), 2 * ms);
    EXPECT_EQ(c.phase(Phase::layerLoad), 5 * ms);
}

TEST(Qwen4DecodeProfile, SummaryAveragesOverClosedTokensOnly) {
    Clocked c;
    // Two lengths that differ, so that the mean of 5 ms equals neither token.
    for (const std::uint64_t length : {4 * ms, 6 * ms}) {
        c.profile.beginToken();
        c.advance(length);
        c.profile.mark(Phase::greedy);
        c.profile.addSyncs(3);
        c.profile.addTileRequests(10);
        c.profile.endToken();
    }
    // Left open on purpose: the token count, the lengths and their mean must stay those of the two
    // closed tokens.
    c.profile.beginToken();  // open: not counted
    c.advance(100 * ms);
    c.profile.mark(Phase::greedy);
    c.profile.addSyncs(50);
    const auto s = c.profile.summary();
    EXPECT_EQ(s.tokens, 2);
    EXPECT_DOUBLE_EQ(s.meanTokenSeconds, 0.005);
    EXPECT_EQ(s.tokenSeconds, (std::vector<double>{0.004, 0.006}));
    // The open token's marks are in the table already; the divisor counts closed tokens.
    EXPECT_DOUBLE_EQ(s.phaseSeconds.at("greedy"), 0.110 / 2);
    // Syncs are summed as they arrive, the open token's included: 3 + 3 + 50 = 56.
    EXPECT_DOUBLE_EQ(s.syncsPerToken, 56.0 / 2);
    EXPECT_DOUBLE_EQ(s.tileRequestsPerToken, 10);
    EXPECT_EQ(s.phaseSeconds.at("stateFinish"), 0);
}

using Routings = std::vector<std::vector<std::int64_t>>;  // one layer (0), one list per token

// Plays a list of routings through a profile whose clock stands still at 0, so only the routing
// counts carry meaning.
Qwen4DecodeProfile routed(const Routings& tokens) {
    Qwen4DecodeProfile profile(Qwen4ProfileMode::timed, [] { return std::uint64_t{0}; });
    for (const auto& experts : tokens) {
        profile.beginToken();
        // The braces build a set from the iterator range, so an id listed twice for a token would
        // count once.
        profile.setRouting(0, {experts.begin(), experts.end()});
        profile.endToken();
    }
    return profile;
}

TEST(Qwen4DecodeProfile, ReuseAgainstThePreviousToken) {
    const auto p = routed({{1, 2, 3}, {2, 3, 4}});
    EXPECT_EQ(p.routedTotal(), 6);
    // The first token has nothing to match and adds only 3 to the total; the second shares 2 and 3
    // with it.
    EXPECT_EQ(p.routedReuse(), 2);
    const auto s = p.summary();
    EXPECT_DOUBLE_EQ(s.routedReuseFromPreviousToken, 1.0 / 3);
    // Only one earlier token exists, so every window is clipped to it and gives the same 2 of 6.
    for (const double share : s.routedReuseInWindow) EXPECT_DOUBLE_EQ(share, 1.0 / 3);
}

TEST(Qwen4DecodeProfile, WindowsReachBackTheirWidth) {
    const auto p = routed({{1}, {2}, {1}});
    // Token 3: window 1 sees {2}, window 2 sees {2} and {1}.
    EXPECT_EQ(p.reuseInWindow(), (std::array<std::int64_t, 5>{0, 1, 1, 1, 1}));
    // Expert 1 returns after a token's gap, which the previous-token count does not see: token 3
    // is compared with {2} alone.
    EXPECT_EQ(p.routedReuse(), 0);
}

TEST(Qwen4DecodeProfile, HistoryKeepsSixteenTokens) {
    // Token t routes expert t; token 20 routes 3 and 4, which tokens 3 and 4 routed.
    Routings tokens;
    // Each of the first 20 tokens routes an id of its own, so a match tells exactly which earlier
    // token a window reached.
    for (std::int64_t t = 0; t < 20; ++t) tokens.push_back({t});
    tokens.push_back({3, 4});
    const auto p = routed(tokens);
    // 21 tokens were closed and 5 dropped, so tokens 5 to 20 remain. Token 4 was still there when
    // token 20 was compared, since the trim follows the comparison.
    EXPECT_EQ(p.history().size(), 16u);
    EXPECT_EQ(p.history().front().at(0), (std::set<std::int64_t>{5}));
    // Token 20's window of 16 reaches tokens 4..19: expert 4 only.
    EXPECT_EQ(p.reuseInWindow()[4], 1);
    // The window of 8 reaches back to token 12 only, so neither 3 nor 4 is found.
    EXPECT_EQ(p.reuseInWindow()[3], 0);
}

TEST(Qwen4DecodeProfile, ALayerThePreviousTokenDidNotRouteCountsOnlyInTheTotal) {
    Qwen4DecodeProfile p(Qwen4ProfileMode::timed, [] { return std::uint64_t{0}; });
    p.beginToken();
    p.setRouting(0, {1, 2});
    p.endToken();
    p.beginToken();
    p.setRouting(0, {1});
    // Layer 1 reuses the ids 1 and 2 that layer 0 had in the token before; a lookup that ignored
    // the layer would count them.
    p.setRouting(1, {1, 2, 3});
    p.endToken();
    // 2 from the first token, then 1 and 3 from the second; the only reuse is expert 1 in layer 0.
    EXPECT_EQ(p.routedTotal(), 6);
    EXPECT_EQ(p.routedReuse(), 1);
}

TEST(Qwen4DecodeProfile, ForcedMarksEvaluateTheirArraysTimedOnesDoNot) {
    for (const auto mode : {Qwen4ProfileMode::timed, Qwen4ProfileMode::forced}) {
        Clocked c(mode);
        // Operations on tensors are lazy, so the result is not available until something evaluates
        // it. That makes is_available a witness of whether a mark did.
        const auto a = tensor::add(tensor::array(1.0f), tensor::array(2.0f));
        const auto b = tensor::multiply(tensor::array(3.0f), tensor::array(2.0f));
        bool called = false;
        c.profile.mark(Phase::head, a);  // no token: nothing happens
        EXPECT_FALSE(a.is_available());
        c.profile.beginToken();
        c.profile.mark(Phase::head, a, b);
        // Sets a flag when called, since an empty list would leave no other trace of the call.
        c.profile.mark(Phase::greedy, [&] {
            called = true;
            return std::vector<tensor::array>{};
        });
        c.profile.mark(Phase::embedding, std::vector<tensor::array>{});
        const bool forced = mode == Qwen4ProfileMode::forced;
        EXPECT_EQ(a.is_available(), forced);
        EXPECT_EQ(b.is_available(), forced);
        EXPECT_EQ(called, forced);
        // Empty lists evaluate nothing and are not counted.
        EXPECT_EQ(c.profile.forcedSyncs(), forced ? 1 : 0);
    }
}

TEST(Qwen4DecodeProfile, TheExpertStoreReportsThroughItsSink) {
    Clocked c;
    // The calls go through the base class, as a holder of the interface would make them, so the
    // test fails if an override stops reaching the profile.
    Qwen4ExpertStackProfile& sink = c.profile;
    c.profile.beginToken();
    c.advance(10 * ms);
    sink.addTileRequests(6);
    sink.addExpertWait(3 * ms);
    c.profile.mark(Phase::expertProducts);
    EXPECT_EQ(c.profile.tileRequests(), 6);
    EXPECT_EQ(c.phase(Phase::expertWait), 3 * ms);
    // The 3 ms wait is carved out of the 10 ms interval it lies in.
    EXPECT_EQ(c.phase(Phase::expertProducts), 7 * ms);
}

// The pipeline's growth over the profiled tokens, per token: expert and dense (and other) reads
// apart.
TEST(Qwen4DecodeProfile, SummaryWithThePipelinesReadsPerToken) {
    Clocked c;
    // Tokens without marks still count as closed, which is all the divisor of 2 needs.
    for (int t = 0; t < 2; ++t) {
        c.profile.beginToken();
        c.profile.endToken();
    }
    EXPECT_FALSE(c.profile.summary().reads.has_value());
    ReadPipelineCounters stretch;
    stretch.kind(ReadKind::expert).requests = 6;
    stretch.kind(ReadKind::expert).bytesLanded = 6000;
    stretch.kind(ReadKind::expert).waitSeconds = 0.4;
    stretch.kind(ReadKind::dense).requests = 2;
    stretch.kind(ReadKind::dense).bytesLanded = 200;
    stretch.kind(ReadKind::other).bytesLanded = 100;
    stretch.kind(ReadKind::other).waitSeconds = 0.2;
    stretch.busySeconds = 1.0;
    stretch.overlapSeconds = 0.5;
    stretch.waitSeconds = 0.6;
    stretch.peakInFlight = 3;
    stretch.queueDepth = 4;
    const auto s = c.profile.summary(stretch);
    ASSERT_TRUE(s.reads.has_value());
    // Each sum is halved: 6 + 2 requests give 4, 6000 expert bytes 3000, 200 + 100 other bytes
    // 150, and waits of 0.4 and 0.2 s give 0.2 and 0.1. Peak 3 and depth 4 pass through unchanged.
    EXPECT_EQ(*s.reads, (Qwen4DecodeProfile::Reads{4, 3000, 150, 0.5, 0.25, 0.3, 0.2, 0.1, 3, 4}));
}

TEST(Qwen4DecodeProfile, SummaryJSONRoundTripsAndLeavesOutAbsentReads) {
    Clocked c(Qwen4ProfileMode::forced);
    c.profile.beginToken();
    c.advance(3 * ms);
    c.profile.mark(Phase::router);
    // A layer other than 0 with one expert, so the reuse fields are written from a profile that
    // did route something.
    c.profile.setRouting(2, {7});
    c.profile.endToken();
    auto s = c.profile.summary();
    nlohmann::json json = s;
    EXPECT_EQ(json.at("mode"), "forced");
    EXPECT_FALSE(json.contains("reads"));
    EXPECT_EQ(json.at("phaseSeconds").size(), 23u);
    EXPECT_EQ(json.get<Qwen4DecodeProfile::Summary>(), s);

    // Starts from default values so that the round trip also covers a present but mostly zero
    // record.
    s.reads = Qwen4DecodeProfile::Reads{};
    s.reads->requests = 3;
    json = s;
    EXPECT_EQ(json.at("reads").at("requests"), 3.0);
    EXPECT_EQ(json.get<Qwen4DecodeProfile::Summary>(), s);
    EXPECT_EQ(nlohmann::json(Qwen4ProfileMode::timed), "timed");

    // Unlike reads, this key is required, so removing it must fail rather than give an empty list.
    json.erase("routedReuseWindows");
    EXPECT_THROW(json.get<Qwen4DecodeProfile::Summary>(), StrictReadError);
    json = s;
    // A number by JSON's rules but far beyond std::int64_t, so decoding has to refuse it instead
    // of converting it. The key sits in the nested record, which shows that strictness reaches
    // there too.
    json["reads"]["peakInFlight"] = 1e300;
    EXPECT_THROW(json.get<Qwen4DecodeProfile::Summary>(), StrictReadError);
}

TEST(Qwen4ProfileMode, RawValuesAndRefusals) {
    EXPECT_EQ(nlohmann::json("off").get<Qwen4ProfileMode>(), Qwen4ProfileMode::off);
    EXPECT_EQ(nlohmann::json("forced").get<Qwen4ProfileMode>(), Qwen4ProfileMode::forced);
    // A plain EXPECT_THROW would not see the message, which has to quote the rejected text. The
    // capital T shows that names match by exact case.
    try {
        (void)nlohmann::json("Timed").get<Qwen4ProfileMode>();
        // Reached only when decoding did not throw; without it an accepted value would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
    } catch (const Qwen4Error& error) {
        EXPECT_STREQ(
            error.what(),
            "invalid Qwen4 configuration: profile mode \"Timed\" is not one of \"off\", \"timed\", \"forced\"");
    }
    // A number takes the other refusal, the type check before the name lookup, and must raise the
    // same error type.
    EXPECT_THROW((void)nlohmann::json(1).get<Qwen4ProfileMode>(), Qwen4Error);
}

}  // namespace
}  // namespace corvane
