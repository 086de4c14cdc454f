// The phase split bar: title, legend choice, shares, segments, term colours and the spoken value;
// and its pixels on an image.
#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <limits>

#include "ui/instruments/PhaseSplitBar.hpp"

namespace corvane {
namespace {

// The third field of a term stays empty here. The last one, true by default, tells whether the
// time counts as part of the pass; a term given false is left out of the bar and its legend.
RunPhaseTerm phaseSplitTerm(std::string name, double seconds, bool inside = true) {
    return {std::move(name), seconds, std::nullopt, inside};
}

// The six inside terms add up to 8.25 s of a 10 s pass, which leaves 1.75 s for "unattributed".
// The seventh, deterministicRead, is the longest at 4 s but lies outside the pass, so a legend or
// segment that showed it would reveal that the inside flag was ignored.
RunPhaseSummary phaseSplitSixTerms() {
    return RunPhaseSummary(
        RunPassKind::decode, std::nullopt, 1, 10,
        {phaseSplitTerm("expertIOWait", 3), phaseSplitTerm("gpuWait", 2), phaseSplitTerm("reclaim", 0.5),
         phaseSplitTerm("tileDigest", 1), phaseSplitTerm("routingSelect", 0.25), phaseSplitTerm("sparseAttention", 1.5),
         phaseSplitTerm("deterministicRead", 4, false)});
}

std::vector<std::string> phaseSplitNames(const std::vector<RunPhaseTerm>& terms) {
    std::vector<std::string> names;
    for (const auto& term : terms) names.push_back(term.name);
    return names;
}

// The mean is mentioned for decode with more than one pass. Counts of 0 and 1 give the bare word,
// and prefill keeps its bare word even with a count of 5.
TEST(InstrumentPhaseSplit, TitlesNameThePassKindAndCount) {
    EXPECT_EQ(PhaseSplitBar::title(RunPassKind::prefill, 5), "Prefill");
    EXPECT_EQ(PhaseSplitBar::title(RunPassKind::decode, 1), "Decode");
    EXPECT_EQ(PhaseSplitBar::title(RunPassKind::decode, 0), "Decode");
    EXPECT_EQ(PhaseSplitBar::title(RunPassKind::decode, 12), "Decode, mean of 12 passes");
}

struct PhaseSplitLegendCase {
    const char* name;
    RunPhaseSummary summary;
    int limit;
    std::vector<std::string> legend;
    std::size_t segments;
    // GoogleTest finds this friend by argument-dependent lookup and prints the case name in a
    // failure in place of the raw bytes of the struct.
    friend void PrintTo(const PhaseSplitLegendCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentPhaseSplitLegend : public ::testing::TestWithParam<PhaseSplitLegendCase> {};

TEST_P(InstrumentPhaseSplitLegend, ListsTheLargestNamedTermsThenTheRest) {
    const auto& c = GetParam();
    EXPECT_EQ(phaseSplitNames(PhaseSplitBar::legendTerms(c.summary, c.limit)), c.legend);
    // The limit shortens the legend but not the bar: segments takes no limit, so the six-term
    // summary gives six terms plus the rest, 7, for the limits 3, 0 and -2 alike.
    EXPECT_EQ(PhaseSplitBar::segments(c.summary, 100).size(), c.segments);
}

// With limit 3 the legend is ordered by seconds, 3, 2 and 1.5, and the rest comes last whatever
// its size. When terms of 2 s and 1 s exceed a 2 s pass nothing is left over, so no "unattributed"
// entry appears; with no terms it is the sole entry. The lambda's names become part of the test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstrumentPhaseSplitLegend,
    ::testing::Values(
        PhaseSplitLegendCase{"limitThreeOfSix",
                             phaseSplitSixTerms(),
                             3,
                             {"expertIOWait", "gpuWait", "sparseAttention", "unattributed"},
                             7},
        PhaseSplitLegendCase{"limitZero", phaseSplitSixTerms(), 0, {"unattributed"}, 7},
        PhaseSplitLegendCase{"negativeLimitIsZero", phaseSplitSixTerms(), -2, {"unattributed"}, 7},
        PhaseSplitLegendCase{"termsOverThePassHaveNoRest",
                             RunPhaseSummary(RunPassKind::prefill, std::nullopt, 1, 2,
                                             {phaseSplitTerm("gpuWait", 2), phaseSplitTerm("reclaim", 1)}),
                             3,
                             {"gpuWait", "reclaim"},
                             2},
        PhaseSplitLegendCase{
            "noTermsIsAllRest", RunPhaseSummary(RunPassKind::decode, std::nullopt, 1, 2, {}), 3, {"unattributed"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The 24 s cover 12 passes, so a mean pass is 2.0 s. gpuWait is 12 / 12 = 1.0 s per pass but 12 /
// 24 = 50% of the time; the rest is 24 - 18 = 6 s, hence 0.50 s and 25%.
TEST(InstrumentPhaseSplit, DurationsArePerPassWhileSharesAreOfTheWholeTime) {
    const RunPhaseSummary summary(RunPassKind::decode, std::nullopt, 12, 24,
                                  {phaseSplitTerm("gpuWait", 12), phaseSplitTerm("reclaim", 6)});
    const auto rows = PhaseSplitBar::legendRows(summary, 3);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].perPass, "1.0 s");
    EXPECT_EQ(rows[0].share, "50%");
    EXPECT_EQ(rows[2].name, "unattributed");
    EXPECT_EQ(rows[2].perPass, "0.50 s");
    EXPECT_EQ(rows[2].share, "25%");
    // Speech uses one decimal and the full word, so the 0.50 s of the row is spoken as 0.5
    // seconds.
    EXPECT_EQ(PhaseSplitBar::accessibilitySummary(summary, 3),
              "2.0 seconds per pass: Waiting for the GPU 1.0 seconds, Memory reclaim 0.5 seconds, " +
                  RunPhaseTermName::displayName("unattributed") + " 0.5 seconds")
        << "display names come from the term vocabulary";
}

// A pass term under a hundredth of a second reads in milliseconds, never "0.00 s" beside a share.
TEST(InstrumentPhaseSplit, TermsUnderAHundredthOfASecondReadInMilliseconds) {
    // The switch to milliseconds lies at 0.01 s, which itself still reads in seconds. 0.00004 s is
    // 0.04 ms, too little for one decimal, so it reads as a bound. Zero keeps the seconds form,
    // and a negative time becomes a dash.
    const struct {
        double seconds;
        const char* shown;
    } cases[] = {{0.0017, "1.7 ms"}, {0.0099, "9.9 ms"}, {0.01, "0.01 s"}, {0.00004, "<0.1 ms"},
                 {0.5, "0.50 s"},    {0, "0.00 s"},      {-1, "\u2014"}};
    for (const auto& c : cases) EXPECT_EQ(PhaseSplitBar::passTime(c.seconds), c.shown) << c.seconds;
    // A decode of 63 passes of 0.01 s, 17 % of which waited for expert weights.
    const RunPhaseSummary summary(RunPassKind::decode, std::nullopt, 63, 0.63,
                                  {phaseSplitTerm("expertIOWait", 0.1071)});
    // 0.1071 s over 63 passes is 0.0017 s, or 1.7 ms, and 0.1071 / 0.63 is 17%.
    const auto rows = PhaseSplitBar::legendRows(summary, 3);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].perPass, "1.7 ms");
    EXPECT_EQ(rows[0].share, "17%");
}

// The legend divides by the 2 s pass, so the shares add up to 150%. The segments divide by the 3 s
// of the terms instead, 2 / 3 and 1 / 3 of 300, so the bar still ends at its own width.
TEST(InstrumentPhaseSplit, SharesOverThePassTimeCanExceedTheWhole) {
    const RunPhaseSummary summary(RunPassKind::prefill, std::nullopt, 1, 2,
                                  {phaseSplitTerm("gpuWait", 2), phaseSplitTerm("reclaim", 1)});
    const auto rows = PhaseSplitBar::legendRows(summary, 3);
    EXPECT_EQ(rows[0].share, "100%");
    EXPECT_EQ(rows[1].share, "50%");
    const auto segments = PhaseSplitBar::segments(summary, 300);
    EXPECT_DOUBLE_EQ(segments[0].width, 200);
    EXPECT_DOUBLE_EQ(segments[1].x, 200);
    EXPECT_DOUBLE_EQ(segments[1].width, 100);
}

// Zero, negative and NaN pass times cannot serve as a divisor, so the share text is empty rather
// than a percentage.
TEST(InstrumentPhaseSplit, NoPassTimeSpeaksNotReportedAndLeavesSharesEmpty) {
    for (const double passSeconds : {0.0, -3.0, std::nan("")}) {
        const RunPhaseSummary summary(RunPassKind::decode, std::nullopt, 1, passSeconds,
                                      {phaseSplitTerm("gpuWait", 1)});
        EXPECT_EQ(PhaseSplitBar::accessibilitySummary(summary, 3), "not reported");
        for (const auto& row : PhaseSplitBar::legendRows(summary, 3)) EXPECT_EQ(row.share, "");
    }
    // A pass count of 0 must not divide: the -3 s come back unchanged, neither infinite nor
    // clamped to zero.
    EXPECT_EQ(PhaseSplitBar::meanPassSeconds(RunPhaseSummary(RunPassKind::decode, std::nullopt, 0, -3, {})), -3);
}

TEST(InstrumentPhaseSplit, UnusableSecondsGiveZeroWidthSegments) {
    const RunPhaseSummary summary(RunPassKind::decode, std::nullopt, 1, 4,
                                  {phaseSplitTerm("gpuWait", 2), phaseSplitTerm("reclaim", -1),
                                   phaseSplitTerm("tileDigest", std::numeric_limits<double>::infinity()),
                                   phaseSplitTerm("gpuSubmit", std::nan(""))});
    // gpuWait has 2 s of a 4 s pass yet fills the whole 100, because the scale here is the sum of
    // the usable seconds. The x check matters as well: one NaN added to a running position would
    // spread to the segments after it.
    for (const auto& segment : PhaseSplitBar::segments(summary, 100)) {
        EXPECT_TRUE(std::isfinite(segment.x) && std::isfinite(segment.width)) << segment.name;
        if (segment.name == "gpuWait") {
            EXPECT_DOUBLE_EQ(segment.width, 100);
        } else {
            EXPECT_EQ(segment.width, 0) << segment.name;
        }
    }
}

TEST(InstrumentPhaseSplit, TenThousandTermsStayLinear) {
    std::vector<RunPhaseTerm> terms;
    // The values repeat from 0 to 0.096 s and add up to 479.604 s. That is below the 1000 s of the
    // pass, so there is a rest, and it makes the 10,001st segment. Terms of zero seconds are
    // counted too.
    for (int i = 0; i < 10'000; ++i) terms.push_back(phaseSplitTerm("term" + std::to_string(i), 0.001 * (i % 97)));
    const RunPhaseSummary summary(RunPassKind::decode, std::nullopt, 3, 1000, std::move(terms));
    const auto segments = PhaseSplitBar::segments(summary, 300);
    ASSERT_EQ(segments.size(), 10'001u);
    // Ten thousand added widths gather rounding errors, so the right edge is compared with a
    // tolerance.
    EXPECT_NEAR(segments.back().x + segments.back().width, 300, 1e-6);
    EXPECT_EQ(PhaseSplitBar::legendRows(summary, 3).size(), 4u);
}

TEST(InstrumentPhaseSplit, TermColoursComeFromTheTableOrTheNameHash) {
    EXPECT_EQ(phaseTermHash(""), 0u);
    // The remainder by 6 picks the palette entry: 1 gives emerald and 3 gives violet in the checks
    // below, so two names with the same remainder share a colour. Changing the hash or the palette
    // size would recolour such terms.
    EXPECT_EQ(phaseTermHash("layerTotal") % 6, 1u);
    EXPECT_EQ(phaseTermHash("codedDecode") % 6, 3u);
    EXPECT_EQ(phaseTermHash("engramPageRead") % 6, 3u);
    EXPECT_EQ(phaseTermColor(""), CVColor::accent);
    EXPECT_EQ(phaseTermColor("layerTotal"), CVColor::emerald);
    EXPECT_EQ(phaseTermColor("codedDecode"), CVColor::violet);
    EXPECT_EQ(phaseTermColor("engramPageRead"), CVColor::violet);
    // These three names have fixed colours, two of them with reduced opacity.
    EXPECT_EQ(phaseTermColor("unattributed"), CVColor::track);
    EXPECT_EQ(phaseTermColor("stagerWait"), CVColor::warning.withOpacity(0.55));
    EXPECT_EQ(phaseTermColor("outputHeadRead"), CVColor::sky.withOpacity(0.6));
}

TEST(InstrumentPhaseSplit, ThePaintedBarSplitsAtTheTermShares) {
    // 3 s of a 4 s pass puts the boundary at 150 of 200 pixels, and the two terms fill the pass,
    // so no rest is drawn.
    PhaseSplitBar bar(RunPhaseSummary(RunPassKind::decode, std::nullopt, 1, 4,
                                      {phaseSplitTerm("gpuWait", 3), phaseSplitTerm("tileDigest", 1)}),
                      3);
    bar.resize(200, bar.heightForWidth(200));
    QImage image(bar.size(), QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, and DrawChildren without the window background flag
    // leaves unpainted areas as they were, so the fill has to come before render.
    image.fill(Qt::white);
    bar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int barY = -1;
    // Column 100 lies well inside the first segment, so its first emerald pixel gives the top of
    // the bar without fixing the height of what is drawn above it.
    for (int y = 0; y < image.height() && barY < 0; ++y) {
        if (image.pixelColor(100, y) == CVColor::emerald.resolved(CVAppearance::light)) barY = y;
    }
    ASSERT_GE(barY, 0) << "the gpu wait segment is painted";
    // Columns 140 and 160 lie ten pixels on either side of the boundary, and five rows down keeps
    // clear of the top edge, so smoothed edges do not disturb the exact colour match.
    EXPECT_EQ(image.pixelColor(140, barY + 5), CVColor::emerald.resolved(CVAppearance::light));
    EXPECT_EQ(image.pixelColor(160, barY + 5), CVColor::violet.resolved(CVAppearance::light));
}

}  // namespace
}  // namespace corvane
