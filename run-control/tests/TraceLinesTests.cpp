/*
 * Pins the exact text and key rules of run trace lines, together with the digest, block, device
 * and pin plan helpers that feed them. Sample builders make one start, pass, sample or end value
 * each, and the golden cases compare the encoded line with the whole expected string, so a change
 * in key order, number form or escaping shows up as a failure. The later tests reuse the same
 * builders, change one input and look at single keys of the JSON object. Fixed times and digests
 * are shared between builders and expectations, so editing a builder means editing each golden
 * text built from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "run-control/traces/TraceLines.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {
namespace {

const SystemTime ninethirty{std::chrono::seconds{1'772'357'400}};  // 2026-03-01T09:30:00Z
// Expected digest when there are no token ids at all; an end line still carries it, as the refused
// end shows.
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Digest of the joined text "1,20,300". Start lines, end lines and the digest test all expect this
// one value for the ids 1, 20, 300.
const std::string digest1_20_300 = "e821691eea9651a7e9c45e28c923bf06bb1fe663313ae82d8bc9d87d05354139";

// The flag goes both into containsTokenIDs and into setPrompt, so the line's claim and its content
// agree. The scale is never set here, and the golden text therefore pins its default, "product".
RunTraceStart sampleStart(bool recordsTokenIDs) {
    RunTraceStart start;
    start.at = ninethirty;
    start.build = BuildLine{std::nullopt, "abc123", "0.1"};
    start.containsTokenIDs = recordsTokenIDs;
    // Parsed from lower case, while the golden line expects the same UUID in upper case. The
    // dereference relies on the literal being well formed.
    start.conversation = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    start.declaredBudgetBytes = 1000;
    // The two empty values must produce no key at all: the expected device object holds just
    // osName, osVersion and physicalMemoryBytes, with no nulls.
    start.device = DeviceLine{std::nullopt, std::nullopt, "Linux", "6.1.0", 8};
    start.footprintBytes = 5;
    start.gitRevision = "abc123";
    start.maximumNewTokens = 16;
    start.model = "kimi-k3";
    start.publication = PublicationLine{"owner/name", "rev"};
    start.residentBytes = 6;
    start.setPrompt(Prompt::tokenIDs({1, 20, 300}), recordsTokenIDs);
    return start;
}

RunTelemetry sampleTelemetry() {
    RunTelemetry telemetry;
    telemetry.elapsed = 2.5;
    telemetry.phase = "decode/layers";
    telemetry.declaredBudgetBytes = 1000;
    telemetry.footprintBytes = 150;
    telemetry.peakFootprintBytes = 160;
    // With a footprint of 150 and an entry footprint of 100, the telemetry sample is expected to
    // report budgetedFootprintBytes as 50.
    telemetry.setEntryFootprintBytes(100);
    telemetry.residentBytes = 200;
    telemetry.thermalState = ThermalStateName::nominal;
    return telemetry;
}

RunTracePass samplePass() {
    // Entries flagged true end up under "terms" and the one flagged false under "beside". The two
    // "a" entries add up: 0.25 + 0.5 = 0.75. These values are exact in binary, so the printed sum
    // has no rounding tail.
    RunPhaseSummary summary(RunPassKind::prefill, 0, 1, 2.0,
                            {{"a", 0.25, std::nullopt, true}, {"b", 0.125, 3, false}, {"a", 0.5, std::nullopt, true}});
    return RunTracePass::from(summary);
}

// An end with neither telemetry, token ids nor a thermal trail set. Its golden line shows which
// keys remain anyway: an empty trail, zero tokens and the digest of an empty list. The slash in
// the error text exercises the escaping.
RunTraceEnd refusedEnd() {
    RunTraceEnd end;
    end.at = ninethirty;
    end.elapsed = 3.0;
    end.outcome = RunTraceOutcome::refused;
    end.namedError = "the memory plan is invalid: a/b";
    return end;
}

// The name becomes part of the generated test's name, so it must be unique within the suite and
// hold only letters and digits.
struct GoldenCase {
    std::string name;
    RunTraceLine line;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name for a parameter,
// not a dump of its bytes.
void PrintTo(const GoldenCase& value, std::ostream* out) { *out << value.name; }

class TraceLineGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(TraceLineGolden, EncodesCompactSortedWithEscapedSlashes) {
    const auto text = encodeTraceLine(GetParam().line);
    // Encoding can yield nothing, so the assertion has to stop the test before the dereference
    // below.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, GetParam().text);
}

RunKnobs someKnobs() {
    RunKnobs knobs;
    knobs.expertReadAhead = 2;
    knobs.granularity = ExpertFetchGranularity::perTile;
    // The largest unsigned 64-bit value: it must be printed digit for digit, which a detour
    // through a double or a signed integer would spoil.
    knobs.readAheadReserveBytes = 18'446'744'073'709'551'615ull;
    return knobs;
}

// Fields left unset here separate two kinds of default: the MLX figures, the peak footprint and
// the token count are written as 0, whereas the thermal state and entry footprint have no key.
RunTraceSample timerSample() {
    RunTraceSample sample;
    // One value becomes two flat keys, "block":3 and "blockCount":61.
    sample.block = TraceBlock{3, 61};
    sample.budgetedFootprintBytes = 0;
    sample.declaredBudgetBytes = 9;
    sample.elapsed = 0.25;
    sample.footprintBytes = 4;
    sample.phase = "submitted";
    sample.residentBytes = 5;
    sample.source = RunTraceSample::Source::timer;
    sample.stage = "preparing";
    return sample;
}

RunTraceEnd fullEnd() {
    RunTraceEnd end;
    end.at = ninethirty;
    end.elapsed = 4.5;
    end.outcome = RunTraceOutcome::finished;
    RunTelemetry telemetry = sampleTelemetry();
    telemetry.bytes.totalBytesRead = 4096;
    telemetry.decodeTokensCompleted = 2;
    // The three sentry numbers differ so that a swap would show: 7 checks, a worst overshoot of 8
    // and an allowance of 9.
    telemetry.instrumentation =
        RunInstrumentationTelemetry{std::nullopt, std::nullopt, RunBudgetSentryTelemetry{7, 8, 9}};
    // The flag says whether the budget was breached, so false here is written as
    // "budgetRespected":true. The last argument comes out as bytesPerToken.
    end.applyTelemetry(telemetry, false, 2048);
    end.thermalTrail = {ThermalLine{1.5, "decode", ThermalStateName::fair}};
    end.setTokenIDs({1, 20, 300}, true);
    end.tokens = 3;
    end.setLogitsDigest(RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, 2, std::string(64, 'a')});
    return end;
}

// Adjacent raw literals are joined by the compiler before any +, so a digest can be spliced in
// between two runs of them. Keys stand in alphabetical order at every level, slashes are escaped,
// and whole doubles keep their ".0", as in "elapsed":0.0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TraceLineGolden,
    ::testing::Values(
        GoldenCase{
            "StartWithoutRawIDs", sampleStart(false),
            R"({"at":"2026-03-01T09:30:00Z","build":{"gitRevision":"abc123","version":"0.1"},)"
            R"("containsTokenIDs":false,"conversation":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
            R"("declaredBudgetBytes":1000,"device":{"osName":"Linux","osVersion":"6.1.0","physicalMemoryBytes":8},)"
            R"("footprintBytes":5,"format":2,"gitRevision":"abc123","kind":"start","maximumNewTokens":16,)"
            R"("model":"kimi-k3","promptTokenCount":3,"promptTokenIDsSHA256":")" +
                digest1_20_300 +
                R"(","publication":{"repository":"owner\/name","revision":"rev"},"residentBytes":6,)"
                R"("scale":"product"})"},
        GoldenCase{"AcceptedWithKnobs", RunTraceAccepted{7, 1.5, someKnobs()},
                   R"({"declaredBudgetBytes":7,"elapsed":1.5,"kind":"accepted","knobs":{"expertReadAhead":2,)"
                   R"("granularity":"perTile","readAheadReserveBytes":18446744073709551615}})"},
        GoldenCase{"AcceptedWithoutKnobs", RunTraceAccepted{7, 0.0, RunKnobs{}},
                   R"({"declaredBudgetBytes":7,"elapsed":0.0,"kind":"accepted","knobs":{}})"},
        GoldenCase{"PassSumsTermsOfOneName", samplePass(),
                   R"({"beside":{"b":0.125},"index":0,"kind":"pass","prefill":true,"seconds":2.0,"terms":{"a":0.75}})"},
        GoldenCase{"PassWithoutTerms",
                   RunTracePass::from(RunPhaseSummary(RunPassKind::decode, std::nullopt, 1, 0.5, {})),
                   R"({"kind":"pass","prefill":false,"seconds":0.5,"terms":{}})"},
        GoldenCase{"TokenWithoutID", RunTraceToken::from(TokenEvent{4, 77, "hi", 0.5, false, 0.1}, false),
                   R"({"index":4,"kind":"token","prefill":false,"seconds":0.5})"},
        GoldenCase{"TokenWithID", RunTraceToken::from(TokenEvent{4, 77, "hi", 0.5, true, std::nullopt}, true),
                   R"({"id":77,"index":4,"kind":"token","prefill":true,"seconds":0.5})"},
        GoldenCase{
            "TelemetrySample", RunTraceSample::fromTelemetry(sampleTelemetry(), std::nullopt, 3),
            R"({"budgetedFootprintBytes":50,"declaredBudgetBytes":1000,"elapsed":2.5,"entryFootprintBytes":100,)"
            R"("footprintBytes":150,"kind":"sample","mlxActiveBytes":0,"mlxCacheBytes":0,"peakFootprintBytes":160,)"
            R"("phase":"decode\/layers","residentBytes":200,"source":"telemetry","stage":"unknown",)"
            R"("thermalState":"nominal","tokens":3})"},
        GoldenCase{"TimerSample", timerSample(),
                   R"({"block":3,"blockCount":61,"budgetedFootprintBytes":0,"declaredBudgetBytes":9,"elapsed":0.25,)"
                   R"("footprintBytes":4,"kind":"sample","mlxActiveBytes":0,"mlxCacheBytes":0,"peakFootprintBytes":0,)"
                   R"("phase":"submitted","residentBytes":5,"source":"timer","stage":"preparing","tokens":0})"},
        GoldenCase{
            "EndBeforeAnyTelemetry", refusedEnd(),
            R"({"at":"2026-03-01T09:30:00Z","elapsed":3.0,"kind":"end","namedError":"the memory plan is invalid: a\/b",)"
            R"("outcome":"refused","thermalTrail":[],"tokenIDsSHA256":")" +
                emptyDigest + R"(","tokens":0})"},
        GoldenCase{
            "EndWithTelemetry", fullEnd(),
            R"({"at":"2026-03-01T09:30:00Z","budgetRespected":true,"bytesPerToken":2048,"bytesRead":4096,)"
            R"("declaredBudgetBytes":1000,"decodeTokens":2,"elapsed":4.5,"entryFootprintBytes":100,"kind":"end",)"
            R"("logitsDigest":")" +
                std::string(64, 'a') +
                R"(","lowPowerMode":false,"outcome":"finished","peakFootprintBytes":160,)"
                R"("sentryAllowanceBytes":9,"sentryChecks":7,"sentryWorstOvershootBytes":8,"thermalState":"nominal",)"
                R"("thermalTrail":[{"atSeconds":1.5,"phase":"decode","state":"fair"}],"tokenIDs":[1,20,300],)"
                R"("tokenIDsSHA256":")" +
                digest1_20_300 + R"(","tokens":3})"}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

TEST(TraceLines, StartRecordsRawPromptIDsOnlyWhenAsked) {
    const auto with = traceLineJSON(sampleStart(true));
    EXPECT_EQ(with.at("promptTokenIDs"), nlohmann::json({1, 20, 300}));
    EXPECT_TRUE(with.at("containsTokenIDs").get<bool>());
    const auto without = traceLineJSON(sampleStart(false));
    EXPECT_FALSE(without.contains("promptTokenIDs"));
    EXPECT_EQ(without.at("promptTokenIDsSHA256"), digest1_20_300);
}

TEST(TraceLines, TextPromptLeavesOutEveryPromptKey) {
    auto start = sampleStart(true);
    // The sample already holds a token prompt, so this second call must also clear the count, ids
    // and digest that the first one set.
    start.setPrompt(Prompt::text("hello"), true);
    const auto json = traceLineJSON(start);
    for (const char* key : {"promptTokenCount", "promptTokenIDs", "promptTokenIDsSHA256"}) {
        EXPECT_FALSE(json.contains(key)) << key;
    }
}

// Dropping the raw list must not drop the digest, which is still computed from the ids that were
// passed in.
TEST(TraceLines, EndWithoutRecordingKeepsOnlyTheDigest) {
    RunTraceEnd end = refusedEnd();
    end.setTokenIDs({1, 20, 300}, false);
    const auto json = traceLineJSON(end);
    EXPECT_FALSE(json.contains("tokenIDs"));
    EXPECT_EQ(json.at("tokenIDsSHA256"), digest1_20_300);
}

TEST(TraceLines, EndLeavesOutByteFiguresWhenAccountingIsOff) {
    RunTraceEnd end = refusedEnd();
    RunTelemetry telemetry = sampleTelemetry();
    // This one switch must suppress all three byte keys, even though 10 prefill bytes and 5 bytes
    // per token are supplied below.
    telemetry.byteAccountingReported = false;
    telemetry.prefillBytes = ByteAccounting{10, std::nullopt, std::nullopt};
    end.applyTelemetry(telemetry, true, 5);
    const auto json = traceLineJSON(end);
    EXPECT_FALSE(json.contains("bytesRead"));
    EXPECT_FALSE(json.contains("bytesPerToken"));
    EXPECT_FALSE(json.contains("prefillBytesRead"));
    EXPECT_FALSE(json.at("budgetRespected").get<bool>());  // the snapshot recorded a breach
}

// The first attempt pairs a negative number with well-formed hex, the second uses upper-case hex.
// Each must leave the field empty, not store a value that later fails to encode.
TEST(TraceLines, MalformedLogitsDigestIsLeftOut) {
    RunTraceEnd end = refusedEnd();
    end.setLogitsDigest(RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, -1, std::string(64, 'a')});
    EXPECT_FALSE(end.logitsDigest.has_value());
    end.setLogitsDigest(RunLogitsDigest{RunLogitsDigest::Algorithm::sha256, 0, std::string(64, 'A')});
    EXPECT_FALSE(end.logitsDigest.has_value());
}

// JSON has no spelling for NaN or infinity, so the encoder gives up the whole line. The thermal
// trail case shows that nested values are checked too, and the final finite token shows that the
// number alone caused the refusals.
TEST(TraceLines, NonFiniteDoubleMakesTheLineUnwritable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(encodeTraceLine(RunTraceToken{std::nullopt, 1, false, nan}).has_value());
    EXPECT_FALSE(encodeTraceLine(RunTraceAccepted{1, infinity, {}}).has_value());
    RunTraceEnd end = refusedEnd();
    end.thermalTrail = {ThermalLine{nan, "decode", ThermalStateName::fair}};
    EXPECT_FALSE(encodeTraceLine(end).has_value());
    EXPECT_TRUE(encodeTraceLine(RunTraceToken{std::nullopt, 1, false, 0.5}).has_value());
}

TEST(TraceLines, StatedScaleText) { EXPECT_EQ(RunTraceStart::statedScale(123456789, 4096), "stated(123456789,4096)"); }

TEST(TokenIDsDigest, MatchesSha256OfTheJoinedText) {
    EXPECT_EQ(tokenIDsDigest({1, 20, 300}), digest1_20_300);
    EXPECT_EQ(tokenIDsDigest({}), emptyDigest);
    // "-1,0": a minus sign and no leading zeros.
    EXPECT_EQ(tokenIDsDigest({-1, 0}), "7c1c7922a1c30cb201ee24458295864d25aadde97dabce11d23daf03fded55fd");
}

// Long prompts are hashed piecewise: the digest must not depend on where the pieces break, so ids
// of every width up to the longest (twenty characters) run well past one piece and are checked against
// the joined text.
TEST(TokenIDsDigest, ALongListMatchesTheDigestOfItsWholeJoinedText) {
    // The ids and the joined text are built side by side, so the expected digest comes from one
    // plain hash of the full text, independent of how tokenIDsDigest splits its work.
    std::vector<std::int64_t> ids;
    std::string joined;
    const std::int64_t widths[] = {
        7, -42, 1234567, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0};
    for (int i = 0; i < 5000; ++i) {
        // Only the two extremes are varied, and each is moved inward so that nothing overflows: i
        // = 3 gives the minimum plus 3, i = 4 the maximum minus 4. With i below 5000 the smallest
        // values keep all twenty characters.
        const std::int64_t id = widths[i % 6] + (i % 6 == 3 ? i : 0) - (i % 6 == 4 ? i : 0);
        if (!joined.empty()) joined += ',';
        joined += std::to_string(id);
        ids.push_back(id);
    }
    const auto whole = SHA256::digest(std::string_view(joined));
    EXPECT_EQ(tokenIDsDigest(ids), hexString(std::span<const std::uint8_t>(whole.data(), whole.size())));
}

// An empty block means that the detail text must not be recognised.
struct BlockCase {
    std::string name;
    std::string detail;
    std::optional<TraceBlock> block;
};

void PrintTo(const BlockCase& value, std::ostream* out) { *out << value.name; }

class TraceBlockFromDetail : public ::testing::TestWithParam<BlockCase> {};

TEST_P(TraceBlockFromDetail, ReadsOnlyTheExactForm) { EXPECT_EQ(traceBlock(GetParam().detail), GetParam().block); }

// Repeated separators are tolerated, so "block  3/61" and "block 3//61" both give 3 of 61. A
// missing count, other capitals, an extra word or a number too large for 64 bits gives no block,
// never a partial or wrapped one.
INSTANTIATE_TEST_SUITE_P(Details, TraceBlockFromDetail,
                         ::testing::Values(BlockCase{"Plain", "block 3/61", TraceBlock{3, 61}},
                                           BlockCase{"TwoSpaces", "block  3/61", TraceBlock{3, 61}},
                                           BlockCase{"DoubleSlash", "block 3//61", TraceBlock{3, 61}},
                                           BlockCase{"NoCount", "block 3/", std::nullopt},
                                           BlockCase{"CapitalB", "Block 3/61", std::nullopt},
                                           BlockCase{"ThirdWord", "block 3/61 more", std::nullopt},
                                           BlockCase{"NotANumber", "block x/61", std::nullopt},
                                           BlockCase{"TooLarge", "block 99999999999999999999/2", std::nullopt},
                                           BlockCase{"Empty", "", std::nullopt}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

// Facts by name, as the tests set them.
class TableSysctlSource final : public SysctlSource {
public:
    // Public so that a test can add a fact between two reads of the same source.
    std::map<std::string, std::string> texts;
    std::optional<std::vector<std::uint8_t>> read(const std::string& name) const override {
        const auto found = texts.find(name);
        // A name that was never set reads as absent, which differs from one set to an empty text:
        // that gives an empty byte list.
        if (found == texts.end()) return std::nullopt;
        return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
    }
};

TEST(DeviceLine, LinuxFactsWithoutAModelInAVirtualMachine) {
    TableSysctlSource source;
    source.texts = {{"kern.osrelease", "6.1.0-18-amd64"}, {"kern.osversion", "#1 SMP PREEMPT_DYNAMIC Debian"}};
    auto line = DeviceLine::current(source);
    EXPECT_EQ(line.osName, "Linux");
    // The release text is cut before its first dash, "6.1.0-18-amd64" becoming "6.1.0", while the
    // build text is kept whole.
    EXPECT_EQ(line.osVersion, "6.1.0");
    EXPECT_EQ(line.osBuild, "#1 SMP PREEMPT_DYNAMIC Debian");
    EXPECT_FALSE(line.model.has_value());
    // The table holds no memory figure, so this one depends on the machine running the test and
    // can only be checked as positive.
    EXPECT_GT(line.physicalMemoryBytes, 0u);
    // The second call must see the added model, so the facts may not be remembered from the first
    // call.
    source.texts["hw.model"] = "ThinkPad X1";
    EXPECT_EQ(DeviceLine::current(source).model, "ThinkPad X1");
}

TEST(PinPlanLine, CountsLayersAndNamesTheOutputHead) {
    PinPlan plan;
    plan.budgetBytes = 100;
    plan.pinnedBytes = 40;
    // The three parts of the floor are reported as one sum, 10 + 20 + 30 = 60, the last value of
    // the expected line.
    plan.floor = WorkingSetFloor(10, 20, 30);
    plan.pinnedLayers = {PinDecision{PinUnit::deterministicLayer(0)}, PinDecision{PinUnit::deterministicLayer(1)}};
    plan.pinnedGlobals = PinDecision{PinUnit::outputHead()};
    EXPECT_EQ(PinPlanLine::from(plan), (PinPlanLine{100, 40, 2, true, 60}));
    // Having some pinned globals is not enough: the flag depends on the unit being the output head
    // itself.
    plan.pinnedGlobals = PinDecision{PinUnit::globalsBundle()};
    EXPECT_FALSE(PinPlanLine::from(plan).pinsOutputHead);
}

}  // namespace
}  // namespace corvane
