/*
 * Checks the text shown for a run: the per-layer detail, the closing headline and the summary
 * lines. Each test fills a facts struct by hand and compares the resulting strings, so no model is
 * run. Byte amounts are mostly formatted through formatByteCount, which keeps those expectations
 * independent of its exact style.
 */
#include "kimi-k3/runner/K3RunText.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {

// The layer index counts from zero but is shown from one, so index 0 of 93 reads "1/93".
TEST(K3RunText, LayerDetail) { EXPECT_EQ(k3LayerDetail(0, 93, 1.234), "layer 1/93 \u2014 1.23 s"); }

// The facts are listed by position: cancelled, token ids, requested tokens, seconds, peak bytes,
// budget bytes.
struct HeadlineCase {
    std::string name;
    K3HeadlineFacts facts;
    std::string expected;
};

void PrintTo(const HeadlineCase& c, std::ostream* out) { *out << c.name; }

class K3Headline : public ::testing::TestWithParam<HeadlineCase> {};

TEST_P(K3Headline, ReadsAsTheRunEnded) { EXPECT_EQ(k3Headline(GetParam().facts), GetParam().expected); }

// Must stay above the table that uses it, since globals in one source file are initialized in
// order of definition.
const std::string peak = formatByteCount(1000);

// A peak equal to the budget is within it; 1000 against 999 is over. 1.25 s lies exactly between
// two tenths and is shown as 1.2.
INSTANTIATE_TEST_SUITE_P(
    Cases, K3Headline,
    ::testing::Values(
        HeadlineCase{"OneToken", {false, {163585}, 1, 2.0, 1000, 1000}, "token 163585 in 2.0 s, peak " + peak},
        HeadlineCase{"Tokens", {false, {5, 9}, 4, 1.25, 1000, 5000}, "tokens 5, 9 in 1.2 s, peak " + peak},
        HeadlineCase{"NoToken", {false, {}, 4, 1.0, 10, 5000}, "no token"},
        HeadlineCase{
            "Cancelled", {true, {1, 2, 3}, 16, 2.0, 1000, 1000}, "cancelled after 3 of 16 tokens, 2.0 s, peak " + peak},
        HeadlineCase{
            "CancelledOfOne", {true, {}, 1, 0.0, 1000, 1000}, "cancelled after 0 of 1 token, 0.0 s, peak " + peak},
        HeadlineCase{
            "OverBudget", {false, {7}, 1, 1.0, 1000, 999}, "token 7 in 1.0 s, peak " + peak + ", OVER BUDGET"}),
    [](const auto& info) { return info.param.name; });

TEST(K3RunText, LinesOfARawRunWithAndWithoutDigest) {
    K3SummaryLineFacts facts;
    facts.bytes = {30, 10, 20};
    facts.thermalTrail = {{ThermalStateName::nominal, 0, "starting"}, {ThermalStateName::fair, 1, "prefill"}};
    facts.outstandingStagedBytes = 12;
    auto lines = k3SummaryLines(facts);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "read " + formatByteCount(10) + " deterministic + " + formatByteCount(20) + " expert");
    EXPECT_EQ(lines[2], "thermal nominal -> fair");
    EXPECT_EQ(lines[3], "teardown: readers closed, 12 B staged outstanding");
    // The digest line goes in at index 2, ahead of the thermal line, and raises the count from
    // four to five.
    facts.logitsDigest = std::string(64, 'a');
    lines = k3SummaryLines(facts);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "logits sha256 " + std::string(64, 'a'));
}

TEST(K3RunText, CodedRunsAndNonFiniteLogitsAddTheirLines) {
    K3SummaryLineFacts facts;
    facts.coding = CodedRunRecord{};
    facts.coding->totals.decodeWorkerSeconds = 1.25;
    facts.nonFiniteLogits = 2;
    const auto lines = k3SummaryLines(facts);
    // Four lines as for a raw run without a digest, then the coded line and the warning, which
    // comes last.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4].rfind("coded container: ", 0), 0u);
    EXPECT_NE(lines[4].find("1.2 s decode worker time"), std::string::npos);
    EXPECT_EQ(lines[5], "2 NON-FINITE LOGITS");
}

}  // namespace
}  // namespace corvane
