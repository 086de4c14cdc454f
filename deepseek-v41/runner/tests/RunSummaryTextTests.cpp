// The headline and summary lines a V4.1 run ends with.
#include <gtest/gtest.h>

#include "deepseek-v41/runner/DeepSeekV41RunSummaryText.hpp"
#include "runners/documents/DecodeRunSummaryText.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {

// Both repositories share one name but carry different revisions, abc and def, so a summary that
// swapped source and inference would show. Fields not set here keep their defaults, which the
// bare-run test relies on for its zero byte counts and empty thermal line.
DeepSeekV41RunPayload payloadOf(const std::string& outcome, std::size_t generated, std::int64_t requested) {
    DeepSeekV41RunPayload p;
    p.outcome = outcome;
    // The headline needs only how many ids there are, so each one is the same 7.
    p.generatedTokenIDs.assign(generated, 7);
    p.requestedNewTokens = requested;
    // 1.26 has to come out as "1.3 s", which shows rounding to one decimal where truncation would
    // give 1.2.
    p.wallSeconds = 1.26;
    p.telemetry.peakFootprintBytes = 2'000'000;
    p.sourceRepository = "deepseek-ai/DeepSeek-V4.1-Flash";
    p.sourceRevision = "abc";
    p.inferenceRepository = "deepseek-ai/DeepSeek-V4.1-Flash";
    p.inferenceRevision = "def";
    return p;
}

// A finished run counts what it generated, so 1 of 4 requested still reads "1 V4.1 token". A
// cancelled run names both numbers and the noun agrees with the requested one: "0 of 1 token", but
// "0 of 4 tokens".
TEST(V41RunSummaryText, TheHeadlinePluralFollowsGeneratedWhenFinishedAndRequestedWhenCancelled) {
    const std::string peak = formatByteCount(2'000'000);
    EXPECT_EQ(decodeRunHeadline("V4.1", payloadOf("finished", 1, 4)), "1 V4.1 token in 1.3 s, peak " + peak);
    EXPECT_EQ(decodeRunHeadline("V4.1", payloadOf("finished", 3, 4)), "3 V4.1 tokens in 1.3 s, peak " + peak);
    EXPECT_EQ(decodeRunHeadline("V4.1", payloadOf("cancelled", 0, 1)),
              "V4.1 stopped after 0 of 1 token, 1.3 s, peak " + peak);
    EXPECT_EQ(decodeRunHeadline("V4.1", payloadOf("cancelled", 0, 4)),
              "V4.1 stopped after 0 of 4 tokens, 1.3 s, peak " + peak);
}

TEST(V41RunSummaryText, ABareRunHasTheFixedLinesInOrder) {
    DeepSeekV41RunPayload p = payloadOf("cancelled", 0, 4);
    // This flag brings in the "payload read" line, here with three zero counts.
    p.byteAccountingReported = true;
    DeepSeekV41RunSummaryFigures figures;
    figures.sentryChecks = 3;
    figures.overshootAllowanceBytes = 192'000'000;
    const auto lines = deepSeekV41RunSummaryLines(p, figures);
    const std::vector<std::string> expected{
        "source deepseek-ai/DeepSeek-V4.1-Flash@abc",
        "entry footprint " + formatByteCount(0) + "; this run added " + formatByteCount(2'000'000) + "; process peak " +
            formatByteCount(0),
        "budget checked 3 times; worst overshoot " + formatByteCount(0) + " of an allowed " +
            formatByteCount(192'000'000),
        "expert tiles: 0 read, 0 served resident; prefill 0 read, 0 resident; decode 0 read, 0 resident",
        "payload read " + formatByteCount(0) + "; deterministic " + formatByteCount(0) + "; expert " +
            formatByteCount(0),
        "inference deepseek-ai/DeepSeek-V4.1-Flash@def",
        "thermal ",
        "teardown: workload released before terminal event",
    };
    // Comparing whole vectors makes an extra, missing or reordered line fail, as well as a changed
    // word.
    EXPECT_EQ(lines, expected);
}

// The twelve lines are the bare run's eight, less "payload read", plus five optional ones:
// instruments, logits digest, pins, host buffers and host retained memory.
TEST(V41RunSummaryText, AFullRunAddsItsOptionalLinesInPlace) {
    DeepSeekV41RunPayload p = payloadOf("finished", 2, 2);
    p.byteAccountingReported = false;
    p.logitsSHA256 = std::string(64, 'e');
    p.instruments = DeepSeekV41InstrumentRecord{};
    p.instruments->logitsDump = "/tmp/dump";
    p.hostRetainedMemory = DeepSeekV41HostRetainedMemoryRecord{DeepSeekV41HostRetainedMemory::zero(),
                                                               DeepSeekV41HostRetainedMemory::zero(), std::nullopt};
    // These three numbers return at the end of the expert tiles line, as the bytes held whole,
    // then 3 read and 2 resident.
    p.setResidentExperts(4'096, 3, 2);
    // Just the state names reach the summary, joined by an arrow; the pass number and phase text
    // of each entry do not.
    p.thermalTrail = {{ThermalStateName::nominal, 0, "prefill"}, {ThermalStateName::fair, 1, "decode token 1"}};
    DeepSeekV41RunSummaryFigures figures;
    figures.pinnedBlockCount = 2;
    figures.pinsOutputHead = true;
    figures.pinnedBytes = 8'192;
    figures.hostBufferLine = "host buffers: 1 slab";
    const auto lines = deepSeekV41RunSummaryLines(p, figures);
    // An assertion that stops the test, because the checks below index into the vector up to 10.
    ASSERT_EQ(lines.size(), 12u);  // no "payload read" line without byte accounting
    EXPECT_EQ(lines[1], p.instruments->summaryLine());
    EXPECT_EQ(lines[2], "logits sha256 " + std::string(64, 'e'));
    EXPECT_EQ(lines[3], "pinned 2 blocks + output head, " + formatByteCount(8'192) + " resident");
    EXPECT_TRUE(lines[4].starts_with("entry footprint "));
    EXPECT_TRUE(lines[5].starts_with("budget checked "));
    EXPECT_EQ(lines[6], "host buffers: 1 slab");
    EXPECT_EQ(lines[7], p.hostRetainedMemory->description());
    EXPECT_TRUE(lines[8].ends_with("; held whole (" + formatByteCount(4'096) + ") 3 read, 2 resident")) << lines[8];
    EXPECT_TRUE(lines[9].starts_with("inference "));
    EXPECT_EQ(lines[10], "thermal nominal -> fair");
}

}  // namespace
}  // namespace corvane
