#include "scenarios/k3/K3ProbeScenario.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/files/TemporaryFolder.hpp"
#include "scenarios/tests/K3ScenarioFixture.hpp"

namespace corvane {
namespace {

using scenariotesting::failureText;
using scenariotesting::k3ChatModel;
using scenariotesting::RecordingContext;

TEST(K3ProbeScenario, TheFlagshipShapeChecksFailAsVerdictsAndTheRunGoesOn) {
    const auto& model = k3ChatModel();
    TemporaryFolder work;
    int bracketCalls = 0;
    const std::string root = model.published.plain->root;
    K3ProbeScenario probe([root] { return std::filesystem::path(root); }, std::uint64_t{1} << 40, false,
                          [&bracketCalls] { ++bracketCalls; }, [config = model.config] { return config; });
    RecordingContext recording;
    // The probe's embedding ids (8448, 1997, 1924) lie outside the chat preset's vocabulary: that
    // read throws, after every earlier check was logged as its verdict.
    const std::string failure = failureText([&] { (void)probe.run(recording.context(work.path())); });
    EXPECT_NE(failure.find("row 8448 requested from a "), std::string::npos) << failure;
    EXPECT_EQ(bracketCalls, 1);
    const std::string layers = std::to_string(model.config.numHiddenLayers);
    EXPECT_TRUE(recording.hasLine("ok   artifact root: " + root));
    EXPECT_TRUE(recording.hasLineStarting("ok   volume: "));
    EXPECT_TRUE(recording.hasLineStarting("FAIL layer census: " + layers + " layers, "));
    EXPECT_TRUE(recording.hasLineStarting("ok   symlink into scoped volume: stat "));
    EXPECT_TRUE(recording.hasLineStarting("FAIL translate (absolutePath): " + layers + " layers, "));
    EXPECT_TRUE(recording.hasLine("FAIL open 93 streams: " + layers + " streams"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(work.path()) / "k3-symlink-probe"));
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::path(work.path()) / "k3-translated" / "layer00-manifest.json"));
}

TEST(K3ProbeScenario, AMissingRootIsNotReadyAfterItsCheckIsLogged) {
    TemporaryFolder work;
    int bracketCalls = 0;
    const std::string missing = work.file("unplugged");
    K3ProbeScenario probe([missing] { return std::filesystem::path(missing); }, 0, false,
                          [&bracketCalls] { ++bracketCalls; });
    RecordingContext recording;
    EXPECT_EQ(failureText([&] { (void)probe.run(recording.context(work.path())); }),
              "not ready: " + missing + " is not a directory \u2014 is the drive mounted and powered?");
    EXPECT_TRUE(recording.hasLine("FAIL artifact root: " + missing));
    EXPECT_EQ(bracketCalls, 1);

    int unresolvedCalls = 0;
    K3ProbeScenario refused([]() -> std::filesystem::path { throw ScenarioError::notReady("no grant"); }, 0, false,
                            [&unresolvedCalls] { ++unresolvedCalls; });
    EXPECT_EQ(failureText([&] { (void)refused.run(recording.context(work.path())); }), "not ready: no grant");
    EXPECT_EQ(unresolvedCalls, 0);
}

TEST(K3ProbeScenario, TheSymlinkProbeReplacesAStaleLinkOrFileAndLeavesAFolderAlone) {
    TemporaryFolder work;
    const std::filesystem::path target = work.file("target.bin");
    std::ofstream(target) << "payload";
    const std::filesystem::path link = std::filesystem::path(work.path()) / "k3-symlink-probe";

    struct Case {
        const char* name;
        std::function<void()> plant;
        bool ok;
    };
    const std::vector<Case> cases{
        {"nothing there", [] {}, true},
        {"a stale link", [&] { std::filesystem::create_symlink(work.file("gone"), link); }, true},
        {"a stale file", [&] { std::ofstream(link) << "old"; }, true},
        {"a user folder",
         [&] {
             std::filesystem::create_directories(link);
             std::ofstream(link / "keep.txt") << "mine";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const auto [ok, detail] = K3ProbeScenario::probeSymlink(work.path(), target);
        EXPECT_EQ(ok, c.ok) << detail;
        if (c.ok) {
            EXPECT_EQ(detail, "stat 7 B, open and read through the link both succeeded");
            struct stat facts {};
            EXPECT_NE(::lstat(link.c_str(), &facts), 0);
        } else {
            EXPECT_TRUE(std::filesystem::exists(link / "keep.txt"));
        }
    }
    std::filesystem::remove_all(link);
    const auto [ok, detail] = K3ProbeScenario::probeSymlink(work.path(), work.file("missing-target"));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(detail.starts_with("stat through the link failed: errno ")) << detail;
}

}  // namespace
}  // namespace corvane
