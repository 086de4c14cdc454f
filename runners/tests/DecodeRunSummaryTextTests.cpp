// The summary words both DeepSeek families print from a run document: the headline's two forms
// with their plurals, the thermal trail in order, the payload's bytes and the last pass's figures.
#include "runners/documents/DecodeRunSummaryText.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Only the number of tokens matters, so every id is the same. The 2.25 seconds print as "2.2" with
// one decimal, and 3 shifted by 20 is exactly 3 MiB.
PhasedRunDocument documentOf(const char* outcome, std::int64_t generated, std::int64_t requested) {
    PhasedRunDocument document;
    document.outcome = outcome;
    document.generatedTokenIDs.assign(static_cast<std::size_t>(generated), 7);
    document.requestedNewTokens = requested;
    document.wallSeconds = 2.25;
    document.telemetry.peakFootprintBytes = 3u << 20;
    return document;
}

TEST(DecodeRunSummaryText, TheHeadlineSaysHowTheRunEndedWithTheFamilysName) {
    struct Case {
        const char* outcome;
        std::int64_t generated;
        std::int64_t requested;
        const char* headline;
    };
    // The plural follows the last number printed: the generated count for a finished run, the
    // requested count for a stopped one. That is why 2 of 1 reads "token" and 0 of 5 reads
    // "tokens".
    for (const Case& c : {Case{"finished", 1, 4, "1 V9 token in 2.2 s, peak 3.0 MiB"},
                          Case{"finished", 3, 3, "3 V9 tokens in 2.2 s, peak 3.0 MiB"},
                          Case{"cancelled", 2, 1, "V9 stopped after 2 of 1 token, 2.2 s, peak 3.0 MiB"},
                          Case{"cancelled", 0, 5, "V9 stopped after 0 of 5 tokens, 2.2 s, peak 3.0 MiB"}}) {
        EXPECT_EQ(decodeRunHeadline("V9", documentOf(c.outcome, c.generated, c.requested)), c.headline);
    }
}

TEST(DecodeRunSummaryText, TheLinesOfTheSourceTheTrailThePayloadAndTheLastPass) {
    PhasedRunDocument document = documentOf("finished", 1, 1);
    document.sourceRepository = "org/model";
    document.sourceRevision = "abc";
    EXPECT_EQ(decodeRunSourceLine(document), "source org/model@abc");
    EXPECT_EQ(decodeRunThermalLine({}), "thermal ");
    EXPECT_EQ(
        decodeRunThermalLine({{ThermalStateName::nominal, 0, "prefill"}, {ThermalStateName::serious, 1, "decode"}}),
        "thermal nominal -> serious");
    // The deterministic part is left unset and prints as 0 B; it is not worked out as 3072 - 2048.
    ByteAccounting bytes;
    bytes.totalBytesRead = 3072;
    bytes.expertBytesRead = 2048;
    EXPECT_EQ(decodeRunPayloadLine(bytes), "payload read 3.0 KiB; deterministic 0 B; expert 2.0 KiB");

    // The last decode pass wins, then the prefill, then null. The addresses are compared, so the
    // result points into the document: it must not outlive it, nor a later resize of the decode
    // list.
    EXPECT_EQ(lastPassPhaseMetrics(document), nullptr);
    document.prefillPhaseMetrics = DeepSeekV4PhaseMetrics{};
    EXPECT_EQ(lastPassPhaseMetrics(document), &*document.prefillPhaseMetrics);
    document.decodePhaseMetrics.resize(2);
    EXPECT_EQ(lastPassPhaseMetrics(document), &document.decodePhaseMetrics.back());
}

}  // namespace
}  // namespace corvane
