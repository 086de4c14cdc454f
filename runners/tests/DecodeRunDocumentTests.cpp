// The shared run document and the phased document built on it: read back as written, optional keys
// left out when absent, the ids and the handle in each family's form, no document with a number
// that is not finite, and the logits digest's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "runners/documents/PhasedRunDocument.hpp"

namespace corvane {
namespace {

// The shared starting point of the tests below: each takes its own copy and changes only what it
// is about. Optional fields are filled here, so a value lost in writing or reading shows as a
// difference.
PhasedRunDocument everyField() {
    PhasedRunDocument d;
    d.runner = "a-decode";
    d.handle = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    d.revision = "0123abc";
    d.outcome = "finished";
    d.artifactRoot = "/models/a";
    d.publicationRepository = "owner/a-corvane";
    d.publicationRevision = std::string(40, 'a');
    d.sourceRepository = "owner/a";
    d.sourceRevision = std::string(40, 'b');
    d.promptTokenIDs = {0, 11, 12};
    d.requestedNewTokens = 3;
    d.generatedTokenIDs = {5, 6, 7};
    d.logitsSHA256 = std::string(64, 'c');
    d.wallSeconds = 2.5;
    d.prefillSeconds = 0.5;
    d.decodeSeconds = 1.25;
    d.decodeTokensCompleted = 2;
    // The timing figures agree with one another: the first pass is the 0.5 s prefill, the other
    // two add up to the 1.25 s of decode, and 2 tokens over 1.25 s make 1.6 tokens per second.
    d.passSeconds = {0.5, 0.625, 0.625};
    DeepSeekV4PhaseMetrics prefill;
    prefill.deterministicReadCount = 3;
    prefill.passSeconds = 0.5;
    d.prefillPhaseMetrics = prefill;
    DeepSeekV4PhaseMetrics decode;
    decode.expertGatherCallCount = 4;
    decode.passSeconds = 0.625;
    d.decodePhaseMetrics = {decode, decode};
    d.tokensPerSecond = 1.6;
    d.byteAccountingReported = true;
    d.declaredBudgetBytes = 4'000'000'000;
    d.peakFootprintBytes = 3'000'000'000;
    d.peakFootprintSource = "VmHWM";
    d.sampledPeakFootprintBytes = 2'900'000'000;
    d.peakFootprintNote = "a note";
    d.budgetRespected = true;
    d.telemetry.at = std::chrono::system_clock::time_point(std::chrono::seconds(978'307'300));
    d.telemetry.phase = "finished";
    d.telemetry.generationStage = RunGenerationStage::terminal;
    d.thermalTrail = {ThermalTransition{ThermalStateName::unknown, 0, "starting"}};
    d.configuration = {{"queueDepth", "4"}, {"uncachedReads", "true"}};
    PinPlan plan;
    plan.budgetBytes = 4'000'000'000;
    plan.layerCount = 4;
    d.pinPlan = plan;
    d.teardown = {true, true, false, false, 7};
    return d;
}

// Encodes the document inside the callback given to decodeRunDocumentBytes. When no bytes come
// back the result is an empty string, which the tests read as "no document was written".
std::string documentText(const PhasedRunDocument& d) {
    const auto bytes = decodeRunDocumentBytes([&] {
        nlohmann::json json = nlohmann::json::object();
        encodePhasedRunDocument(d, json);
        // The JSON library writes NaN and infinity as null, so without this check a bad figure
        // would go out as a null instead of stopping the document.
        requireFiniteRunDocument(json);
        return json;
    });
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Reads into a freshly made document, so a match with the written one comes from the text and not
// from leftover values.
PhasedRunDocument readBack(const std::string& text) {
    PhasedRunDocument d;
    decodePhasedRunDocument(StrictReader::parse(text), d);
    return d;
}

TEST(DecodeRunDocument, EveryFieldReadsBackAsWritten) {
    const PhasedRunDocument written = everyField();
    const std::string text = documentText(written);
    // Stops here when the document was refused, instead of failing later with a parse error on
    // empty text.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(readBack(text), written);
}

// Two separate promises are checked: the keys are missing from the JSON, not present as null, and
// reading the text gives absent values again, not zeros or empty strings. The key list must follow
// the resets above it.
TEST(DecodeRunDocument, AbsentOptionalsAreLeftOutAndStayAbsent) {
    PhasedRunDocument written = everyField();
    written.logitsSHA256.reset();
    written.prefillSeconds.reset();
    written.prefillPhaseMetrics.reset();
    written.tokensPerSecond.reset();
    written.peakFootprintSource.reset();
    written.sampledPeakFootprintBytes.reset();
    written.peakFootprintNote.reset();
    written.pinPlan.reset();
    const std::string text = documentText(written);
    const nlohmann::json json = nlohmann::json::parse(text);
    for (const char* key : {"logitsSHA256", "prefillSeconds", "prefillPhaseMetrics", "tokensPerSecond",
                            "peakFootprintSource", "sampledPeakFootprintBytes", "peakFootprintNote", "pinPlan"}) {
        EXPECT_FALSE(json.contains(key)) << key;
    }
    EXPECT_EQ(readBack(text), written);
}

TEST(DecodeRunDocument, TheIdsAndTheHandleAreWrittenAndReadInTheFamilysForm) {
    struct Case {
        const char* name;
        DecodeRunDocumentForm form;
        const char* promptKey;
        nlohmann::json handle;
    };
    // Only the shared part of the phased document is kept, which is why the publication and
    // teardown keys must be missing below.
    const DecodeRunDocument written = everyField();
    // The default form writes the handle as plain text; the other spells the id keys differently
    // and nests the handle in an object under "rawValue".
    const Case cases[] = {
        {"textHandle", {}, "promptTokenIDs", written.handle},
        {"rawValueHandle",
         {"promptTokenIds", "generatedTokenIds", true},
         "promptTokenIds",
         nlohmann::json{{"rawValue", written.handle}}},
    };
    for (const Case& c : cases) {
        nlohmann::json json = nlohmann::json::object();
        encodeDecodeRunDocument(written, json, c.form);
        EXPECT_EQ(json.at("handle"), c.handle) << c.name;
        EXPECT_EQ(json.at(c.promptKey), nlohmann::json(written.promptTokenIDs)) << c.name;
        EXPECT_EQ(json.at(c.form.generatedTokenIDsKey), nlohmann::json(written.generatedTokenIDs)) << c.name;
        EXPECT_FALSE(json.contains("publicationRepository")) << c.name;
        EXPECT_FALSE(json.contains("teardown")) << c.name;
        DecodeRunDocument read;
        decodeDecodeRunDocument(StrictReader(json), read, c.form);
        EXPECT_EQ(read, written) << c.name;
    }
    // A document is read only in the form it was written in.
    nlohmann::json json = nlohmann::json::object();
    // Written in the second form but read in the default one: the id keys and the shape of the
    // handle do not match, and the reader must throw instead of leaving those fields empty.
    encodeDecodeRunDocument(written, json, cases[1].form);
    DecodeRunDocument read;
    EXPECT_THROW(decodeDecodeRunDocument(StrictReader(json), read), StrictReadError);
}

TEST(DecodeRunDocument, ANumberThatIsNotFiniteWritesNoDocument) {
    struct Case {
        const char* name;
        void (*plant)(PhasedRunDocument&);
    };
    // The bad number is planted at a different depth in each row: a plain field, an array element,
    // an optional, and a field of an object within an array. A check that looked only at the top
    // level would miss some of them.
    const Case cases[] = {
        {"wallSeconds", [](PhasedRunDocument& d) { d.wallSeconds = std::numeric_limits<double>::quiet_NaN(); }},
        {"passSeconds", [](PhasedRunDocument& d) { d.passSeconds[1] = std::numeric_limits<double>::infinity(); }},
        {"tokensPerSecond", [](PhasedRunDocument& d) { d.tokensPerSecond = std::nan(""); }},
        {"phaseMetrics",
         [](PhasedRunDocument& d) { d.decodePhaseMetrics[0].passSeconds = std::numeric_limits<double>::infinity(); }},
    };
    for (const Case& c : cases) {
        PhasedRunDocument d = everyField();
        c.plant(d);
        EXPECT_EQ(documentText(d), "") << c.name;
    }
}

TEST(DecodeRunDocument, AMissingRequiredKeyIsRefused) {
    nlohmann::json json = nlohmann::json::parse(documentText(everyField()));
    // The text was complete before this, so the missing key is the only thing that can cause the
    // refusal.
    json.erase("outcome");
    EXPECT_THROW(readBack(json.dump()), StrictReadError);
}

TEST(DecodeRunDocument, PassFiguresFollowThePassesAndTheGeneratedIds) {
    struct Case {
        const char* name;
        std::vector<double> passes;
        std::vector<std::int64_t> generated;
        std::optional<double> prefill;
        double decode;
        std::int64_t decodeTokens;
        std::optional<double> tokensPerSecond;
    };
    // The first pass is the prefill and yields the first id, so passes of 0.5, 0.25 and 0.75 s
    // with three ids give 1.0 s of decode, 2 decode tokens and 2.0 tokens per second. With no
    // decode time the rate is absent, since a division by zero would give a figure that keeps the
    // document from being written.
    const Case cases[] = {
        {"cancelledBeforeAnyPass", {}, {}, std::nullopt, 0, 0, std::nullopt},
        {"onlyThePrefill", {0.5}, {7}, 0.5, 0, 0, std::nullopt},
        {"threeTokens", {0.5, 0.25, 0.75}, {7, 8, 9}, 0.5, 1.0, 2, 2.0},
        {"decodeTookNoTime", {0.5, 0.0}, {7, 8}, 0.5, 0, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        // The figures are already filled in at this point, so the rows expecting absent or zero
        // values also show that derivePassFigures clears old ones.
        PhasedRunDocument d = everyField();
        d.passSeconds = c.passes;
        d.generatedTokenIDs = c.generated;
        d.derivePassFigures();
        EXPECT_EQ(d.prefillSeconds, c.prefill) << c.name;
        // Exact comparison works here because 0.25, 0.5, 0.75 and their sums have exact binary
        // forms.
        EXPECT_EQ(d.decodeSeconds, c.decode) << c.name;
        EXPECT_EQ(d.decodeTokensCompleted, c.decodeTokens) << c.name;
        EXPECT_EQ(d.tokensPerSecond, c.tokensPerSecond) << c.name;
    }
}

TEST(DecodeRunDocument, TheLogitsDigestIsOverLittleEndianFloat32) {
    EXPECT_EQ(decodeRunLogitsSHA256({1.0F, -2.0F}), "ee4ac73c2bd27756ab82780f27c73a7bc4d3f0bb6acb37e008bc27eccd7e588b");
    // The same two values in the other order must give another digest, as a logit's position is
    // its token id.
    EXPECT_NE(decodeRunLogitsSHA256({1.0F, 2.0F}), decodeRunLogitsSHA256({2.0F, 1.0F}));
    EXPECT_EQ(decodeRunLogitsSHA256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(decodeRunLogitsSHA256({0.0F}), "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
}

}  // namespace
}  // namespace corvane
