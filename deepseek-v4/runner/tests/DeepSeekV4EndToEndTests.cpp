// The V4 runner end to end over the tiny generated artifact, at a stated and a dial scale: the
// greedy ids equal the float64 reference's, the final logits' SHA-256 is the same whatever the
// read route, residency, cross-layer read-ahead, tile transfer, pinned tier and head chunking, and
// a finished run leaves no thread and no descriptor behind.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/reference/V4ReferenceModel.hpp"
#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "deepseek-v4/runner/tests/BoundV4Artifact.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A prompt whose reference keeps every top-2 gap and learned-routing margin wide.
const std::vector<std::int64_t> prompt{7, 8, 9, 10, 11, 12};
constexpr std::int64_t newTokens = 5;
// Greedy ids are compared only where the reference's top two logits are further apart than this
// share of the largest logit (an FP8 rounding boundary moves ours by about 1e-3).
constexpr double smallestComparableGap = 2e-2;
constexpr double smallestComparableRouterMargin = 1e-2;

// Pins nothing: below the memory dial's floor (whose working reserve alone holds a 256 MiB margin),
// above the stated reservation and the test process's footprint.
constexpr std::uint64_t unpinnedBudget = 200'000'000;
// The dial pins every layer and the output head of the tiny artifact within it.
constexpr std::uint64_t pinnedBudget = 4'000'000'000;

// The process's threads by name, without the kernel's io_uring workers: those belong to a ring
// and leave on their own a moment after it closes, whatever the run did.
std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("iou-", 0) == 0) continue;
        names.insert(name);
    }
    return names;
}

struct RunShape {
    std::string name;
    bool uncached = false;
    bool runScoped = false;
    std::int64_t crossLayer = 0;
    bool adopt = false;
    bool pins = false;
    std::int64_t chunkRows = 4096;
};

struct RunResult {
    std::vector<std::int64_t> ids;
    std::string logitsSHA256;
    bool pinned = false;
    std::string readPathLine;
    std::string error;
};

class V4RunnerEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        location_ = fs::temp_directory_path() / ("v4-runner-e2e-" + std::to_string(::getpid()));
        artifact_ = new v4runnertest::BoundV4Artifact(v4runnertest::makeBoundV4Artifact(location_));
        const v4reference::V4ReferenceCheckpoint checkpoint(testing_v4::repackedCheckpoint().string());
        probe_ = new v4reference::V4ReferenceProbe(v4reference::runV4ReferenceProbe(checkpoint, prompt, newTokens - 1));
    }
    static void TearDownTestSuite() {
        delete artifact_;
        delete probe_;
        fs::remove_all(location_);
    }

    static RunResult run(const DeepSeekV4RunnerScale& scale, std::uint64_t budget, const RunShape& shape) {
        DeepSeekV4DecodeRunnerOptions options;
        options.uncachedReads = shape.uncached;
        options.engineSettings.logitsDump = nullptr;
        auto runner = std::make_unique<DeepSeekV4DecodeRunner>(scale, nullptr, options);
        RunRequest request;
        request.model = ModelID::deepseekV4Flash;
        request.artifact = artifact_->reference();
        request.prompt = Prompt::tokenIDs(prompt);
        request.memoryBudgetBytes = budget;
        request.maximumNewTokens = newTokens;
        request.knobs.expertPoolSlots = 28;
        request.knobs.expertRunScopedBackends = shape.runScoped;
        request.knobs.expertCrossLayerPrefetch = shape.crossLayer;
        request.knobs.expertTileAdoption = shape.adopt;
        request.knobs.logitChunkRows = shape.chunkRows;
        RunResult result;
        RunSession session = runner->start(request);
        try {
            while (auto event = session.events.next()) {
                if (const auto* accepted = event->as<RunEvent::Accepted>()) {
                    result.pinned = accepted->acceptance.pinPlan && accepted->acceptance.pinPlan->pinnedBytes > 0;
                }
                if (const auto* log = event->as<RunEvent::Log>()) {
                    if (log->line.rfind("read path: ", 0) == 0) result.readPathLine = log->line;
                }
                if (const auto* finished = event->as<RunEvent::Finished>()) {
                    result.ids = finished->summary.tokenIDs;
                    if (finished->summary.logitsDigest) result.logitsSHA256 = finished->summary.logitsDigest->hex;
                }
            }
        } catch (const std::exception& error) {
            result.error = error.what();
        }
        while (session.payloadFlow && session.payloadFlow->next()) {}
        runner.reset();  // joins the decode thread
        return result;
    }

    static inline fs::path location_;
    static inline v4runnertest::BoundV4Artifact* artifact_ = nullptr;
    static inline v4reference::V4ReferenceProbe* probe_ = nullptr;
};

const std::vector<RunShape> shapes = {
    {"base"},
    {"uncached", true},
    {"runScopedResidency", false, true},
    {"crossLayerReadAhead4", false, true, 4},
    {"adoptedTiles", false, false, 0, true},
    {"pinnedTier", false, false, 0, false, true},
    {"oneHeadRowPerRead", false, false, 0, false, false, 1},
    {"everythingAtOnce", true, true, 4, true, true, 1},
};

TEST_F(V4RunnerEndToEnd, IdsFollowTheReferenceAndLogitsAgreeAcrossEveryReadShape) {
    ASSERT_EQ(probe_->ids.size(), static_cast<std::size_t>(newTokens));
    for (std::size_t i = 0; i < probe_->topGaps.size(); ++i) {
        ASSERT_GT(probe_->topGaps[i], smallestComparableGap)
            << "step " << i << ": the reference's top-2 margin is too small for greedy ids to be compared; "
            << "this prompt cannot check the runner";
    }
    ASSERT_GT(probe_->margins.router, smallestComparableRouterMargin)
        << "the reference's learned routing is nearly tied; this prompt cannot check the runner";

    // The first run starts the array library's own threads; every later run must end where it began.
    const RunResult first = run(DeepSeekV4RunnerScale::stated(0, 8), unpinnedBudget, shapes.front());
    ASSERT_EQ(first.error, "");
    ASSERT_FALSE(first.logitsSHA256.empty());
    EXPECT_EQ(first.ids, probe_->ids);
    const std::multiset<std::string> threads = threadNames();
    const std::size_t descriptors = testing_v4::openDescriptorCount();

    struct Scale {
        std::string name;
        DeepSeekV4RunnerScale scale;
    };
    const Scale scales[] = {{"stated", DeepSeekV4RunnerScale::stated(0, 8)},
                            {"dial", DeepSeekV4RunnerScale::dial(pinnedBudget)}};
    for (const Scale& scale : scales) {
        for (const RunShape& shape : shapes) {
            const bool dial = std::holds_alternative<DeepSeekV4RunnerScale::Dial>(scale.scale.value);
            // The dial scale takes only its own budget, within which the dial always pins.
            if (dial && !shape.pins) continue;
            SCOPED_TRACE(scale.name + " " + shape.name);
            const RunResult result = run(scale.scale, shape.pins ? pinnedBudget : unpinnedBudget, shape);
            ASSERT_EQ(result.error, "");
            EXPECT_EQ(result.ids, probe_->ids);
            EXPECT_EQ(result.logitsSHA256, first.logitsSHA256);
            EXPECT_EQ(result.pinned, shape.pins);
            EXPECT_EQ(
                result.readPathLine.rfind(shape.uncached ? "read path: uncached: dense " : "read path: page cache", 0),
                0u)
                << result.readPathLine;
            EXPECT_EQ(threadNames(), threads);
            EXPECT_EQ(testing_v4::openDescriptorCount(), descriptors);
        }
    }
}

}  // namespace
}  // namespace corvane
