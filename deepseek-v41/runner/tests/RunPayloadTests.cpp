// The V4.1 run document: what each outcome writes (a run cancelled before its first token, one
// token, a full run, runs that kept a session), the derived pass and block figures, the encoding
// rules (sorted keys, "\/", dates as seconds since 2001, no document with a non-finite number) and
// reading it back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunPayload.hpp"
#include "deepseek-v41/runner/testing/DeepSeekV41RunPayloadReading.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {
namespace {

// The seconds between 1970-01-01 and 2001-01-01.
constexpr std::int64_t referenceDateOffsetSeconds = 978'307'200;

// Builds a payload with fixed ids, revisions, date and sizes, so that a test varies just the
// outcome, the generated ids and the pass times. Those values reach the written bytes, and the
// fixed-document test hashes them, so changing one here changes that hash.
DeepSeekV41RunPayload basePayload(const std::string& outcome, std::vector<std::int64_t> generated,
                                  std::vector<double> passSeconds) {
    DeepSeekV41RunPayload p;
    p.handle = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    p.revision = "0123abc";
    p.outcome = outcome;
    p.artifactRoot = "/models/deepseek-v41";
    p.publicationRepository = "selvarek/DeepSeek-V4.1-Flash-corvane";
    p.publicationRevision = std::string(40, 'a');
    p.sourceRepository = "deepseek-ai/DeepSeek-V4.1-Flash";
    p.sourceRevision = std::string(40, 'b');
    p.inferenceRepository = "deepseek-ai/DeepSeek-V4.1-Flash";
    p.inferenceRevision = std::string(40, 'c');
    p.promptTokenIDs = {0, 11, 12, 13};
    p.requestedNewTokens = 3;
    p.generatedTokenIDs = std::move(generated);
    p.passSeconds = std::move(passSeconds);
    p.wallSeconds = 2.5;
    p.declaredBudgetBytes = 4'000'000'000;
    // The peak equals the declared budget to the byte, and budgetRespected is set by hand beside
    // it, not worked out from the two.
    p.peakFootprintBytes = 4'000'000'000;
    p.budgetRespected = true;
    // A system_clock time counts from 1970, so 978,307,200 + 100 seconds is 100 seconds after the
    // start of 2001. The document must then show telemetry.at as 100.0.
    p.telemetry.at = std::chrono::system_clock::time_point(std::chrono::seconds(referenceDateOffsetSeconds + 100));
    p.telemetry.phase = outcome;
    p.telemetry.generationStage = RunGenerationStage::terminal;
    p.configuration =
        DeepSeekV41EffectiveKnobs::resolve({}, DeepSeekV41RunnerScale::product(), 4'000'000'000).reportEntries();
    p.teardown = {true, true, false, false, 0};
    // The counts come from the payload's own vectors, because the parameter `generated` has
    // already been moved from. Taking its size here would not give a dependable number.
    p.referenceComparison = DeepSeekV41ReferenceCoverage::of(static_cast<std::int64_t>(p.promptTokenIDs.size()),
                                                             static_cast<std::int64_t>(p.generatedTokenIDs.size()));
    // Runs last, once the generated ids and pass times are in place, since the prefill and decode
    // figures follow from them. A test that edits passSeconds afterwards keeps the figures derived
    // here.
    p.derivePassFigures();
    return p;
}

// Sends a payload through the whole circle: encode to bytes, parse strictly, decode, encode again.
// The result must equal a direct encoding of the original, so a field the decoder drops or alters
// shows up as a difference. Callers get the second encoding, which means their checks cover values
// that survived both directions. The raw text goes out through `text` for checks that parsed JSON
// can't make, such as escaping and order.
nlohmann::json readBack(const DeepSeekV41RunPayload& payload, std::string* text = nullptr) {
    const auto bytes = deepSeekV41RunDocumentBytes(payload);
    EXPECT_TRUE(bytes.has_value());
    // gtest's ASSERT macros need a function returning void, so the failure is recorded with EXPECT
    // and the function returns by hand. The caller gets a null JSON value, on which `at` throws.
    if (!bytes) return {};
    const std::string document(bytes->begin(), bytes->end());
    if (text) *text = document;
    const DeepSeekV41RunPayload decoded = decodeDeepSeekV41RunPayload(StrictReader::parse(document));
    const nlohmann::json again = encodeDeepSeekV41RunPayload(decoded);
    EXPECT_EQ(again, encodeDeepSeekV41RunPayload(payload));
    return again;
}

TEST(V41RunPayload, ARunCancelledBeforeItsFirstTokenLeavesOutTheTokenFigures) {
    const DeepSeekV41RunPayload p = basePayload("cancelled", {}, {});
    std::string text;
    const nlohmann::json json = readBack(p, &text);
    EXPECT_EQ(json.at("runner"), "deepseek-v41-decode");
    EXPECT_EQ(json.at("outcome"), "cancelled");
    EXPECT_EQ(json.at("generatedTokenIDs"), nlohmann::json::array());
    // The decode count and time are written as zeros even when no pass ran, whereas the prefill
    // time and the rate in the list below have no value and so get no key.
    EXPECT_EQ(json.at("decodeTokensCompleted"), 0);
    EXPECT_EQ(json.at("decodeSeconds"), 0.0);
    for (const char* key :
         {"prefillSeconds", "tokensPerSecond", "logitsSHA256", "firstBlockTokens", "prefillPassTokens", "prefillPasses",
          "laterBlockTokens", "residentExpertBytes", "hostRetainedMemory", "profile", "instruments",
          "productMemoryPlan", "pinPlan", "session"}) {
        EXPECT_FALSE(json.contains(key)) << key;
    }
    // With no token generated no position was reached. Positions count from 0, so -1 marks that
    // case and can't be confused with position 0.
    EXPECT_EQ(json.at("referenceComparison").at("highestPositionReached"), -1);
    EXPECT_EQ(json.at("referenceComparison").at("beyondComparedRange"), false);
    EXPECT_EQ(json.at("teardown").size(), 5u);
    // Paths keep their slashes escaped, keys come sorted, the date is seconds since 2001.
    EXPECT_NE(text.find("\"artifactRoot\": \"\\/models\\/deepseek-v41\""), std::string::npos) << text;
    // Order has to be checked in the raw text, because nlohmann::json sorts object keys itself and
    // would hide a wrong order. If the first key were missing, find would return npos, the largest
    // value, and the comparison would fail.
    EXPECT_LT(text.find("\"absolutePeakFootprintBytes\""), text.find("\"artifactRoot\""));
    EXPECT_LT(text.find("\"wallSeconds\""), text.rfind("}"));
    EXPECT_EQ(json.at("telemetry").at("at"), 100.0);
    // The environment report codes itself (its unknown device figures are nulls); the document's
    // own keys are never null.
    for (const auto& [key, value] : json.items()) EXPECT_FALSE(value.is_null()) << key;
}

TEST(V41RunPayload, OneTokenHasAPrefillButNoDecodeRate) {
    // The single pass is the prefill, so its 0.75 seconds become prefillSeconds and nothing is
    // left over for decoding. A rate over zero tokens and zero seconds has no meaning, so its key
    // is left out.
    DeepSeekV41RunPayload p = basePayload("finished", {42}, {0.75});
    p.logitsSHA256 = decodeRunLogitsSHA256({1.0F, -2.0F});
    // A first block of 0 tokens writes no firstBlockTokens and gives 0 prefill passes, while the
    // pass size of 512 is still written. A later block of 1 token is left out too; the next test
    // shows 2 being written.
    p.setBlockFigures(0, 512, 1);
    const nlohmann::json json = readBack(p);
    EXPECT_EQ(json.at("prefillSeconds"), 0.75);
    EXPECT_EQ(json.at("decodeSeconds"), 0.0);
    EXPECT_EQ(json.at("decodeTokensCompleted"), 0);
    EXPECT_FALSE(json.contains("tokensPerSecond"));
    EXPECT_FALSE(json.contains("firstBlockTokens"));
    EXPECT_EQ(json.at("prefillPassTokens"), 512);
    EXPECT_EQ(json.at("prefillPasses"), 0);
    EXPECT_FALSE(json.contains("laterBlockTokens"));
    EXPECT_EQ(json.at("logitsSHA256").get<std::string>().size(), 64u);
    // The four prompt ids take positions 0 to 3, and the first token is produced from the last of
    // them, hence 3.
    EXPECT_EQ(json.at("referenceComparison").at("highestPositionReached"), 3);
}

TEST(V41RunPayload, AFullRunWritesEveryFigureItHolds) {
    // The first pass, 0.5 s, is the prefill. The other two add up to 0.25 + 0.25 = 0.5 s for two
    // tokens, which gives 4.0 tokens per second. These fractions are exact in binary, so the
    // doubles can be compared with plain equality.
    DeepSeekV41RunPayload p = basePayload("finished", {42, 43, 44}, {0.5, 0.25, 0.25});
    // 1025 tokens in passes of 512 fill two passes and leave one token over, so the count rounds
    // up to 3.
    p.setBlockFigures(1025, 512, 2);
    p.setResidentExperts(1'000, 7, 5);
    p.expertTileReads = 30;
    p.expertTileHits = 6;
    p.prefillExpertTileReads = 20;
    p.decodeExpertTileReads = 10;
    // The third part is unset and gets no key, which is why the object is expected to have two
    // entries, not three.
    p.hostRetainedMemory = DeepSeekV41HostRetainedMemoryRecord{DeepSeekV41HostRetainedMemory::zero(),
                                                               DeepSeekV41HostRetainedMemory::zero(), std::nullopt};
    p.instruments = DeepSeekV41InstrumentRecord{};
    p.instruments->logitsDump = "/tmp/v41-logits";
    p.thermalTrail = {{ThermalStateName::nominal, 0.1, "prefill"}};
    p.denseReadAheadDepth = 1;
    p.denseReadAheadBytes = 4096;
    std::string text;
    const nlohmann::json json = readBack(p, &text);
    EXPECT_EQ(json.at("tokensPerSecond"), 4.0);
    EXPECT_EQ(json.at("decodeTokensCompleted"), 2);
    EXPECT_EQ(json.at("firstBlockTokens"), 1025);
    EXPECT_EQ(json.at("prefillPasses"), 3);
    EXPECT_EQ(json.at("laterBlockTokens"), 2);
    EXPECT_EQ(json.at("residentExpertBytes"), 1'000);
    EXPECT_EQ(json.at("residentExpertTileReads"), 7);
    EXPECT_EQ(json.at("residentExpertTileHits"), 5);
    EXPECT_EQ(json.at("hostRetainedMemory").size(), 2u);
    EXPECT_EQ(json.at("configuration").at("denseReadDepth"), "4");
    EXPECT_EQ(json.at("thermalTrail").size(), 1u);
    // This path sits inside the nested instruments record, so it shows that slash escaping reaches
    // below the top level.
    EXPECT_NE(text.find("\\/tmp\\/v41-logits"), std::string::npos);
}

// A later turn's session: 12 positions reused from the restored state, 5 new ids fed as one block.
DeepSeekV41SessionRecord continuedSession() {
    DeepSeekV41SessionRecord record;
    record.restoredFrom = "/Sessions/4F1C.v41session";
    record.path = DeepSeekV41SessionRecord::Path::continued;
    record.reusedPositions = 12;
    record.newTokens = 5;
    record.laterTurns = DeepSeekV41LaterTurnShape::block;
    // The block starts at 12, right after the reused positions 0 to 11, and its 5 ids end at
    // position 16. The replayed record below ends at the same place, since 11 + 6 is also 17.
    record.laterBlocks = std::vector<DeepSeekV41SessionRecord::Block>{{12, 5}};
    record.promptPasses = 1;
    record.restoreSeconds = 0.125;
    record.checkpoint = DeepSeekV41SessionOptions::Checkpoint::atRelease;
    record.snapshotWrittenTo = "/Sessions/4F1C.v41session";
    record.snapshotBytes = 65'536;
    record.snapshotPositions = 19;
    record.snapshotTokenSHA256 = std::string(64, 'e');
    record.snapshotSeconds = 0.25;
    record.snapshotWrites = 1;
    record.snapshotWriteSeconds = std::vector<double>{0.25};
    // firstBlockTokens, replayedPasses and fallbackReason stay unset, and the expected JSON for
    // this record has no such keys.
    return record;
}

// The same turn after its file was damaged: the whole prompt replayed, the reader's refusal kept.
DeepSeekV41SessionRecord notRestoredSession() {
    DeepSeekV41SessionRecord record;
    record.restoredFrom = "/Sessions/4F1C.v41session";
    record.path = DeepSeekV41SessionRecord::Path::replayed;
    record.firstBlockTokens = 10;
    record.replayedPasses = 2;
    record.laterTurns = DeepSeekV41LaterTurnShape::block;
    record.laterBlocks = std::vector<DeepSeekV41SessionRecord::Block>{{11, 6}};
    record.promptPasses = 5;
    record.fallbackReason =
        "the session state was not restored: V4.1 session state refused at payloadSHA256: the payload does not "
        "hash to the header's digest";
    record.restoreSeconds = 0.0625;
    record.checkpoint = DeepSeekV41SessionOptions::Checkpoint::atRelease;
    record.snapshotWrites = 0;
    // An empty list is a value and is written as [], just as the zero count above is written as 0.
    // The snapshot path, size, positions, hash and seconds are never assigned here, so their keys
    // are absent.
    record.snapshotWriteSeconds = std::vector<double>{};
    return record;
}

// Hashes the text's bytes in place through a span, without copying them, and returns the digest as
// hex for comparison with a literal.
std::string sha256Text(const std::string& text) {
    const auto digest =
        SHA256::digest(std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
    return hexString(std::span<const std::uint8_t>(digest));
}

TEST(V41RunPayload, AFixedDocumentWritesExactlyTheseKeysAndBytes) {
    DeepSeekV41RunPayload p = basePayload("finished", {42, 43, 44}, {0.5, 0.25, 0.25});
    p.setBlockFigures(1025, 512, 2);
    p.setResidentExperts(1'000, 7, 5);
    // A literal stands in the field because the test needs a fixed string of the right length, not
    // a hash of real logits.
    p.logitsSHA256 = std::string(64, 'c');
    p.peakFootprintSource = "VmHWM";
    p.peakFootprintNote = "a note";
    DeepSeekV4PhaseMetrics prefill;
    prefill.deterministicReadCount = 3;
    prefill.passSeconds = 0.5;
    p.prefillPhaseMetrics = prefill;
    p.decodePhaseMetrics = {prefill};
    p.byteAccountingReported = true;
    PinPlan plan;
    plan.budgetBytes = 4'000'000'000;
    plan.layerCount = 4;
    p.pinPlan = plan;
    p.thermalTrail = {{ThermalStateName::nominal, 0.1, "prefill"}};
    p.denseReadAheadDepth = 1;
    p.denseReadAheadBytes = 4096;
    const auto bytes = deepSeekV41RunDocumentBytes(p);
    // ASSERT ends the test here, since the next line dereferences the optional.
    ASSERT_TRUE(bytes.has_value());
    const std::string text(bytes->begin(), bytes->end());
    std::string keys;
    const nlohmann::json json = nlohmann::json::parse(text);
    // Parsing sorts the keys again, so this list pins which top-level keys exist. Their order in
    // the bytes is pinned by the hash below. Each name is followed by a space, so the expected
    // string ends with one too.
    for (const auto& item : json.items()) keys += item.key() + " ";
    // The keys in their written (sorted) order.
    EXPECT_EQ(keys,
              "absolutePeakFootprintBytes artifactRoot budgetRespected byteAccountingReported configuration "
              "declaredBudgetBytes decodeExpertTileHits decodeExpertTileReads decodePhaseMetrics decodeSeconds "
              "decodeTokensCompleted denseReadAheadBytes denseReadAheadDepth entryFootprintBytes environment "
              "expertTileHits expertTileReads firstBlockTokens generatedTokenIDs handle inferenceRepository "
              "inferenceRevision laterBlockTokens logitsSHA256 outcome passSeconds peakFootprintBytes "
              "peakFootprintNote peakFootprintSource pinPlan pinnedBlockCount pinnedOutputHead pinnedResidentBytes "
              "prefillExpertTileHits prefillExpertTileReads prefillPassTokens prefillPasses prefillPhaseMetrics "
              "prefillSeconds promptTokenIDs publicationRepository publicationRevision referenceComparison "
              "requestedNewTokens residentExpertBytes residentExpertTileHits residentExpertTileReads revision runner "
              "sourceRepository sourceRevision teardown telemetry thermalTrail tokensPerSecond wallSeconds ");
    // The hash covers what parsed JSON ignores: spacing, number formatting, escapes and key order,
    // at all depths. A failure prints the document, because the hash alone can't show what
    // changed. The key list is compared first, so an added or missing top-level key is reported by
    // name.
    EXPECT_EQ(sha256Text(text), "e6b2b047b383dbdcd822c91c3d2e2323ca31edebd02b65916c4f01fae867e9a7") << text;
}

TEST(V41RunPayload, ARunThatKeptASessionWritesItsRecordUnderSession) {
    struct Case {
        std::string name;
        DeepSeekV41SessionRecord session;
        std::string golden;
    };
    // The goldens are compared as parsed JSON, so they can list keys in reading order and leave
    // slashes unescaped. Equality still fails on an extra key, so they also pin what an unset
    // field leaves out.
    const std::vector<Case> cases{
        {"continued", continuedSession(), R"({
            "restoredFrom": "/Sessions/4F1C.v41session",
            "path": "continued",
            "reusedPositions": 12,
            "newTokens": 5,
            "laterTurns": "block",
            "laterBlocks": [{"start": 12, "tokens": 5}],
            "promptPasses": 1,
            "restoreSeconds": 0.125,
            "checkpoint": "at-release",
            "snapshotWrittenTo": "/Sessions/4F1C.v41session",
            "snapshotBytes": 65536,
            "snapshotPositions": 19,
            "snapshotTokenSHA256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
            "snapshotSeconds": 0.25,
            "snapshotWrites": 1,
            "snapshotWriteSeconds": [0.25]})"},
        {"not restored, with the reader's reason", notRestoredSession(), R"({
            "restoredFrom": "/Sessions/4F1C.v41session",
            "path": "replayed",
            "firstBlockTokens": 10,
            "replayedPasses": 2,
            "laterTurns": "block",
            "laterBlocks": [{"start": 11, "tokens": 6}],
            "promptPasses": 5,
            "fallbackReason": "the session state was not restored: V4.1 session state refused at payloadSHA256: the payload does not hash to the header's digest",
            "restoreSeconds": 0.0625,
            "checkpoint": "at-release",
            "snapshotWrites": 0,
            "snapshotWriteSeconds": []})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekV41RunPayload p = basePayload("finished", {42, 43}, {0.5, 0.25});
        p.session = c.session;
        std::string text;
        const nlohmann::json json = readBack(p, &text);
        EXPECT_EQ(json.at("session"), nlohmann::json::parse(c.golden));
        // The session's path is written as the other paths are, with its slashes escaped.
        EXPECT_NE(text.find("\\/Sessions\\/4F1C.v41session"), std::string::npos) << text;
        const DeepSeekV41RunPayload decoded = decodeDeepSeekV41RunPayload(StrictReader::parse(text));
        // Comparing the records themselves goes further than readBack, which compares encodings:
        // here the decoded fields must equal the ones set above, including which are unset.
        EXPECT_EQ(decoded.session, c.session);
    }
}

TEST(V41RunPayload, ASessionRecordIsReadAsStrictlyAsTheRest) {
    DeepSeekV41RunPayload p = basePayload("finished", {42}, {0.5});
    p.session = continuedSession();
    nlohmann::json json = encodeDeepSeekV41RunPayload(p);
    // The JSON tree is edited after encoding because the record's own field holds a whole count.
    // 19.5 is a valid JSON number, so the refusal has to come from the decoder's type check, not
    // from parsing.
    json["session"]["snapshotPositions"] = 19.5;
    try {
        (void)decodeDeepSeekV41RunPayload(StrictReader(json));
        ADD_FAILURE() << "a fractional position count was read";
    } catch (const StrictReadError& error) {
        // The message is checked as well as the throw, which is why this is a try block and not
        // EXPECT_THROW. It must name the full path from the root, so a reader can find the bad
        // field inside the nested record.
        EXPECT_EQ(std::string(error.what()), "$.session.snapshotPositions: expected integer");
    }
    json["session"].erase("path");
    EXPECT_THROW((void)decodeDeepSeekV41RunPayload(StrictReader(json)), StrictReadError);

    // A non-finite restore time leaves no document at all.
    p.session->restoreSeconds = std::numeric_limits<double>::infinity();
    // The edits above changed the JSON copy, not `p`, so the infinite time is the only thing wrong
    // with this payload.
    EXPECT_FALSE(deepSeekV41RunDocumentBytes(p).has_value());
}

TEST(V41RunPayload, DerivedFiguresFollowTheirRules) {
    // One token was decoded in 0.0 seconds. Dividing would give infinity, and a non-finite number
    // stops the whole document from being written, so the rate is left unset.
    DeepSeekV41RunPayload zeroDecode = basePayload("finished", {1, 2}, {0.5, 0.0});
    EXPECT_FALSE(zeroDecode.tokensPerSecond.has_value());
    // With 0 resident bytes there are no resident experts to report on, so the 9 reads passed in
    // are not kept.
    zeroDecode.setResidentExperts(0, 9, 9);
    EXPECT_FALSE(zeroDecode.residentExpertTileReads.has_value());
    // A pass size of 0 can't divide the 4 tokens into passes, so the pass count stays unset while
    // the first block is still recorded.
    zeroDecode.setBlockFigures(4, 0, 0);
    EXPECT_EQ(zeroDecode.firstBlockTokens, 4);
    EXPECT_FALSE(zeroDecode.prefillPasses.has_value());
}

TEST(V41RunPayload, ANonFiniteNumberAnywhereLeavesNoDocument) {
    DeepSeekV41RunPayload p = basePayload("finished", {1, 2}, {0.5, 0.25});
    // The figures were derived before this line, so decodeSeconds is still 0.25 and the NaN sits
    // only in the list. JSON has no way to write NaN, and nlohmann::json would print null in its
    // place, so the value must be caught before the text is made.
    p.passSeconds[1] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(deepSeekV41RunDocumentBytes(p).has_value());
    DeepSeekV41RunPayload nested = basePayload("finished", {1}, {0.5});
    // The second case puts the bad number in a nested record, so a check of the top-level fields
    // alone would not pass.
    nested.telemetry.tokensPerSecond = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(deepSeekV41RunDocumentBytes(nested).has_value());
}

}  // namespace
}  // namespace corvane
