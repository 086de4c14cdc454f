// The runner over a published artifact of a seeded tiny checkpoint, for what a run does beside its
// decode: a run clears translated folders that earlier runs left behind when they died (their lock
// is free) and keeps those still in use; a NaN planted in a layer's dense weights is reported as
// that layer's folder holding a non-finite value, not as a configuration fault; and every pass's
// logits agree with the independent float64 reference within a stated tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "kimi-k3/admission/K3ScratchFolder.hpp"
#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "kimi-k3/reference/K3ReferenceCheckpoint.hpp"
#include "kimi-k3/reference/K3ReferenceModel.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

// A published artifact of its own, since a test plants a fault in it.
struct FolderAndWeightModel {
    TemporaryFolder folder{"corvane-k3-runner-folders-"};
    k3generator::PublishedTinyK3 published = k3generator::generatePublishedTinyK3(
        folder.file("checkpoint"), k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::unit, 5),
        k3generator::PublishedArtifactKinds::plain);
    TinyK3Config config = TinyK3Config::fromDirectory(published.checkpoint.folder);

    K3RunArtifact resolution() const {
        K3RunArtifact artifact;
        artifact.published = true;
        artifact.publishedRoot = published.plain->root;
        artifact.globalsDirectory = published.plain->globalDirectory;
        artifact.globalFiles = ArtifactWeightSource::GlobalFiles::standard(published.plain->globalDirectory, false);
        artifact.config = config;
        artifact.configOrigin = "config.json";
        return artifact;
    }
};

// Runs the model's probe prompt for `tokens` tokens; the error text, or empty when the run finished.
// `logits` receives every pass's last-position logits when given.
std::string folderAndWeightRun(const FolderAndWeightModel& model, const std::filesystem::path& work,
                               std::int64_t tokens = 2, std::vector<std::vector<float>>* logits = nullptr) {
    K3DecodeRunnerOptions options;
    if (logits != nullptr) {
        options.logitsObserver = [logits](std::int64_t, const std::vector<float>& values) {
            logits->push_back(values);
        };
    }
    options.resolver = [&model](const ArtifactReference&, const std::optional<ModelFileAccess>&) {
        return model.resolution();
    };
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 16), K3DecodeRunner::Container::raw, options);
    RunRequest request;
    request.model = K3DecodeRunner::modelID(K3DecodeRunner::Container::raw);
    request.artifact.root = model.published.plain->root;
    request.prompt = Prompt::tokenIDs(model.published.checkpoint.options.probePrompt);
    request.memoryBudgetBytes = std::uint64_t{1} << 40;
    request.maximumNewTokens = tokens;
    request.workingDirectory = work;
    RunSession session = runner.start(request);
    try {
        while (session.events.next()) {}
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// The largest difference between the runner's logits and the float64 reference's allowed in any
// pass, as a share of the reference's largest logit there: the runner rounds its products to
// bfloat16 where its operators do, which leaves 2.7e-3 to 3.1e-3 here (unit preset, seed 5) and
// 2.3e-3 to 2.7e-3 on the chat preset.
constexpr double referenceLogitTolerance = 4e-3;

// The largest difference between each pass's runner logits and the reference's, as a share of the
// reference's largest logit there.
std::vector<double> logitShares(const std::vector<std::vector<float>>& logits,
                                const std::vector<std::vector<double>>& reference) {
    std::vector<double> shares;
    for (std::size_t pass = 0; pass < std::min(logits.size(), reference.size()); ++pass) {
        const std::vector<double>& exact = reference[pass];
        double largest = 0;
        double worst = 0;
        for (std::size_t id = 0; id < std::min(exact.size(), logits[pass].size()); ++id) {
            largest = std::max(largest, std::fabs(exact[id]));
            worst = std::max(worst, std::fabs(static_cast<double>(logits[pass][id]) - exact[id]));
        }
        shares.push_back(worst / largest);
    }
    return shares;
}

std::int64_t firstLargest(const std::vector<float>& values) {
    return std::max_element(values.begin(), values.end()) - values.begin();
}

// Every pass's logits of a run of `tokens` tokens over the model's probe prompt (none when it failed).
std::vector<std::vector<float>> runnerLogits(const FolderAndWeightModel& model, std::int64_t tokens) {
    TemporaryFolder work;
    std::vector<std::vector<float>> logits;
    EXPECT_EQ(folderAndWeightRun(model, work.file("run"), tokens, &logits), "");
    return logits;
}

TEST(K3RunReferenceLogits, EveryPassesLogitsAndIdsMatchTheFloat64Reference) {
    const FolderAndWeightModel model;
    constexpr std::int64_t tokens = 4;
    const std::vector<std::vector<float>> logits = runnerLogits(model, tokens);
    const k3reference::ReferenceRun reference =
        k3reference::runReferenceGreedy(k3reference::loadReferenceCheckpoint(model.published.checkpoint.folder),
                                        model.published.checkpoint.options.probePrompt, tokens - 1);
    ASSERT_EQ(logits.size(), reference.logits.size());
    const std::vector<double> shares = logitShares(logits, reference.logits);
    for (std::size_t pass = 0; pass < logits.size(); ++pass) {
        ASSERT_EQ(logits[pass].size(), reference.logits[pass].size());
        EXPECT_LE(shares[pass], referenceLogitTolerance) << "pass " << pass;
        EXPECT_EQ(firstLargest(logits[pass]), reference.greedyIds[pass]) << "pass " << pass;
    }
}

// The comparison above sees a fault: with one planted in the reference's weights, the reference
// teacher-forced over the runner's own ids leaves the tolerance in some pass. Measured on this model:
// swapped experts 1.06, a dropped final norm 7.2e-2 of the largest logit, against 4e-3. One run of
// the runner serves both faults.
struct PlantedFault {
    const char* name;
    k3reference::ReferenceFault fault;
};

const PlantedFault plantedFaults[] = {{"swapped experts", k3reference::ReferenceFault::swappedExperts},
                                      {"dropped norm", k3reference::ReferenceFault::droppedNorm}};

TEST(K3RunReferenceLogits, APlantedFaultInTheReferenceLeavesTheTolerance) {
    const FolderAndWeightModel model;
    constexpr std::int64_t tokens = 4;
    const std::vector<std::vector<float>> logits = runnerLogits(model, tokens);
    ASSERT_EQ(logits.size(), static_cast<std::size_t>(tokens));
    for (const PlantedFault& planted : plantedFaults) {
        SCOPED_TRACE(planted.name);
        k3reference::ReferenceCheckpoint checkpoint =
            k3reference::loadReferenceCheckpoint(model.published.checkpoint.folder);
        k3reference::plantFault(checkpoint, planted.fault);
        // Teacher-forced: the prompt, then each id the runner chose.
        k3reference::ModelState state;
        std::vector<std::vector<double>> reference;
        std::vector<std::int64_t> feed = model.published.checkpoint.options.probePrompt;
        for (std::int64_t pass = 0; pass < tokens; ++pass) {
            reference.push_back(k3reference::forward(feed, checkpoint.weights, checkpoint.settings, state).logits);
            feed = {firstLargest(logits[static_cast<std::size_t>(pass)])};
        }
        const std::vector<double> shares = logitShares(logits, reference);
        EXPECT_GT(*std::max_element(shares.begin(), shares.end()), referenceLogitTolerance);
    }
}

TEST(K3RunTranslatedFolders, AStaleFolderIsRemovedAndOneInUseIsKept) {
    const FolderAndWeightModel model;
    TemporaryFolder work;
    const std::filesystem::path directory = work.file("run");
    std::filesystem::create_directories(directory);
    const std::filesystem::path stale = directory / "k3-translated-5A1E0000-0000-4000-8000-00000000DEAD";
    std::filesystem::create_directories(stale);
    std::ofstream(stale / ".lock") << "";
    std::ofstream(stale / "layer00-manifest.json") << "{}";
    K3ScratchFolder live = K3ScratchFolder::create(directory, K3ScratchFolder::translatedPrefix);

    EXPECT_EQ(folderAndWeightRun(model, directory), "");

    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(live.path()));
    // The run's own folder went with the run: only the live one is left.
    std::size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        (void)entry;
        ++left;
    }
    EXPECT_EQ(left, 1u);
}

TEST(K3RunWeightFaults, ANaNInALayersDenseWeightsNamesThatLayersFolder) {
    const FolderAndWeightModel model;
    const std::filesystem::path layerFolder = std::filesystem::path(model.published.plain->root) / "layer01";
    // The first float32 tensor of layer 1, overwritten with NaN bit patterns.
    const nlohmann::json manifest = nlohmann::json::parse(std::ifstream(layerFolder / "manifest.json"));
    const nlohmann::json* planted = nullptr;
    for (const nlohmann::json& unit : manifest["nonexpert"]["units"]) {
        if (unit["dtype"] == "F32") {
            planted = &unit;
            break;
        }
    }
    ASSERT_NE(planted, nullptr);
    {
        std::fstream blob(layerFolder / manifest["nonexpert"]["file"].get<std::string>(),
                          std::ios::in | std::ios::out | std::ios::binary);
        blob.seekp((*planted)["offset"].get<std::streamoff>());
        const std::string nan((*planted)["payload_length"].get<std::size_t>(), '\xFF');
        blob.write(nan.data(), static_cast<std::streamsize>(nan.size()));
    }
    TemporaryFolder work;
    const std::string error = folderAndWeightRun(model, work.file("run"));
    EXPECT_EQ(error, "the artifact is not ready: " + layerFolder.string() +
                         " holds a NaN or infinite value in layer 1's " +
                         ((*planted)["role"] == "attention" ? "attention" : "feed-forward") +
                         " weights, so the pass produced no finite logit");
    EXPECT_EQ(error.find("config.json"), std::string::npos) << error;
}

TEST(K3RunArtifactPath, APathThatIsNotUtf8IsRefusedBeforeTheRunNamingIt) {
    K3DecodeRunnerOptions options;
    options.resolver = [](const ArtifactReference&, const std::optional<ModelFileAccess>&) { return K3RunArtifact{}; };
    const K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 16), K3DecodeRunner::Container::raw, options);
    RunRequest request;
    request.model = K3DecodeRunner::modelID(K3DecodeRunner::Container::raw);
    request.artifact.root = std::string("/models/k3-\xFF");
    request.prompt = Prompt::tokenIDs({1, 2});
    request.memoryBudgetBytes = std::uint64_t{1} << 40;
    request.maximumNewTokens = 1;
    try {
        runner.validate(request);
        FAIL() << "the path was accepted";
    } catch (const RunError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the artifact is not ready: the artifact path /models/k3-\xEF\xBF\xBD is not valid UTF-8");
    }
}

}  // namespace
}  // namespace corvane
