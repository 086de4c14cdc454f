// The forward-trace switch (its environment values, one trace per process, checked in child
// processes so that each starts unclaimed) and the reference coverage of a run.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deepseek-v41/runner/DeepSeekV41ReferenceCoverage.hpp"
#include "deepseek-v41/runner/testing/DeepSeekV41TraceSwitch.hpp"
#include "deepseek-v41/runner/tests/ChildProcess.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace DeepSeekV41TraceSwitch;

// An empty `value` means the text is refused, which keeps a refusal distinct from a parsed 0.
struct IntegerCase {
    const char* name;
    const char* text;
    std::optional<std::int64_t> value;
};

class V41TraceSwitchInteger : public testing::TestWithParam<IntegerCase> {};

// The text has to match as a whole: one optional sign, then at least one digit, with nothing
// before or after. So "3,,7" gives no value rather than 3, and a lone "-" gives none either.
TEST_P(V41TraceSwitchInteger, ReadsASignAndDigitsOnly) { EXPECT_EQ(decimalInteger(GetParam().text), GetParam().value); }

// The last two cases sit on the 64-bit edge. 9223372036854775808 fits only with a minus sign, as
// INT64_MIN; without it the number is one past INT64_MAX and is refused, not wrapped.
INSTANTIATE_TEST_SUITE_P(Texts, V41TraceSwitchInteger,
                         testing::Values(IntegerCase{"plain", "5", 5}, IntegerCase{"plus", "+7", 7},
                                         IntegerCase{"minus", "-2", -2}, IntegerCase{"leadingSpace", " 5", {}},
                                         IntegerCase{"letters", "abc", {}}, IntegerCase{"empty", "", {}},
                                         IntegerCase{"signOnly", "-", {}}, IntegerCase{"list", "3,,7", {}},
                                         IntegerCase{"smallest", "-9223372036854775808", INT64_MIN},
                                         IntegerCase{"beyond", "9223372036854775808", {}}),
                         [](const testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.name); });

TEST(V41TraceSwitch, TrimsUnicodeSpacesAndTabsButNotLineBreaks) {
    // The escapes are the UTF-8 bytes of U+00A0 and U+3000, so trimming has to recognise whole
    // multi-byte characters and not only ASCII blanks.
    EXPECT_EQ(trimmedSpaces("\t \xC2\xA0/tmp/x\xE3\x80\x80 "), "/tmp/x");
    EXPECT_EQ(trimmedSpaces("\n/tmp/x\n"), "\n/tmp/x\n");
    EXPECT_EQ(trimmedSpaces("   "), "");
}

// Returns a path where nothing exists yet: leftovers are deleted and the folder is not created,
// since tests check whether an opening made it. The process id keeps concurrent test programs
// apart. The caller removes the folder afterwards.
fs::path scratch(const std::string& name) {
    const fs::path folder = fs::temp_directory_path() / ("v41-trace-switch-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(folder);
    return folder;
}

TEST(V41TraceSwitch, ABlankPathTakesNoClaimAndOnlyTheFirstTraceOfAnOwnerOpens) {
    const fs::path folder = scratch("first");
    const fs::path other = scratch("other");
    DeepSeekV41InstrumentClaims claims;
    EXPECT_FALSE(openForwardTraceIfRequested(claims, {}, {}));
    // A path that trims to nothing counts as no request. The same `claims` still opens a trace
    // below, which shows that neither of these calls used it up.
    EXPECT_FALSE(openForwardTraceIfRequested(claims, {}, {{"CORVANE_V41_DUMP_TRACE", " \t "}}));
    // The blanks around the path are deliberate: the trace opens in the trimmed folder, while the
    // header keeps the value as it was given.
    const Environment environment{{"CORVANE_V41_DUMP_TRACE", " " + folder.string() + "\t"},
                                  {"CORVANE_V41_DUMP_TRACE_PASSES", "+7"},
                                  {"CORVANE_OTHER", "x"},
                                  {"HOME", "/nowhere"}};
    const auto writer =
        openForwardTraceIfRequested(claims, {{"source_revision", "r"}, {"env.CORVANE_OTHER", "given"}}, environment);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->tensorPasses(), 7);
    EXPECT_FALSE(openForwardTraceIfRequested(claims, {}, environment));
    // Another owner's claims open their own trace.
    DeepSeekV41InstrumentClaims otherClaims;
    EXPECT_TRUE(openForwardTraceIfRequested(otherClaims, {}, {{"CORVANE_V41_DUMP_TRACE", other.string()}}));
    // The path is a new one, so only the spent claim can explain the refusal, not a folder already
    // in use.
    EXPECT_FALSE(openForwardTraceIfRequested(claims, {}, {{"CORVANE_V41_DUMP_TRACE", other.string() + "2"}}));
    EXPECT_FALSE(fs::exists(other.string() + "2"));
    const nlohmann::json header = nlohmann::json::parse(readWholeFile((folder / "trace.json").string(), testFileCap));
    const std::string text = header.dump();
    // The JSON dump writes the tab as a backslash and a "t", hence the doubled backslash in the
    // expected text.
    EXPECT_NE(text.find("\"env.CORVANE_V41_DUMP_TRACE\":\" " + folder.string() + "\\t\""), std::string::npos) << text;
    // The environment's "x" replaces the "given" that the caller passed under the same key.
    EXPECT_NE(text.find("\"env.CORVANE_OTHER\":\"x\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"source_revision\":\"r\""), std::string::npos) << text;
    EXPECT_EQ(text.find("HOME"), std::string::npos) << text;
    fs::remove_all(folder);
    fs::remove_all(other);
}

TEST(V41TraceSwitch, PassesDefaultToThreeAndAFailedOpeningKeepsTheClaim) {
    const fs::path folder = scratch("passes");
    const fs::path blocker = scratch("blocker");
    {
        DeepSeekV41InstrumentClaims claims;
        fs::create_directories(blocker);
        // The temporary stream closes at the end of this statement, so the file is in place before
        // the opening is tried.
        std::ofstream(blocker / "file") << "x";
        // A folder that is not empty cannot hold a trace.
        EXPECT_FALSE(openForwardTraceIfRequested(claims, {}, {{"CORVANE_V41_DUMP_TRACE", blocker.string()}}));
        // This folder would be usable, yet the failed attempt above has already spent the claim.
        EXPECT_FALSE(openForwardTraceIfRequested(claims, {}, {{"CORVANE_V41_DUMP_TRACE", folder.string()}}));
    }
    EXPECT_FALSE(fs::exists(folder));
    // These are texts that `decimalInteger` refuses; " 5" shows that the pass count, unlike the
    // path, is not trimmed. Each round needs new claims and a removed folder, or the next opening
    // would be refused.
    for (const char* passes : {"abc", " 5", ""}) {
        DeepSeekV41InstrumentClaims claims;
        const auto writer = openForwardTraceIfRequested(
            claims, {}, {{"CORVANE_V41_DUMP_TRACE", folder.string()}, {"CORVANE_V41_DUMP_TRACE_PASSES", passes}});
        EXPECT_TRUE(writer && writer->tensorPasses() == 3) << passes;
        fs::remove_all(folder);
    }
    fs::remove_all(blocker);
}

// `compared` is the last position the reference covers, -1 for no comparison. `highest` is prompt
// + generated - 2, or -1 when nothing was generated: 700 + 19 - 2 = 717. `beyond` holds only when
// `highest` is greater than `compared`, so 717 against 717 is still inside and 718 is past it.
struct CoverageCase {
    const char* name;
    std::int64_t prompt;
    std::int64_t generated;
    std::int64_t compared;
    std::int64_t highest;
    bool beyond;
};

class V41ReferenceCoverage : public testing::TestWithParam<CoverageCase> {};

TEST_P(V41ReferenceCoverage, PlacesTheLastGeneratedPosition) {
    const CoverageCase& c = GetParam();
    EXPECT_EQ(DeepSeekV41ReferenceCoverage::of(c.prompt, c.generated, c.compared),
              (DeepSeekV41ReferenceCoverage{c.compared, c.highest, c.beyond}));
}

INSTANTIATE_TEST_SUITE_P(Runs, V41ReferenceCoverage,
                         testing::Values(CoverageCase{"noTokenNoComparison", 700, 0, -1, -1, false},
                                         CoverageCase{"oneTokenNoComparison", 1, 1, -1, 0, true},
                                         CoverageCase{"textPromptNoComparison", 0, 5, -1, 3, true},
                                         CoverageCase{"noTokenAgainst717", 700, 0, 717, -1, false},
                                         CoverageCase{"inside717", 700, 18, 717, 716, false},
                                         CoverageCase{"last717", 700, 19, 717, 717, false},
                                         CoverageCase{"past717", 700, 20, 717, 718, true}),
                         [](const testing::TestParamInfo<CoverageCase>& info) { return std::string(info.param.name); });

TEST(V41ReferenceCoverage, NoComparisonIsTheDefaultAndCodesItsThreeKeys) {
    // With the third argument left out, 3 + 2 - 2 = 3 lies beyond -1, so a run without a
    // comparison that generated a token counts as beyond the range.
    const auto coverage = DeepSeekV41ReferenceCoverage::of(3, 2);
    EXPECT_EQ(coverage.comparedThroughPosition, -1);
    const nlohmann::json json = coverage;
    EXPECT_EQ(json,
              (nlohmann::json{
                  {"comparedThroughPosition", -1}, {"highestPositionReached", 3}, {"beyondComparedRange", true}}));
    EXPECT_EQ(json.get<DeepSeekV41ReferenceCoverage>(), coverage);
}

}  // namespace
}  // namespace corvane
