/*
 * Runs K3ProbeScenario against small generated checkpoints and temporary folders and compares what
 * it logs, returns and throws with fixed expectations. Three of the tests drive run() through a
 * RecordingContext, whose vectors are searched once the run has ended; the last calls the static
 * probeSymlink directly. Two outcomes are kept apart throughout: a check that fails becomes a FAIL
 * verdict and the run goes on, while a thrown error ends the run and reaches the test as text
 * through failureText.
 */
#include "scenarios/k3/K3ProbeScenario.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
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
    // Naming the row ties the failure to the embedding read. Had run() returned normally,
    // failureText would give "", the search would give npos and this would fail.
    EXPECT_NE(failure.find("row 8448 requested from a "), std::string::npos) << failure;
    // The callback has run exactly once although the run ended in a throw.
    EXPECT_EQ(bracketCalls, 1);
    const std::string layers = std::to_string(model.config.numHiddenLayers);
    // Log lines pad "ok" with three spaces so that names line up with those after "FAIL ".
    EXPECT_TRUE(recording.hasLine("ok   artifact root: " + root));
    EXPECT_TRUE(recording.hasLineStarting("ok   volume: "));
    EXPECT_TRUE(recording.hasLineStarting("FAIL layer census: " + layers + " layers, "));
    EXPECT_TRUE(recording.hasLineStarting("ok   symlink into scoped volume: stat "));
    EXPECT_TRUE(recording.hasLineStarting("FAIL translate (absolutePath): " + layers + " layers, "));
    // The 93 belongs to the check's fixed name; the detail after the colon carries the count for
    // this model, taken from its configuration.
    EXPECT_TRUE(recording.hasLine("FAIL open 93 streams: " + layers + " streams"));
    // The symlink check takes its link away again, even when a later step throws, whereas the
    // translated manifests stay in the working folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(work.path()) / "k3-symlink-probe"));
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::path(work.path()) / "k3-translated" / "layer00-manifest.json"));
}

// Over the probe preset, whose vocabulary holds the flagship prompt's ids, every step runs: the
// embedding rows come back, layer 0 is materialised against the budget, and the result lists all
// eight verdicts (the flagship's shape checks fail on the small network, as verdicts only).
TEST(K3ProbeScenario, TheProbeOverAVocabularyWithTheFlagshipIdsRunsToItsEnd) {
    const k3generator::PublishedTinyK3 published =
        k3generator::cachedPublishedTinyK3(k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::probe, 1),
                                           k3generator::PublishedArtifactKinds::plain);
    const TinyK3Config config = TinyK3Config::fromDirectory(published.checkpoint.folder);
    // Ids are row indices, so the largest one, 8448, needs a vocabulary of at least 8449. The
    // assertion stops here with a clear reason instead of letting the embedding read throw later.
    ASSERT_GT(config.vocabSize, 8448);
    TemporaryFolder work;
    int bracketCalls = 0;
    const std::string root = published.plain->root;
    const std::uint64_t budget = std::uint64_t{1} << 40;
    K3ProbeScenario probe([root] { return std::filesystem::path(root); }, budget, true,
                          [&bracketCalls] { ++bracketCalls; }, [config] { return config; });
    RecordingContext recording;
    const ScenarioResult result = probe.run(recording.context(work.path()));
    EXPECT_EQ(bracketCalls, 1);

    const std::string layers = std::to_string(config.numHiddenLayers);
    const std::string hidden = std::to_string(config.hiddenSize);
    struct Verdict {
        const char* name;
        bool ok;
        std::string detailStart;
    };
    // In the order the run reports them: the loop below pairs entry i with result line i, and
    // index 6 is used again for the embedding rows.
    const std::vector<Verdict> verdicts{
        {"artifact root", true, root},
        {"volume", true, ""},
        {"layer census", false, layers + " layers, "},
        {"symlink into scoped volume", true, "stat "},
        {"translate (absolutePath)", false, layers + " layers, "},
        {"open 93 streams", false, layers + " streams"},
        {"embedding rows", true, "[3, " + hidden + "] finite=true"},
        {"layer 0 within budget", true, "read "},
    };
    // Must be an assertion that stops the test, because the loop indexes result.lines by the size
    // of verdicts.
    ASSERT_EQ(result.lines.size(), verdicts.size());
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        const Verdict& v = verdicts[i];
        // Result lines put a single space after "ok" where log lines put three: "ok volume: "
        // here, "ok   volume: " in the recording.
        const std::string prefix = std::string(v.ok ? "ok " : "FAIL ") + v.name + ": " + v.detailStart;
        EXPECT_TRUE(result.lines[i].starts_with(prefix)) << v.name << ": " << result.lines[i];
        EXPECT_TRUE(recording.hasLineStarting(std::string(v.ok ? "ok   " : "FAIL ") + v.name + ": " + v.detailStart))
            << v.name;
    }
    // Failed names appear in run order; they are the three entries marked false above.
    EXPECT_EQ(result.headline, "3 of 8 FAILED: layer census, translate (absolutePath), open 93 streams");
    // The loop compares only the start of each line; this pins the whole of it. The 3 is one row
    // for each of the ids 8448, 1997 and 1924.
    EXPECT_EQ(result.lines[6], "ok embedding rows: [3, " + hidden + "] finite=true");

    // Stops the test before the dereference below when the run produced no JSON.
    ASSERT_TRUE(result.json);
    EXPECT_EQ(result.jsonFilename, "k3-probe.json");
    const nlohmann::json payload = nlohmann::json::parse(*result.json);
    EXPECT_EQ(payload["scenario"], "k3-probe");
    EXPECT_EQ(payload["checks"].size(), verdicts.size());
    EXPECT_EQ(payload["checks"][6]["ok"], true);
    // Bytes, time and footprint vary, so only lower bounds are checked. The time may be exactly 0
    // on a coarse clock, hence GE instead of GT.
    EXPECT_GT(payload["layerZeroBytesRead"].get<std::uint64_t>(), 0u);
    EXPECT_GE(payload["layerZeroSeconds"].get<double>(), 0.0);
    EXPECT_EQ(payload["declaredBudgetBytes"].get<std::uint64_t>(), budget);
    EXPECT_GT(payload["peakFootprintBytes"].get<std::uint64_t>(), 0u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(work.path()) / "k3-symlink-probe"));
    // The probe object is still alive here, so the run itself must have closed its files under the
    // root, not the destructor.
    EXPECT_EQ(scenariotesting::descriptorsOpenUnder(root), 0u);
}

TEST(K3ProbeScenario, AMissingRootIsNotReadyAfterItsCheckIsLogged) {
    TemporaryFolder work;
    int bracketCalls = 0;
    // Only the path is formed; no folder is created there.
    const std::string missing = work.file("unplugged");
    K3ProbeScenario probe([missing] { return std::filesystem::path(missing); }, 0, false,
                          [&bracketCalls] { ++bracketCalls; });
    RecordingContext recording;
    EXPECT_EQ(failureText([&] { (void)probe.run(recording.context(work.path())); }),
              "not ready: " + missing + " is not a directory \u2014 is the drive mounted and powered?");
    // The verdict is logged before the throw, so the log shows which check ended the run.
    EXPECT_TRUE(recording.hasLine("FAIL artifact root: " + missing));
    EXPECT_EQ(bracketCalls, 1);

    int unresolvedCalls = 0;
    // The explicit return type is needed: a lambda that only throws would deduce void and not
    // convert to a callable returning a path. The throw surfaces inside run(), since construction
    // happens outside failureText.
    K3ProbeScenario refused([]() -> std::filesystem::path { throw ScenarioError::notReady("no grant"); }, 0, false,
                            [&unresolvedCalls] { ++unresolvedCalls; });
    EXPECT_EQ(failureText([&] { (void)refused.run(recording.context(work.path())); }), "not ready: no grant");
    // Unlike the missing folder above, which still gave one call, a root that cannot be resolved
    // at all never reaches the callback.
    EXPECT_EQ(unresolvedCalls, 0);
}

TEST(K3ProbeScenario, TheSymlinkProbeReplacesAStaleLinkOrFileAndLeavesAFolderAlone) {
    TemporaryFolder work;
    const std::filesystem::path target = work.file("target.bin");
    // The temporary stream closes at the end of the statement, so all 7 bytes are on disk before
    // any probe reads them.
    std::ofstream(target) << "payload";
    // Has to be the very name probeSymlink uses in its working folder, or the planted leftovers
    // would not be in its way.
    const std::filesystem::path link = std::filesystem::path(work.path()) / "k3-symlink-probe";

    struct Case {
        const char* name;
        std::function<void()> plant;
        bool ok;
    };
    // The cases share one link path, so order matters: each successful probe must leave the path
    // free for the next plant, and create_symlink would throw if something were still there. The
    // folder comes last because it stays.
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
            // 7 B is the length of "payload", so the stat followed the link to the target.
            EXPECT_EQ(detail, "stat 7 B, open and read through the link both succeeded");
            struct stat facts {};
            // lstat does not follow links, so its failure shows that the link itself is gone, not
            // merely its target.
            EXPECT_NE(::lstat(link.c_str(), &facts), 0);
        } else {
            EXPECT_TRUE(std::filesystem::exists(link / "keep.txt"));
        }
    }
    // Clears the folder left by the last case; otherwise the next probe would meet it instead of
    // the missing target.
    std::filesystem::remove_all(link);
    const auto [ok, detail] = K3ProbeScenario::probeSymlink(work.path(), work.file("missing-target"));
    EXPECT_FALSE(ok);
    // The link can be made without a target, so the failure shows up at the stat. The errno value
    // is left open.
    EXPECT_TRUE(detail.starts_with("stat through the link failed: errno ")) << detail;
}

}  // namespace
}  // namespace corvane
