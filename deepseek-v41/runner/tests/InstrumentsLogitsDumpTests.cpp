// The V4.1 instruments' logits dump: which environments open one (absent, blank, trimmed, a folder
// that cannot be made, instruments off), what the dump keeps, and the dump of the process
// environment that one owner's claims share (checked in child processes, which set the variable).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "deepseek-v41/runner/DeepSeekV41Instruments.hpp"
#include "deepseek-v41/runner/testing/DeepSeekV41TraceSwitch.hpp"
#include "deepseek-v41/runner/tests/ChildProcess.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "runners/diagnostics/ProcessEnvironment.hpp"

namespace corvane {
namespace {

struct V41DumpOpeningCase {
    std::string name;
    DeepSeekV41Instruments instruments = DeepSeekV41Instruments::fromEnvironment;
    // The value of "CORVANE_V41_DUMP_LOGITS" ("@" stands for the temporary folder); absent leaves
    // the variable out.
    std::optional<std::string> value;
    // The folder the dump writes to, relative to the temporary folder; absent: no dump.
    std::optional<std::string> folder;
    // Standard error begins with this ("" for nothing printed).
    std::string message;
};
void PrintTo(const V41DumpOpeningCase& c, std::ostream* out) { *out << c.name; }

class V41InstrumentsLogitsDump : public ::testing::TestWithParam<V41DumpOpeningCase> {};

TEST_P(V41InstrumentsLogitsDump, OpensTheDumpTheVariableNames) {
    const V41DumpOpeningCase& c = GetParam();
    TemporaryFolder root("corvane-v41-logits-");
    std::ofstream(root.file("blocker")) << "a file in the way";
    // The V4 engine's variable never opens the V4.1 dump.
    DeepSeekV41Environment environment{{"CORVANE_V4_DUMP_LOGITS", root.file("v4")}, {"HOME", "/home/someone"}};
    std::string value;
    if (c.value) {
        value = *c.value;
        if (const auto at = value.find('@'); at != std::string::npos) value.replace(at, 1, root.path());
        environment.emplace(DeepSeekV41InstrumentVariables::logitsDump, value);
    }

    ::testing::internal::CaptureStderr();
    DeepSeekV41InstrumentClaims claims;
    const auto dump = logitsDump(c.instruments, claims, environment);
    const std::string printed = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(std::filesystem::exists(root.file("v4")));
    if (!c.folder) {
        EXPECT_EQ(dump, nullptr);
        EXPECT_EQ(printed.rfind(c.message, 0), 0u) << printed;
        if (c.message.empty()) {
            EXPECT_EQ(printed, "");
        } else {
            // One line, naming the variable.
            EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
        }
        if (c.instruments == DeepSeekV41Instruments::off) {
            EXPECT_FALSE(std::filesystem::exists(root.file("dump")));
        }
        return;
    }
    ASSERT_NE(dump, nullptr) << printed;
    EXPECT_EQ(printed, "");
    const std::filesystem::path folder = c.folder->empty() ? root.path() : root.file(*c.folder);
    EXPECT_EQ(dump->directory(), folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Every "CORVANE_" entry, its value as given (untrimmed), and nothing else.
    const std::map<std::string, std::string> knobs{{"CORVANE_V41_DUMP_LOGITS", value},
                                                   {"CORVANE_V4_DUMP_LOGITS", root.file("v4")}};
    EXPECT_EQ(dump->knobs(), knobs);

    dump->writePromptLogits(3, std::vector<float>{0.5f, -1.0f}, 7, true);
    EXPECT_TRUE(std::filesystem::exists(folder / "prompt-3.bin"));
    EXPECT_TRUE(std::filesystem::exists(folder / "prompt-3.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Environments, V41InstrumentsLogitsDump,
    ::testing::Values(
        V41DumpOpeningCase{"absent", DeepSeekV41Instruments::fromEnvironment, std::nullopt, std::nullopt, ""},
        V41DumpOpeningCase{"empty", DeepSeekV41Instruments::fromEnvironment, "", std::nullopt, ""},
        V41DumpOpeningCase{"spacesAndTabs", DeepSeekV41Instruments::fromEnvironment, " \t ", std::nullopt, ""},
        V41DumpOpeningCase{"aFolder", DeepSeekV41Instruments::fromEnvironment, "@/dump", "dump", ""},
        V41DumpOpeningCase{"trimmed", DeepSeekV41Instruments::fromEnvironment, " \t@/dump\t ", "dump", ""},
        V41DumpOpeningCase{"missingParents", DeepSeekV41Instruments::fromEnvironment, "@/a/b/dump", "a/b/dump", ""},
        V41DumpOpeningCase{"anExistingFolder", DeepSeekV41Instruments::fromEnvironment, "@", "", ""},
        V41DumpOpeningCase{"aFileInTheWay", DeepSeekV41Instruments::fromEnvironment, "@/blocker/dump", std::nullopt,
                           "CORVANE_V41_DUMP_LOGITS="},
        V41DumpOpeningCase{"offReadsNothing", DeepSeekV41Instruments::off, "@/dump", std::nullopt, ""},
        V41DumpOpeningCase{"offPrintsNothing", DeepSeekV41Instruments::off, "@/blocker/dump", std::nullopt, ""}),
    [](const ::testing::TestParamInfo<V41DumpOpeningCase>& info) { return info.param.name; });

TEST(V41InstrumentsLogitsDump, AFolderThatCannotBeMadeNamesTheVariableAndTheTrimmedPath) {
    TemporaryFolder root("corvane-v41-logits-");
    std::ofstream(root.file("blocker")) << "a file in the way";
    const std::string path = root.file("blocker") + "/dump";
    ::testing::internal::CaptureStderr();
    const auto dump = logitsDumpFromEnvironment({{"CORVANE_V41_DUMP_LOGITS", "  " + path + "\t"}});
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump, nullptr);
    EXPECT_EQ(printed.rfind("CORVANE_V41_DUMP_LOGITS=" + path + " is not writable: ", 0), 0u) << printed;
}

// The process environment gives the claims' shared dump, made once from the variable as it stood at
// first use; any other environment gets a dump of its own, and other claims make their own.
TEST(V41InstrumentsLogitsDump, TheProcessEnvironmentSharesOneDumpPerOwner) {
    TemporaryFolder root("corvane-v41-logits-");
    const std::string shared = root.file("shared");
    const std::string other = root.file("other");
    const std::string second = root.file("second");
    const int status = v41runnertest::inChild([&] {
        DeepSeekV41InstrumentClaims claims;
        if (::setenv("CORVANE_V41_DUMP_LOGITS", shared.c_str(), 1) != 0) return 1;
        const auto first = logitsDump(DeepSeekV41Instruments::fromEnvironment, claims, processEnvironment());
        if (first == nullptr || first->directory() != shared) return 2;
        if (sharedLogitsDump(claims) != first) return 3;
        // A changed variable makes no second shared dump...
        if (::setenv("CORVANE_V41_DUMP_LOGITS", other.c_str(), 1) != 0) return 4;
        if (logitsDump(DeepSeekV41Instruments::fromEnvironment, claims, processEnvironment()) != first) {
            return 5;
        }
        if (std::filesystem::exists(other)) return 6;
        // ...while a given environment other than the process's makes its own...
        const auto own =
            logitsDump(DeepSeekV41Instruments::fromEnvironment, claims, {{"CORVANE_V41_DUMP_LOGITS", other}});
        if (own == nullptr || own == first || own->directory() != other) return 7;
        // ...and another owner's claims make theirs from the variable as it stands now.
        if (::setenv("CORVANE_V41_DUMP_LOGITS", second.c_str(), 1) != 0) return 8;
        DeepSeekV41InstrumentClaims otherClaims;
        const auto theirs = sharedLogitsDump(otherClaims);
        if (theirs == nullptr || theirs == first || theirs->directory() != second) return 9;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace corvane
