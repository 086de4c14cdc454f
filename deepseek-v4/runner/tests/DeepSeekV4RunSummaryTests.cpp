/*
 * Runs the engine against a scripted fake model and checks what a run leaves behind: the words of
 * its event stream, its terminal summary and the JSON document the summary carries. Most tests go
 * through one helper that runs the engine, drains the events and only then reads the summary and
 * decodes the document, so both views of the same run can be compared. The over-budget test drives
 * the rig itself, because that run ends with an error and has no summary to decode.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deepseek-v4/runner/testing/DeepSeekV4RunPayloadReading.hpp"
#include "deepseek-v4/runner/tests/DeepSeekV4EngineRig.hpp"
#include "platform/json/StrictReader.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {

using testing::budget;
using testing::EngineRig;
using testing::FakeV4Script;

// Absent and empty bytes both become an empty string, which execute() reports as a failure.
std::string text(const std::optional<std::vector<std::uint8_t>>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The document of a run that ended through the decode thread's body, read back.
struct Ended {
    std::vector<std::string> words;
    RunSummary summary;
    std::string document;
    DeepSeekV4RunPayload payload;
};

// Uses EXPECT with a manual early return because ASSERT macros need a function returning void.
// After a failure the caller gets a partly filled result, so later checks may fail too.
Ended execute(EngineRig& rig) {
    rig.engine->execute();
    Ended ended;
    ended.words = rig.drain();
    EXPECT_TRUE(rig.terminalSummary.has_value()) << rig.endError;
    if (!rig.terminalSummary) return ended;
    ended.summary = *rig.terminalSummary;
    ended.document = text(ended.summary.resultJSON);
    EXPECT_FALSE(ended.document.empty());
    if (!ended.document.empty()) ended.payload = decodeDeepSeekV4RunPayload(StrictReader::parse(ended.document));
    return ended;
}

TEST(DeepSeekV4RunSummary, AFullRunFinishesWithEveryCountAndItsDocumentReadsBack) {
    EngineRig rig(FakeV4Script{}, {1, 2}, 3);
    const Ended ended = execute(rig);
    EXPECT_EQ(ended.words.back(), "finished");
    EXPECT_EQ(ended.summary.resultJSONFilename, "deepseek-v4-decode-run.json");
    // rfind with position 0 is a prefix test; what follows the prefix is left unchecked.
    EXPECT_EQ(ended.summary.headline.rfind("3 V4 tokens in ", 0), 0u) << ended.summary.headline;
    const DeepSeekV4RunPayload& p = ended.payload;
    EXPECT_EQ(p.runner, "deepseek-v4-decode");
    EXPECT_EQ(p.outcome, "finished");
    EXPECT_EQ(p.handle, ended.summary.handle.rawValue.text());
    EXPECT_EQ(p.promptTokenIDs, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(p.generatedTokenIDs, (std::vector<std::int64_t>{3, 4, 5}));
    // Three tokens are one from the prefill and two from decode passes, hence three pass times but
    // only two decode phase metrics.
    EXPECT_EQ(p.decodeTokensCompleted, 2);
    EXPECT_EQ(p.passSeconds.size(), 3u);
    EXPECT_TRUE(p.prefillSeconds && p.tokensPerSecond);
    EXPECT_EQ(p.decodePhaseMetrics.size(), 2u);
    EXPECT_TRUE(p.byteAccountingReported);
    EXPECT_TRUE(p.budgetRespected);
    EXPECT_EQ(p.teardown.workloadWasPrepared, true);
    EXPECT_EQ(p.publicationRepository, "");
    ASSERT_TRUE(p.logitsSHA256.has_value());
    ASSERT_TRUE(ended.summary.logitsDigest.has_value());
    // The index is zero-based: 2 is the last of the three tokens.
    EXPECT_EQ(ended.summary.logitsDigest->tokenIndex, 2);
    EXPECT_EQ(ended.summary.logitsDigest->hex, *p.logitsSHA256);
    // The artifact root's slashes are escaped and the keys come sorted.
    EXPECT_NE(ended.document.find("\"artifactRoot\": \"\\/models\\/v4\""), std::string::npos);
    EXPECT_LT(ended.document.find("\"artifactRoot\""), ended.document.find("\"budgetRespected\""));
    // A plan that was not requested leaves its key out altogether; the bounded test below covers
    // the opposite case.
    EXPECT_EQ(ended.document.find("productMemoryPlan"), std::string::npos);
    // The lines: source, logits, phase, payload, thermal, teardown.
    ASSERT_EQ(ended.summary.lines.size(), 6u);
    EXPECT_EQ(ended.summary.lines[0], "source deepseek-ai/DeepSeek-V4-Flash@0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(ended.summary.lines[1], "logits sha256 " + *p.logitsSHA256);
    EXPECT_EQ(ended.summary.lines[2].rfind("[v4 phase] ", 0), 0u);
    // Each figure is rounded on its own, so they need not add up as printed: 900 B is about 0.88
    // KiB, and with an expert share near 1.76 KiB the total is 2.64, shown as 2.6.
    EXPECT_EQ(ended.summary.lines[3], "payload read 2.6 KiB; deterministic 900 B; expert 1.8 KiB");
    EXPECT_EQ(ended.summary.lines[4], "thermal nominal");
    EXPECT_EQ(ended.summary.lines[5], "teardown: workload released before terminal event");
    // Re-encoding what was read gives the same document.
    EXPECT_EQ(text(deepSeekV4RunDocumentBytes(p)), ended.document);
}

TEST(DeepSeekV4RunSummary, AOneTokenRunSaysTokenAndHasNoDecodeRate) {
    EngineRig rig(FakeV4Script{}, {1}, 1);
    const Ended ended = execute(rig);
    EXPECT_EQ(ended.words.back(), "finished");
    EXPECT_EQ(ended.summary.headline.rfind("1 V4 token in ", 0), 0u) << ended.summary.headline;
    EXPECT_EQ(ended.payload.decodeSeconds, 0.0);
    EXPECT_EQ(ended.payload.decodeTokensCompleted, 0);
    // The single token comes from the prefill, so a rate would divide zero tokens by zero seconds;
    // it is left absent instead.
    EXPECT_FALSE(ended.payload.tokensPerSecond.has_value());
    EXPECT_EQ(ended.document.find("\"tokensPerSecond\""), std::string::npos);
}

TEST(DeepSeekV4RunSummary, ARunCancelledBeforeAnyPassReportsNothingGenerated) {
    EngineRig rig(FakeV4Script{}, {1}, 1);
    // Cancelling before execute() means no pass starts, so the stream holds the terminal word
    // alone, without telemetry.
    rig.cancellation->cancel();
    const Ended ended = execute(rig);
    EXPECT_EQ(ended.words, (std::vector<std::string>{"cancelled"}));
    EXPECT_EQ(ended.summary.headline.rfind("V4 stopped after 0 of 1 token, ", 0), 0u) << ended.summary.headline;
    const DeepSeekV4RunPayload& p = ended.payload;
    EXPECT_EQ(p.outcome, "cancelled");
    EXPECT_TRUE(p.generatedTokenIDs.empty());
    EXPECT_EQ(p.decodeTokensCompleted, 0);
    EXPECT_FALSE(p.teardown.workloadWasPrepared);
    // The quotes make the search match whole keys. Figures that were never measured must be
    // missing, not written as null or zero.
    for (const char* key : {"\"prefillSeconds\"", "\"tokensPerSecond\"", "\"logitsSHA256\""}) {
        EXPECT_EQ(ended.document.find(key), std::string::npos) << key;
    }
    EXPECT_FALSE(ended.summary.logitsDigest.has_value());
    EXPECT_EQ(ended.summary.lines.size(), 4u);
    // With no logits and no phase metrics their two lines drop out, so the payload line moves from
    // index 3 to index 1.
    EXPECT_EQ(ended.summary.lines[1], "payload byte flow unavailable: observer missing or accounting overflowed");
}

TEST(DeepSeekV4RunSummary, ABoundedPlanAddsItsLineAndDocument) {
    // The last argument asks for the bounded plan, and the large budget leaves it headroom.
    EngineRig rig(FakeV4Script{}, {1}, 2, 100'000'000'000, true);
    const Ended ended = execute(rig);
    ASSERT_TRUE(ended.payload.productMemoryPlan.has_value());
    ASSERT_GE(ended.summary.lines.size(), 3u);
    // The headroom is taken from the decoded document, so this also proves that the line and the
    // document agree.
    EXPECT_EQ(ended.summary.lines[2], "bounded V4 state: one retained generation + one layer replacement; headroom " +
                                          ByteSize::format(ended.payload.productMemoryPlan->headroomBytes));
    EXPECT_TRUE(ended.payload.productMemoryPlan->accountsForDeclaredBudget());
    EXPECT_EQ(ended.payload.configuration.at("expertTransferMode"), "copy");
    EXPECT_EQ(ended.payload.configuration.size(), 9u);
}

// The stream's end by how the run stopped: the first recorded cause wins over a plain cancel.
TEST(DeepSeekV4RunSummary, AnOverBudgetStopEndsTheStreamWithTheErrorAndNoSummary) {
    FakeV4Script script;
    std::shared_ptr<std::atomic<std::uint64_t>> footprint;
    // The pointer is still null here. Capturing it by reference lets the callback see the rig's
    // counter, which is assigned after the rig is built and must be in place before execute().
    script.afterLayer = [&footprint](std::int64_t pass, std::int64_t layer) {
        // Pass 0 is the prefill, so the footprint passes the budget by one byte, the smallest
        // excess, in the middle of the first decode pass.
        if (pass == 1 && layer == 2) footprint->store(budget + 1);
    };
    EngineRig rig(script, {1}, 8);
    footprint = rig.footprint;
    rig.engine->execute();
    const auto words = rig.drain();
    EXPECT_FALSE(rig.terminalSummary.has_value());
    EXPECT_EQ(rig.endError, RunError::describe(RunError::BudgetExceeded{budget + 1, budget}));
    // A failed run must still release its workload, and exactly once.
    EXPECT_EQ(rig.counters->releases, 1);
    // No terminal word follows the last telemetry, because the error itself ends the stream.
    EXPECT_EQ(words.back(), "telemetry");
}

}  // namespace
}  // namespace corvane
