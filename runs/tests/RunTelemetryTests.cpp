/*
 * Checks the records a run reports: byte counts and their differences, live telemetry, payload
 * flow samples, the closing summary, and the small identity and digest types. Sample builders
 * supply filled records that the JSON tests encode, damage in one place and decode again. Two
 * themes recur: a figure that cannot be worked out reliably is absent instead of wrong, and
 * decoding separates optional members, which may be missing or null, from required ones, which may
 * not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>

#include "platform/json/JSONText.hpp"
#include "runs/contract/RunRecords.hpp"
#include "runs/contract/RunTelemetry.hpp"

namespace corvane {
namespace {

// Adding anything to this value wraps round, and a double cannot hold it exactly, so it tests both
// overflow checks and integer JSON.
constexpr auto telemetryMaxU = std::numeric_limits<std::uint64_t>::max();
using Split = ByteAccounting;

struct DeltaCase {
    std::string name;
    // Braced values give the total first and then its two parts, the expert part last.
    Split later;
    Split earlier;
    std::optional<Split> delta;
};
std::ostream& operator<<(std::ostream& out, const DeltaCase& c) { return out << c.name; }

class ByteAccountingDelta : public ::testing::TestWithParam<DeltaCase> {};

// The delta is the later counts minus the earlier ones. It exists only if no count fell and the
// part differences, where both are known, add up to the total difference.
TEST_P(ByteAccountingDelta, IsAbsentWhenCountsGoBackOrDoNotAddUp) {
    EXPECT_EQ(GetParam().later.delta(GetParam().earlier), GetParam().delta);
}

// In "grew", 300 - 100 = 200 and each part gives 150 - 50 = 100, which adds up. In "partsOneShort"
// the parts give 50 + 49 = 99 against 100. In "expertWentBack" the differences 110 and -10 still
// sum to 100, so each part must be checked for going back by itself. A missing part leaves only
// the total.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteAccountingDelta,
    ::testing::Values(DeltaCase{"totalWentBack", {90, 50, 40}, {100, 50, 50}, std::nullopt},
                      DeltaCase{"onePartMissing", {200, std::nullopt, 100}, {100, 50, 50}, Split{100, {}, {}}},
                      DeltaCase{"partsOneShort", {200, 100, 99}, {100, 50, 50}, std::nullopt},
                      DeltaCase{"partsOneOver", {200, 100, 101}, {100, 50, 50}, std::nullopt},
                      DeltaCase{"expertWentBack", {200, 160, 40}, {100, 50, 50}, std::nullopt},
                      DeltaCase{"unchanged", {100, 50, 50}, {100, 50, 50}, Split{0, 0, 0}},
                      DeltaCase{"grew", {300, 150, 150}, {100, 50, 50}, Split{200, 100, 100}}),
    [](const auto& info) { return info.param.name; });

TEST(ByteAccounting, UnattributedAndSplitConsistency) {
    EXPECT_EQ((Split{100, 60, 40}.unattributedBytesRead()), std::optional<std::uint64_t>(0));
    // The parts sum to 110, more than the total, so there is no answer; an unsigned subtraction
    // would wrap to a huge number.
    EXPECT_EQ((Split{100, 60, 50}.unattributedBytesRead()), std::nullopt);
    EXPECT_EQ((Split{100, 60, {}}.unattributedBytesRead()), std::nullopt);
    // With one part unknown nothing contradicts the total, so the split counts as consistent.
    EXPECT_TRUE((Split{100, 60, {}}.isSplitConsistent()));
    // The parts would wrap round to 0 when added, so the sum has to be guarded against overflow.
    EXPECT_FALSE((Split{telemetryMaxU, telemetryMaxU, 1}.isSplitConsistent()));
    EXPECT_FALSE((Split{100, 60, 39}.isSplitConsistent()));
}

RunTelemetry sampleTelemetry() {
    RunTelemetry t;
    // Seconds since the start of 2001 in UTC, the reference date of Apple's Foundation. The ISO
    // form expected in the round-trip test is this same moment.
    t.at = fromSecondsSinceReferenceDate(818000000);
    t.elapsed = 1.5;
    t.phase = "decode 3";
    t.generationStage = RunGenerationStage::decode;
    t.tokensPerSecond = 2;
    t.bytes = {300, 200, 100};
    t.bytesPerSecond = 200;
    t.prefillBytes = Split{100, 50, 50};
    t.bytesPerToken = telemetryMaxU;
    t.decodeTokensCompleted = 3;
    t.declaredBudgetBytes = 1000;
    t.footprintBytes = 600;
    t.peakFootprintBytes = 700;
    t.setEntryFootprintBytes(500);
    t.residentBytes = 650;
    t.thermalState = ThermalStateName::fair;
    t.batteryLevel = 0.5f;
    // Only the read-ahead group is filled, which lets the JSON test see that the two empty groups
    // are left out.
    t.instrumentation =
        RunInstrumentationTelemetry{std::nullopt, RunReadAheadTelemetry{1, 2, 3, 4, 5, 6, 0.5, 0.25, 7}, std::nullopt};
    return t;
}

TEST(RunTelemetryJSON, RoundTripsWithExactKeysInBothDateForms) {
    const auto t = sampleTelemetry();
    const auto json = encodeRunTelemetry(t);
    // The default coding writes the date as a plain number, while the application document coding
    // writes ISO text with milliseconds. Decoding has to use the same coding as encoding.
    EXPECT_EQ(json["at"], 818000000.0);
    const std::set<std::string> keys{"at",
                                     "elapsed",
                                     "phase",
                                     "generationStage",
                                     "tokensPerSecond",
                                     "bytes",
                                     "bytesPerSecond",
                                     "prefillBytes",
                                     "bytesPerToken",
                                     "decodeTokensCompleted",
                                     "declaredBudgetBytes",
                                     "footprintBytes",
                                     "peakFootprintBytes",
                                     "entryFootprintBytes",
                                     "residentBytes",
                                     "mlxActiveBytes",
                                     "mlxCacheBytes",
                                     "mlxPeakBytes",
                                     "thermalState",
                                     "lowPowerMode",
                                     "batteryLevel",
                                     "instrumentation"};
    std::set<std::string> written;
    for (const auto& [key, value] : json.items()) written.insert(key);
    // Comparing whole sets catches an extra key as well as a missing one. The sample never sets
    // the mlx figures or lowPowerMode, yet their keys are still written.
    EXPECT_EQ(written, keys);
    EXPECT_EQ(json["instrumentation"].size(), 1u);
    EXPECT_TRUE(json["instrumentation"].contains("readAhead"));
    EXPECT_EQ(json["bytesPerToken"].get<std::uint64_t>(), telemetryMaxU);
    EXPECT_EQ(decodeRunTelemetry(StrictReader(json)), t);

    const auto iso = encodeRunTelemetry(t, RecordCoding::applicationDocument());
    EXPECT_EQ(iso["at"], "2026-12-03T14:13:20.000Z");
    EXPECT_EQ(decodeRunTelemetry(StrictReader(iso), RecordCoding::applicationDocument()), t);
}

TEST(RunTelemetryJSON, RefusesWhatItCannotWriteOrRead) {
    auto t = sampleTelemetry();
    // JSON has no NaN, so encoding throws instead of writing a substitute.
    t.elapsed = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(encodeRunTelemetry(t), JSONEncodingError);
    auto json = encodeRunTelemetry(sampleTelemetry());
    json["generationStage"] = "Decode";
    EXPECT_THROW(decodeRunTelemetry(StrictReader(json)), StrictReadError);
    // Null is fine for an optional member and reads as absent. It also repairs the document, so
    // the next throw can only come from the erased residentBytes.
    json["generationStage"] = nullptr;
    EXPECT_FALSE(decodeRunTelemetry(StrictReader(json)).generationStage.has_value());
    json.erase("residentBytes");
    EXPECT_THROW(decodeRunTelemetry(StrictReader(json)), StrictReadError);
    // Starts from a fresh document, since the old one lacks a required key and would throw
    // whatever the footprint held.
    json = encodeRunTelemetry(sampleTelemetry());
    json["footprintBytes"] = -1;
    EXPECT_THROW(decodeRunTelemetry(StrictReader(json)), StrictReadError);
    json["footprintBytes"] = 1.5;
    EXPECT_THROW(decodeRunTelemetry(StrictReader(json)), StrictReadError);
}

TEST(RunTelemetry, DerivedFigures) {
    RunTelemetry t;
    // An entry footprint of 0 means none was recorded: the key is left out, and growth is the
    // whole footprint of 40.
    t.setEntryFootprintBytes(0);
    t.footprintBytes = 40;
    EXPECT_FALSE(t.hasEntryFootprint());
    EXPECT_EQ(t.footprintGrowthBytes(), 40u);
    EXPECT_FALSE(encodeRunTelemetry(t).contains("entryFootprintBytes"));
    // No budget is declared yet, so the fraction is 0 instead of a division by zero.
    EXPECT_EQ(t.peakBudgetFraction(), 0);
    t.declaredBudgetBytes = 100;
    t.peakFootprintBytes = 100;
    EXPECT_EQ(t.budgetHeadroomBytes(), 0u);
    EXPECT_EQ(t.peakBudgetFraction(), 1);
    // A peak equal to the budget is still within it.
    EXPECT_TRUE(t.isWithinBudget());
    t.peakFootprintBytes = 101;
    // One byte over gives a headroom of 0, because the unsigned 100 - 101 would wrap round.
    EXPECT_EQ(t.budgetHeadroomBytes(), 0u);
    EXPECT_FALSE(t.isWithinBudget());
    EXPECT_TRUE(t.isByteAccountingReported());
    t.setEntryFootprintBytes(50);
    // The footprint of 40 is now below the entry value of 50, and growth stops at 0 for the same
    // reason.
    EXPECT_EQ(t.footprintGrowthBytes(), 0u);
}

TEST(RunPayloadFlowSample, RatesOnlyForAUsableWindow) {
    // Totals are 100 + 50 = 150 bytes, and the rate is 100 / 0.5 = 200 per second.
    RunPayloadFlowSample s{1, {}, 0.5, 100, 50, false};
    EXPECT_EQ(s.totalBytes(), std::optional<std::uint64_t>(150));
    EXPECT_EQ(s.deterministicBytesPerSecond(), std::optional<double>(200));
    // No rate can be formed from a window that is zero, negative, infinite or NaN.
    for (const double interval : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        s.intervalSeconds = interval;
        EXPECT_FALSE(s.hasUsableRates()) << interval;
        EXPECT_FALSE(s.expertBytesPerSecond().has_value());
    }
    s.intervalSeconds = 0.5;
    // The flag alone withdraws the total and the rates, although the window and the byte counts
    // are usable again.
    s.didOverflow = true;
    EXPECT_FALSE(s.hasUsableRates());
    EXPECT_FALSE(s.totalBytes().has_value());
    // The flag is false here, so the overflow must be found when the two counts are added.
    s = {1, {}, 0.5, telemetryMaxU, 1, false};
    EXPECT_FALSE(s.totalBytes().has_value());
    EXPECT_FALSE(s.hasUsableRates());
    const RunPayloadFlowSample round{7, fromSecondsSinceReferenceDate(12.5), 0.5, 1, 2, true};
    EXPECT_EQ(decodeRunPayloadFlowSample(StrictReader(encodeRunPayloadFlowSample(round))), round);
}

// Optional members stay unset, so the tests can see them left out. The handle is random, so two
// samples are never compared with each other; a decoded summary is compared with the one it was
// encoded from.
RunSummary sampleSummary() {
    RunSummary s;
    s.handle = RunHandleID::random();
    s.model = ModelID{"kimi-k3"};
    s.tokenIDs = {1, 2, -3};
    s.wallSeconds = 2.5;
    s.finalTelemetry = sampleTelemetry();
    s.peakFootprintBytes = 700;
    s.budgetRespected = true;
    s.headline = "MockRunner produced 3 simulated token(s)";
    s.lines = {"a", "b"};
    s.gitRevision = "0123456789ab";
    return s;
}

TEST(RunSummaryJSON, LeavesAbsentFieldsOutAndRoundTrips) {
    auto s = sampleSummary();
    auto json = encodeRunSummary(s);
    for (const auto* key : {"text", "tokensPerSecond", "logitsDigest", "resultJSON", "resultJSONFilename"}) {
        EXPECT_FALSE(json.contains(key)) << key;
    }
    // An empty list is written as [], not left out like an absent optional, because decoding
    // requires the member.
    EXPECT_EQ(json["thermalTrail"], nlohmann::json::array());
    EXPECT_EQ(json["handle"].size(), 1u);
    // A UUID in text form has 32 hex digits and 4 hyphens. The handle is an object with this one
    // member, whereas the model is a plain string.
    EXPECT_EQ(json["handle"]["rawValue"].get<std::string>().size(), 36u);
    EXPECT_EQ(json["model"], "kimi-k3");
    EXPECT_EQ(decodeRunSummary(StrictReader(json)), s);

    s.text = "hi";
    s.tokensPerSecond = 1.2;
    s.thermalTrail = {{ThermalStateName::serious, 0.5, "prefill"}};
    s.logitsDigest = RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, 0, std::string(64, 'a')};
    s.resultJSON = std::vector<std::uint8_t>{'{', '}'};
    s.resultJSONFilename = "result.json";
    json = encodeRunSummary(s, RecordCoding::applicationDocument());
    // The bytes are written as Base64: the two characters {} become three symbols and one padding
    // sign.
    EXPECT_EQ(json["resultJSON"], "e30=");
    EXPECT_EQ(json["logitsDigest"]["algorithm"], "sha256");
    EXPECT_EQ(json["thermalTrail"][0]["state"], "serious");
    EXPECT_EQ(decodeRunSummary(StrictReader(json), RecordCoding::applicationDocument()), s);
}

TEST(RunSummaryJSON, RefusesMissingOrMalformedMembers) {
    auto json = encodeRunSummary(sampleSummary());
    // Each copy is damaged in one place, so a throw can be traced to that member.
    auto noLines = json;
    noLines.erase("lines");
    EXPECT_THROW(decodeRunSummary(StrictReader(noLines)), StrictReadError);
    auto nullTrail = json;
    nullTrail["thermalTrail"] = nullptr;
    EXPECT_THROW(decodeRunSummary(StrictReader(nullTrail)), StrictReadError);
    auto nullText = json;
    // Null is accepted here because text is optional, unlike the required thermalTrail above.
    nullText["text"] = nullptr;
    EXPECT_FALSE(decodeRunSummary(StrictReader(nullText)).text.has_value());
    auto upperAlgorithm = json;
    upperAlgorithm["logitsDigest"] = {{"algorithm", "SHA256"}, {"tokenIndex", 0}, {"hex", ""}};
    EXPECT_THROW(decodeRunSummary(StrictReader(upperAlgorithm)), StrictReadError);
    auto badBase64 = json;
    // The padding sign is missing, and the reader insists on it.
    badBase64["resultJSON"] = "e30";
    EXPECT_THROW(decodeRunSummary(StrictReader(badBase64)), StrictReadError);
    auto s = sampleSummary();
    s.tokensPerSecond = std::numeric_limits<double>::infinity();
    EXPECT_THROW(encodeRunSummary(s), JSONEncodingError);
}

// A digest needs a token index of at least 0 and exactly 64 lowercase hex digits. Lengths 63 and
// 65 test both sides, and the leading "A" has the right length but the wrong case.
TEST(RunRecords, LogitsDigestWellFormedness) {
    const std::string good(64, 'f');
    EXPECT_TRUE((RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, 0, good}.isWellFormed()));
    EXPECT_FALSE((RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, -1, good}.isWellFormed()));
    EXPECT_FALSE((RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, 0, std::string(63, 'a')}.isWellFormed()));
    EXPECT_FALSE((RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, 0, std::string(65, 'a')}.isWellFormed()));
    EXPECT_FALSE((RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, 0, "A" + std::string(63, 'a')}.isWellFormed()));
    // An empty string holds no wrong digit, so this helper cannot stand in for the length check.
    EXPECT_FALSE(containsNonLowercaseHexDigit(""));
}

TEST(RunRecords, HandlesAndTokenIdentity) {
    const auto uuid = Uuid::random();
    EXPECT_EQ(RunHandleID{uuid}, RunHandleID{uuid});
    EXPECT_NE(RunHandleID::random(), RunHandleID::random());
    const TokenEvent a{3, 7, "x", 0.1, false, std::nullopt};
    TokenEvent b = a;
    // Changing the text makes the events unequal but leaves the id alone, so an id must not be
    // used to tell whether the content is the same.
    b.text = "y";
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id(), b.id());
}

}  // namespace
}  // namespace corvane
