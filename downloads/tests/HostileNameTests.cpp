// Names a disk cannot hold or a terminal would act on, planned through the download manager: each is
// refused by the same rule the hub's plan check applies, before any request reaches the hub and
// before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "downloads/run/JobRun.hpp"
#include "downloads/testing/HubJobFixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct HostileNameCase {
    const char* name;
    std::string path;
    std::string rule;  // a piece of the refusal
};

class HostileNames : public HubJobFixture, public ::testing::WithParamInterface<HostileNameCase> {
public:
    HostileNames() { run = jobRun(seams()); }
};

TEST_P(HostileNames, AreRefusedBeforeAnyRequest) {
    try {
        (void)startJob({{"config.json", 10}, {GetParam().path, 20}});
        FAIL() << "the plan was accepted";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), "invalidOption") << error.what();
        EXPECT_NE(std::string(error.what()).find(GetParam().rule), std::string::npos) << error.what();
    }
    EXPECT_TRUE(standIn.requests().empty()) << "a request reached the hub";
    EXPECT_FALSE(fs::exists(destination() + "/config.json"));
    EXPECT_TRUE(manager->jobs().empty());
    // The hub's own plan check names the same rule for the file itself.
    if (GetParam().path.find(std::string(245, 'w')) == std::string::npos) {
        EXPECT_TRUE(storedNameProblem(GetParam().path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, HostileNames,
    ::testing::Values(
        HostileNameCase{"LineFeed", "weights/evil\nname.bin", "a path without control characters (found U+000A)"},
        HostileNameCase{"TerminalEscape", "weights/\x1b[31mred.bin",
                        "a path without control characters (found U+001B)"},
        HostileNameCase{"C1Control", "weights/\xC2\x9Bname.bin", "a path without control characters (found U+009B)"},
        HostileNameCase{"ComponentOf300Bytes", "weights/" + std::string(300, 'a') + ".bin",
                        "a path whose every component is at most 255 bytes"},
        // The name itself fits; its part file's name does not.
        HostileNameCase{"PartFileNameTooLong", "weights/" + std::string(245, 'w') + ".bin",
                        "a path whose every component is at most 255 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
