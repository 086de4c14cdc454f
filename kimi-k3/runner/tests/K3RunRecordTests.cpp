/*
 * Checks how a run's facts become its written JSON record: logit ranking, publication status, byte
 * accounting and the encoding itself. The parameterized suites feed tables of small named inputs
 * to K3LogitFindings, K3ArtifactPublication and bytesBalanced, whose results the record carries.
 * The encoding tests start from one minimal cancelled payload, change the fields they care about,
 * and pass it through k3RunRecordBytes. Some then read the parsed JSON, while others search or
 * hash the raw text, because parsing hides escaping, spacing and key order.
 */
#include "kimi-k3/runner/K3RunRecord.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "storage/hashing/SHA256.hpp"

namespace corvane {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// One input and the findings expected from it. `ids` is the full expected ranking, best first. An
// empty `gap` means no gap may be reported, which differs from a gap of 0.0. `nonFinite` counts
// infinities of both signs as well as NaN.
struct RankingCase {
    std::string name;
    std::vector<float> logits;
    std::vector<std::int64_t> ids;
    std::optional<double> gap;
    std::int64_t nonFinite = 0;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const RankingCase& c, std::ostream* out) { *out << c.name; }

class K3LogitRanking : public ::testing::TestWithParam<RankingCase> {};

// Compares the ids as one vector, so a wrong order, a missing entry and an extra entry all fail in
// the same check.
TEST_P(K3LogitRanking, RanksByValueThenLowerIdWithNaNLast) {
    const RankingCase& c = GetParam();
    const K3LogitFindings findings = K3LogitFindings::of(c.logits);
    std::vector<std::int64_t> ids;
    for (const auto& top : findings.top8) ids.push_back(top.id);
    EXPECT_EQ(ids, c.ids);
    if (c.gap) {
        ASSERT_TRUE(findings.top1Top2Gap.has_value());
        // NaN is unequal even to itself, so EXPECT_EQ could not confirm an expected NaN.
        if (std::isnan(*c.gap)) {
            EXPECT_TRUE(std::isnan(*findings.top1Top2Gap));
        } else {
            // The comparison is exact, with no tolerance. It also works for an infinite gap, since
            // infinity equals itself.
            EXPECT_EQ(*findings.top1Top2Gap, *c.gap);
        }
    } else {
        EXPECT_FALSE(findings.top1Top2Gap.has_value());
    }
    EXPECT_EQ(findings.nonFiniteLogits, c.nonFinite);
}

// In the NaN case the order is 2.0 (id 2), -1.0 (id 1), -inf (id 4), then the two NaNs by id (0,
// 3). The gap is 2.0 - (-1.0) = 3.0, and two NaNs plus one infinity make 3 non-finite logits. With
// infinity on top the gap is inf - 1.0 = inf. The last case computes its expected gap from floats
// because 1.1f - 1.0f is about 0.10000002, which an exact comparison with 0.1 would reject.
INSTANTIATE_TEST_SUITE_P(
    Cases, K3LogitRanking,
    ::testing::Values(RankingCase{"TiesKeepVocabularyOrder", {1.0f, 3.0f, 3.0f, 2.0f}, {1, 2, 3, 0}, 0.0, 0},
                      RankingCase{"SingleLogitHasNoGap", {0.5f}, {0}, std::nullopt, 0},
                      RankingCase{"NoLogits", {}, {}, std::nullopt, 0},
                      RankingCase{"NaNRanksAfterEveryNumber", {nan, -1.0f, 2.0f, nan, -inf}, {2, 1, 4, 0, 3}, 3.0, 3},
                      RankingCase{"InfinityRanksFirst", {1.0f, inf, 0.0f}, {1, 0, 2}, inf, 1},
                      RankingCase{
                          "OnlyTheTopEightAreKept", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2}, 1.0, 0},
                      RankingCase{"GapIsTakenInSinglePrecision", {1.0f, 1.1f}, {1, 0}, double(1.1f - 1.0f), 0}),
    [](const auto& info) { return info.param.name; });

struct PublicationCase {
    std::string name;
    std::string repository;
    bool published = true;
};

void PrintTo(const PublicationCase& c, std::ostream* out) { *out << c.name; }

class K3Publication : public ::testing::TestWithParam<PublicationCase> {};

// The development setting is written only for an unpublished repository, so its key must be
// absent, not null or empty, for a published one. The revision is written either way.
TEST_P(K3Publication, UnpublishedRepositoriesNameTheDevelopmentSetting) {
    const auto publication = K3ArtifactPublication::of(GetParam().repository, "abc");
    EXPECT_EQ(publication.published, GetParam().published);
    nlohmann::json json = publication;
    // This check has to come before the lookup below: operator[] on a non-const json object
    // inserts a null for a key that is missing, after which contains() would return true.
    EXPECT_EQ(json.contains("developmentSetting"), !GetParam().published);
    if (!GetParam().published) {
        EXPECT_EQ(json["developmentSetting"], "corvane.development.bindUnpublishedCodedKimiK3");
    }
    EXPECT_EQ(json["revision"], "abc");
}

// Only a leading "unpublished/" marks a repository as unpublished, and letter case does not
// matter: "UnPublished/k3" is unpublished, while "x/unpublished/k3" counts as published because
// the word is not at the start.
INSTANTIATE_TEST_SUITE_P(Cases, K3Publication,
                         ::testing::Values(PublicationCase{"Published", "oxel/kimi-k3", true},
                                           PublicationCase{"Unpublished", "unpublished/k3", false},
                                           PublicationCase{"UnpublishedAnyCase", "UnPublished/k3", false},
                                           PublicationCase{"PrefixElsewhere", "x/unpublished/k3", true}),
                         [](const auto& info) { return info.param.name; });

// The three values in `bytes` are the total, the deterministic part and the expert part, in that
// order. The expert part is optional.
struct BalanceCase {
    std::string name;
    ByteAccounting bytes;
    bool balanced = true;
};

void PrintTo(const BalanceCase& c, std::ostream* out) { *out << c.name; }

class K3BytesBalanced : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(K3BytesBalanced, PartsMustAddUpToTheTotal) { EXPECT_EQ(bytesBalanced(GetParam().bytes), GetParam().balanced); }

// The overflowing case guards against a wrapped sum: UINT64_MAX + 6 is 5 in 64-bit arithmetic,
// which would match the total of 5. With the expert part absent there is no full sum to compare,
// so 10 against 4 still counts as balanced.
INSTANTIATE_TEST_SUITE_P(Cases, K3BytesBalanced,
                         ::testing::Values(BalanceCase{"Balanced", {10, 4, 6}, true},
                                           BalanceCase{"Short", {10, 4, 5}, false},
                                           BalanceCase{"ExpertPartAbsent", {10, 4, std::nullopt}, true},
                                           BalanceCase{"Overflowing", {5, UINT64_MAX, 6}, false}),
                         [](const auto& info) { return info.param.name; });

// The smallest payload these tests encode, and the base the others modify. Optional fields stay
// unset so that their keys can be shown to be missing, and the slashes in artifactRoot give the
// escaping check something to find.
K3RunPayload cancelledBeforeTheFirstPass() {
    K3RunPayload p;
    // The handle is new on each call, so a test that compares whole records must replace it with a
    // fixed one.
    p.handle = RunHandleID::random().rawValue.text();
    p.revision = "rev";
    p.outcome = "cancelled";
    p.artifactRoot = "/models/k3";
    p.promptTokenIDs = {1, 2};
    p.requestedNewTokens = 4;
    p.configuration = {{"blobReference", "absolutePath"}};
    p.telemetry.phase = "cancelled";
    p.telemetry.generationStage = RunGenerationStage::terminal;
    p.bytes = {0, 0, 0};
    return p;
}

// Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions work only in functions
// returning void. If encoding fails, the caller gets an empty string, and parsing that throws, so
// the test still ends as a failure.
std::string recordText(const K3RunPayload& payload) {
    const auto bytes = k3RunRecordBytes(payload);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(K3RunRecordEncoding, ACancelledRunBeforeItsFirstPassWritesNoLogitKeys) {
    const std::string text = recordText(cancelledBeforeTheFirstPass());
    const auto json = nlohmann::json::parse(text);
    // Unset optional values are left out entirely; a key written with null would fail here too.
    for (const char* key :
         {"logitsSHA256", "top1Top2Gap", "nonFiniteLogits", "minimumRelativeRoutingMargin", "routingDecisions",
          "prefillSeconds", "tokensPerSecond", "pinPlan", "coding", "artifactPublication"}) {
        EXPECT_FALSE(json.contains(key)) << key;
    }
    // Together with the size check below, this list closes the set of top-level keys: a key added
    // to the record fails the count even if neither list names it.
    for (const char* key : {"runner",
                            "handle",
                            "revision",
                            "outcome",
                            "environment",
                            "artifactRoot",
                            "translatedDirectory",
                            "globalsDirectory",
                            "configOrigin",
                            "promptTokenIds",
                            "requestedNewTokens",
                            "generatedTokenIds",
                            "top8",
                            "wallSeconds",
                            "translateSeconds",
                            "openSeconds",
                            "decodeSeconds",
                            "passSeconds",
                            "phaseSummaries",
                            "layerSeconds",
                            "bytes",
                            "bytesBalanced",
                            "expertReadCount",
                            "gatherCount",
                            "expertPoolBudgetBytes",
                            "mlxPeakBytes",
                            "deterministicReadAhead",
                            "readAheadSkippedLayers",
                            "pinnedTier",
                            "declaredBudgetBytes",
                            "peakFootprintBytes",
                            "budgetRespected",
                            "telemetry",
                            "thermalTrail",
                            "configuration",
                            "teardown",
                            "containerCoded"}) {
        EXPECT_TRUE(json.contains(key)) << key;
    }
    // The 37 keys of such a record, the read path the run used, and where its peak came from with
    // the largest sample beside it.
    EXPECT_EQ(json.size(), 40u);
    EXPECT_EQ(json["peakFootprintSource"], "sampled");
    EXPECT_FALSE(json.contains("peakFootprintNote"));
    EXPECT_EQ(json["readPath"]["uncachedRequested"], false);
    EXPECT_EQ(json["runner"], "k3-decode");
    // Empty lists are written as [], unlike unset optionals, whose keys disappear.
    EXPECT_EQ(json["generatedTokenIds"], nlohmann::json::array());
    EXPECT_EQ(json["top8"], nlohmann::json::array());
    EXPECT_EQ(json["decodeSeconds"], 0.0);
    EXPECT_EQ(json["teardown"].size(), 10u);
    // Slashes are escaped, keys sorted, pretty-printed; the date is a number of seconds since 2001.
    EXPECT_NE(text.find(R"("artifactRoot": "\/models\/k3")"), std::string::npos);
    // Key order has to be read from the raw text, since nlohmann::json sorts object keys itself
    // when it parses.
    EXPECT_LT(text.find("\"artifactRoot\""), text.find("\"bytes\""));
    EXPECT_NE(text.find("\n  \""), std::string::npos);
    EXPECT_TRUE(json["telemetry"]["at"].is_number());
}

// Carries ranking results through to the JSON. The logits tie at 3.0, so id 1 comes before id 2
// and the gap is 0.0. That zero, like the zero count of non-finite logits, must still be written,
// because a set optional holding zero is not an unset one.
TEST(K3RunRecordEncoding, AFinishedRunWritesItsLogitFindings) {
    K3RunPayload p = cancelledBeforeTheFirstPass();
    p.outcome = "finished";
    const std::vector<float> logits{1.0f, 3.0f, 3.0f, 2.0f};
    const auto findings = K3LogitFindings::of(logits);
    p.logitsSHA256 = decodeRunLogitsSHA256(logits);
    p.top8 = findings.top8;
    p.top1Top2Gap = findings.top1Top2Gap;
    p.nonFiniteLogits = findings.nonFiniteLogits;
    p.minimumRelativeRoutingMargin = 0.25;
    p.routingDecisions = 12;
    p.artifactPublication = K3ArtifactPublication::of("oxel/k3", "main");
    const auto json = nlohmann::json::parse(recordText(p));
    EXPECT_EQ(json["top8"], nlohmann::json::parse(R"([{"id":1,"logit":3.0},{"id":2,"logit":3.0},
        {"id":3,"logit":2.0},{"id":0,"logit":1.0}])"));
    EXPECT_EQ(json["top1Top2Gap"], 0.0);
    EXPECT_EQ(json["nonFiniteLogits"], 0);
    EXPECT_EQ(json["routingDecisions"], 12);
    EXPECT_EQ(json["artifactPublication"]["published"], true);
    EXPECT_FALSE(json["artifactPublication"].contains("developmentSetting"));
}

// A finished run's record with every optional field set, so that any change to a key, its
// spelling, its form or its value shows in the written bytes.
K3RunPayload everyFieldRecord() {
    K3RunPayload p = cancelledBeforeTheFirstPass();
    // A constant handle replaces the random one; otherwise the hash of the record would differ on
    // each run.
    p.handle = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    p.outcome = "finished";
    p.translatedDirectory = "/models/k3/translated";
    p.globalsDirectory = "/models/k3/globals";
    p.configOrigin = "artifact";
    p.generatedTokenIDs = {5, 6, 7};
    p.logitsSHA256 = std::string(64, 'c');
    // Ranks as ids 1, 2, 0 with logits 3.0, 2.0, 1.0, which agrees with the gap of 1.0 set next.
    p.top8 = K3LogitFindings::of({1.0f, 3.0f, 2.0f}).top8;
    p.top1Top2Gap = 1.0;
    p.nonFiniteLogits = 0;
    p.minimumRelativeRoutingMargin = 0.25;
    p.routingDecisions = 12;
    p.wallSeconds = 2.5;
    p.translateSeconds = 0.125;
    p.openSeconds = 0.25;
    p.prefillSeconds = 0.5;
    p.decodeSeconds = 1.25;
    // The timings fit together: the first pass equals prefillSeconds, the other two add up to
    // decodeSeconds (0.625 + 0.625 = 1.25), and two tokens in 1.25 s give the rate of 1.6.
    p.passSeconds = {0.5, 0.625, 0.625};
    p.tokensPerSecond = 1.6;
    p.layerSeconds = {0.25, 0.375};
    p.bytes = {30, 10, 20};
    p.expertReadCount = 4;
    p.gatherCount = 3;
    p.expertPoolBudgetBytes = 1'000'000;
    p.mlxPeakBytes = 2'000'000;
    p.readAheadSkippedLayers = {1};
    p.declaredBudgetBytes = 4'000'000'000;
    p.peakFootprintBytes = 3'000'000'000;
    p.peakFootprintSource = "VmHWM";
    p.sampledPeakFootprintBytes = 2'900'000'000;
    p.peakFootprintNote = "a note";
    p.statedFloorBytes = 1'500'000'000;
    p.workingReserveBytes = 500'000'000;
    p.thermalTrail = {ThermalTransition{ThermalStateName::nominal, 0, "starting"}};
    PinPlan plan;
    plan.budgetBytes = 4'000'000'000;
    plan.layerCount = 4;
    p.pinPlan = plan;
    p.teardown.sourceShutDown = true;
    p.teardown.outstandingStagedBytes = 7;
    p.containerCoded = true;
    // Assigning a default-constructed value is enough to set the optional, so its key is written
    // even though no field was filled in.
    p.coding = CodedRunRecord{};
    p.artifactPublication = K3ArtifactPublication::of("unpublished/k3", "main");
    p.readPath.uncachedRequested = true;
    p.readPath.denseDirectBytes = 8;
    p.readPipeline = ReadPipelineCounters{};
    // This field has no top-level key of its own in the expected list below.
    p.readArenaPages = ReadBufferPages{};
    return p;
}

// Hashes the exact bytes of the text, so a change in spacing, escaping or number format changes
// the result.
std::string sha256Text(const std::string& text) {
    const auto digest =
        SHA256::digest(std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
    return hexString(std::span<const std::uint8_t>(digest));
}

// Pins the record in two steps. The key list gives a readable failure when a name is added,
// dropped or respelled; the hash catches everything else, including values and layout. A
// deliberate change to the keys needs both expectations updated, while a change of form or value
// alone needs the new hash.
TEST(K3RunRecordEncoding, AFixedRecordWritesExactlyTheseKeysAndBytes) {
    const std::string text = recordText(everyFieldRecord());
    std::string keys;
    const nlohmann::json json = nlohmann::json::parse(text);
    // Each key is followed by a space, so the expected string ends in one as well.
    for (const auto& item : json.items()) keys += item.key() + " ";
    // The keys in their written (sorted) order.
    EXPECT_EQ(keys,
              "artifactPublication artifactRoot budgetRespected bytes bytesBalanced coding configOrigin configuration "
              "containerCoded declaredBudgetBytes decodeSeconds deterministicReadAhead environment "
              "expertPoolBudgetBytes expertReadCount gatherCount generatedTokenIds globalsDirectory handle "
              "layerSeconds logitsSHA256 minimumRelativeRoutingMargin mlxPeakBytes nonFiniteLogits openSeconds outcome "
              "passSeconds peakFootprintBytes peakFootprintNote peakFootprintSource phaseSummaries pinPlan pinnedTier "
              "prefillSeconds promptTokenIds readAheadSkippedLayers readPath readPipeline requestedNewTokens revision "
              "routingDecisions runner sampledPeakFootprintBytes statedFloorBytes teardown telemetry thermalTrail "
              "tokensPerSecond top1Top2Gap top8 translateSeconds translatedDirectory wallSeconds workingReserveBytes ");
    // The handle is written as an object with a rawValue member, not as a plain string.
    EXPECT_EQ(json["handle"], nlohmann::json::parse(R"({"rawValue":"3F2504E0-4F89-41D3-9A0C-0305E82C3301"})"));
    // Prints the whole record on failure, since two differing hashes alone would not show what
    // changed.
    EXPECT_EQ(sha256Text(text), "305d3feb570da20b7e41c928298cd11ccebfd260ccf4f21a5893380214a6be1a") << text;
}

// `spoil` is a plain function pointer, so the lambdas in the table must not capture anything.
struct NonFiniteCase {
    std::string name;
    void (*spoil)(K3RunPayload&);
};

void PrintTo(const NonFiniteCase& c, std::ostream* out) { *out << c.name; }

class K3RunRecordNonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

// Encodes the payload once before spoiling it, which proves that the later refusal comes from the
// spoiled field. JSON has no notation for NaN or infinity, so the encoder returns no bytes at all
// rather than a partial record.
TEST_P(K3RunRecordNonFinite, AnyNonFiniteNumberLeavesNoRecord) {
    K3RunPayload p = cancelledBeforeTheFirstPass();
    ASSERT_TRUE(k3RunRecordBytes(p).has_value());
    GetParam().spoil(p);
    EXPECT_FALSE(k3RunRecordBytes(p).has_value());
}

// The cases place the bad value at different depths: in optionals, inside lists, and within nested
// telemetry, read-ahead and thermal entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, K3RunRecordNonFinite,
    ::testing::Values(
        NonFiniteCase{"TopLogit",
                      [](K3RunPayload& p) {
                          // NaN ranks second here, after 1.0, yet is still among the top entries.
                          // The gap is left unset, so the logit alone must cause the refusal.
                          p.top8 = K3LogitFindings::of({nan, 1.0f}).top8;
                      }},
        NonFiniteCase{"Gap", [](K3RunPayload& p) { p.top1Top2Gap = std::numeric_limits<double>::infinity(); }},
        NonFiniteCase{"Margin", [](K3RunPayload& p) { p.minimumRelativeRoutingMargin = std::nan(""); }},
        NonFiniteCase{"PassTime",
                      [](K3RunPayload& p) {
                          // The bad value comes second, so checking only the first element would
                          // miss it.
                          p.passSeconds = {1.0, std::nan("")};
                      }},
        NonFiniteCase{"TelemetryRate",
                      [](K3RunPayload& p) { p.telemetry.tokensPerSecond = -std::numeric_limits<double>::infinity(); }},
        NonFiniteCase{"ReadAheadWait",
                      [](K3RunPayload& p) { p.deterministicReadAhead.waitSecondsByLayer = {std::nan("")}; }},
        NonFiniteCase{"ThermalTime",
                      [](K3RunPayload& p) {
                          p.thermalTrail = {{ThermalStateName::nominal, std::nan(""), "x"}};
                      }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
