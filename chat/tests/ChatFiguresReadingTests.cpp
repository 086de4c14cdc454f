// What a family's reading changes in the chat figures: which pass-summary terms count as read
// waits, the peak's source when the run's record states none, and what the record adds; and the
// figure lines when the run names no read path.
#include "chat/ChatFigures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace corvane {
namespace {

// Builds a decode pass summary lasting `seconds`. Every term goes in with its flag true; the
// shares test below builds its own list because two of its terms need false.
RunEvent passWithTerms(double seconds, const std::vector<std::pair<std::string, double>>& terms) {
    std::vector<RunPhaseTerm> list;
    for (const auto& term : terms) list.push_back(RunPhaseTerm{term.first, term.second, std::nullopt, true});
    return RunEvent{RunEvent::PhaseSummary{RunPhaseSummary(RunPassKind::decode, 1, 1, seconds, list)}};
}

// Puts the pass before the Finished event, whose summary holds the numbers later expectations rely
// on: token ids 4 and 5, a peak of 50 bytes, a budget of 100.
std::vector<RunEvent> finishedRunWith(const RunEvent& pass) {
    RunSummary summary;
    summary.tokenIDs = {4, 5};
    summary.finalTelemetry.declaredBudgetBytes = 100;
    summary.peakFootprintBytes = 50;
    summary.budgetRespected = true;
    return {pass, RunEvent{RunEvent::Finished{summary}}};
}

// `share` is the sum of the named terms divided by the 2.0 seconds of the pass the test below
// builds.
struct WaitCase {
    std::string name;
    std::vector<std::string> ioWaitTerms;
    double share;
};
// GoogleTest finds this by argument-dependent lookup and names the case in a failure instead of
// dumping bytes.
void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class ChatFiguresWaitTerms : public ::testing::TestWithParam<WaitCase> {};

TEST_P(ChatFiguresWaitTerms, CountOnlyTheTermsTheReadingNames) {
    const WaitCase& c = GetParam();
    // The first list of waits takes 0.2 + 0.1 + 0.4 = 0.7 s, a share of 0.35; the second takes 0.2
    // + 0.4 + 0.3 + 0.6 = 1.5 s, or 0.75. All terms together exceed the pass, which does no harm
    // as each share divides only its own terms by 2.0.
    const RunEvent pass = passWithTerms(2.0, {{"deterministicRead", 0.2},
                                              {"stagerWait", 0.1},
                                              {"expertIOWait", 0.4},
                                              {"outputHeadRead", 0.3},
                                              {"engramPageRead", 0.6},
                                              {"expertGatherCompute", 0.5},
                                              {"reclaim", 0.25}});
    ChatRunReading reading;
    reading.ioWaitTerms = c.ioWaitTerms;
    const ChatFigures figures = computeChatFigures(finishedRunWith(pass), std::nullopt, "x", reading);
    // Asserted rather than expected, since the next line dereferences it. The case with no names
    // needs a value too: an empty list means a share of 0.0, not an absent one.
    ASSERT_TRUE(figures.ioWaitShare);
    EXPECT_DOUBLE_EQ(*figures.ioWaitShare, c.share);
    // No case names reclaim as a wait, so its share is 0.125 whatever the reading lists.
    EXPECT_DOUBLE_EQ(*figures.reclaimShare, 0.25 / 2.0);
}

// A name the pass has no term for adds nothing: the third case gets 0.4 / 2.0 = 0.2. Case names
// become part of the test names, so they must be unique and valid there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatFiguresWaitTerms,
    ::testing::Values(
        WaitCase{"k3Waits", {"deterministicRead", "stagerWait", "expertIOWait"}, 0.7 / 2.0},
        WaitCase{"v4Waits", {"deterministicRead", "expertIOWait", "outputHeadRead", "engramPageRead"}, 1.5 / 2.0},
        WaitCase{"aTermThePassLacks", {"expertIOWait", "noSuchTerm"}, 0.4 / 2.0}, WaitCase{"none", {}, 0.0}),
    [](const auto& info) { return info.param.name; });

// Gives the first line with that head, or empty text when there is none, so a missing line shows
// up as a plain mismatch.
std::string lineStarting(const std::vector<std::string>& lines, const std::string& head) {
    const auto line =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(head); });
    return line == lines.end() ? std::string() : *line;
}

TEST(ChatFiguresReading, ThePeakSourceAndTheRecordComeFromTheReading) {
    ChatRunReading reading;
    reading.peakSource = std::string(ChatPeakSource::sampledOrKernelMark);
    std::vector<RunEvent> events = finishedRunWith(passWithTerms(1.0, {}));
    ChatFigures figures = computeChatFigures(events, std::nullopt, "", reading);
    EXPECT_EQ(figures.peakSource, "sampled+VmHWM");
    const std::vector<std::string> lines = chatFigureLines(figures);
    EXPECT_EQ(lineStarting(lines, "peak "),
              "peak 50 B (sampled between layers, raised by the kernel's high-water mark VmHWM where it rose during "
              "the run) of budget 100 B");
    // The pass has no terms, hence 0.0%; the read path passed in is empty and no log line names
    // one, hence "not reported".
    EXPECT_EQ(lineStarting(lines, "I/O wait"), "I/O wait 0.0% of pass time, read path not reported");

    // The hook's peak source must win over `reading.peakSource`, so it has to be applied after it.
    // The hook fills the read path only if that is still empty, which leaves a logged path in
    // place.
    reading.readRunRecord = [](const RunSummary& summary, ChatFigures& f) {
        EXPECT_EQ(summary.tokenIDs, (std::vector<std::int64_t>{4, 5}));
        f.peakSource = std::string(ChatPeakSource::kernelMark);
        if (f.readPath.empty()) f.readPath = "from the record";
    };
    figures = computeChatFigures(events, std::nullopt, "", reading);
    EXPECT_EQ(figures.peakSource, "VmHWM");
    EXPECT_EQ(figures.readPath, "from the record");
    // A read path the run logs wins over the record's.
    events.insert(events.begin(), RunEvent{RunEvent::Log{"read path: uncached"}});
    EXPECT_EQ(computeChatFigures(events, std::nullopt, "", reading).readPath, "uncached");
}

// The chat prints where its decode time went with the decode benches' definition, from the same
// pass summaries: device busy and overlap from the terms beside each pass, the split from the rest.
TEST(ChatFiguresShares, DecodePassesGiveTheBenchesSharesInTheFiguresAndTheirLines) {
    // The two terms flagged false lie beside the pass and are no part of its split. Over 2.0 s
    // they give 1.5 / 2.0 = 0.75 busy and 0.5 / 2.0 = 0.25 overlap.
    std::vector<RunPhaseTerm> terms{{"layerTotal", 1.8, std::nullopt, true},
                                    {"expertIOWait", 0.4, std::nullopt, true},
                                    {"expertGatherCompute", 0.5, std::nullopt, true},
                                    {"stagerWait", 0.1, std::nullopt, true},
                                    {"readBusy", 1.5, 12, false},
                                    {"readComputeOverlap", 0.5, std::nullopt, false}};
    const RunEvent pass{RunEvent::PhaseSummary{RunPhaseSummary(RunPassKind::decode, 1, 1, 2.0, terms)}};
    const ChatFigures figures = computeChatFigures(finishedRunWith(pass), std::nullopt, "x", ChatRunReading{});
    ASSERT_TRUE(figures.readComputeShares);
    EXPECT_DOUBLE_EQ(*figures.readComputeShares->deviceBusy, 0.75);
    EXPECT_DOUBLE_EQ(*figures.readComputeShares->overlap, 0.25);
    EXPECT_DOUBLE_EQ(figures.readComputeShares->expertReadWait, 0.2);
    // Dense compute is what remains of layerTotal once the expert wait, the gathering and the
    // stager wait are taken out: 1.8 - 1.0 = 0.8 s, or 0.4 of the pass.
    EXPECT_DOUBLE_EQ(figures.readComputeShares->denseCompute, (1.8 - 0.4 - 0.5 - 0.1) / 2.0);
    const std::vector<std::string> lines = chatFigureLines(figures);
    EXPECT_EQ(lines.back(), readComputeSharesLine(*figures.readComputeShares));
    EXPECT_TRUE(encodeChatFigures(figures).contains("readComputeShares"));

    // A token event takes the pass's place, so the run finishes without a pass summary.
    const ChatFigures none =
        computeChatFigures(finishedRunWith(RunEvent{RunEvent::Token{}}), std::nullopt, "x", ChatRunReading{});
    EXPECT_FALSE(none.readComputeShares) << "no decode pass, no shares";
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The run's per-token line of its one-token step is printed as the run logged it, and nothing is
// printed for a run that logs none.
TEST(ChatFiguresStep, TheRunsOneTokenStepLineIsPrintedAsLogged) {
    const std::string line =
        "one-token step per decode token (median of 3 passes): 3105 operations replayed in 39 stages (5.46 ms), "
        "126 graph operations, 30 evaluations, 288 buffer allocations, 524 expert kernel calls";
    std::vector<RunEvent> events = finishedRunWith(passWithTerms(1.0, {}));
    EXPECT_TRUE(computeChatFigures(events, std::nullopt, "", ChatRunReading{}).stepLine.empty());
    // Goes in at the front, so that Finished stays the run's last event.
    events.insert(events.begin(), RunEvent{RunEvent::Log{line}});
    const ChatFigures figures = computeChatFigures(events, std::nullopt, "", ChatRunReading{});
    EXPECT_EQ(figures.stepLine, line);
    const std::vector<std::string> lines = chatFigureLines(figures);
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
}

}  // namespace
}  // namespace corvane
