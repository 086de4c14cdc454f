// The chat engine over the K3 decode runner (chat/runner-engine/DecodeRunnerChatEngine.hpp): a
// published K3 artifact (plain or zstd-coded, as the folder holds) run at the stated scale with
// uncached reads, the budget the user states, and the chat's own limits, on one runner for every
// turn. The artifact's files are pinned when the engine is made and every run opens them only
// through the pin, so a file swapped, truncated, deleted or made unreadable since is refused naming it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/ExpertContainerProbe.hpp"
#include "chat/RunnerChatOptions.hpp"
#include "chat/runner-engine/DecodeRunnerChatEngine.hpp"
#include "kimi-k3/admission/K3PinnedArtifactFiles.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"

namespace corvane {

struct RunnerChatEngineOptions : RunnerChatBasics {
    // The published artifact: "config.json", "global/" and one "layerNN/" folder per layer (its
    // standardised path from the engine on).
    std::string artifactRoot;
    // Where the runner writes its translated manifests; created when missing.
    std::string workingDirectory;
    std::uint64_t minimumBudgetBytes = 0;
    std::int64_t maximumNewTokens = 1;
    // Reads at the device at once; absent: where the storage benchmark's rate stops rising on the
    // artifact's volume at its expert read size, measured by the first run the budget admits (so a
    // refused turn reads no weight byte) and kept for the later runs.
    std::optional<std::int64_t> queueDepth;
    // With no queue depth stated: measures it when the engine is made, given the storage probe (the
    // containers and the tile stride the anchor reads); its choice is the runs' depth. A bench
    // measures its model-span anchor here and hands over the anchor's climb, so that the runs read
    // at the depth the anchor reports. Absent: the first admitted run measures it.
    std::function<QueueDepthMeasurement(const ChatStorageProbe& probe)> measureQueueDepthWhenMade;
    // Each expert reader's read-ahead window; absent: one more than the queue depth, or the
    // experts a token routes to per layer where they are more.
    std::optional<std::int64_t> expertReadAhead;
    // Whole experts evaluated together; absent: the experts a token routes to per layer.
    std::optional<std::int64_t> expertsPerDispatch;
    // The tensor cache's limit; absent: an eighth of the budget, at most the runner's default.
    std::optional<std::int64_t> tensorCacheLimitBytes;
    // The pin plan of a turn of P prompt ids and N new tokens (the K3 turn price's plan of the
    // budget), made as each turn starts; absent, or no plan: the runner's own admission, nothing pinned.
    std::function<std::optional<PinPlan>(std::int64_t promptTokens, std::int64_t maximumNewTokens)> planTurn;
    // Called at the runner's checkpoints, on the decode thread (K3DecodeRunnerOptions::testHook).
    std::function<void(const K3RunCheckpoint&)> runCheckpoint;
};

class RunnerChatEngine final : public DecodeRunnerChatEngine {
public:
    // Pins the artifact's files (kimi-k3/admission/K3PinnedArtifactFiles.hpp), reads its
    // configuration and asks the runner to validate a one-id request, so that a
    // missing or broken artifact and a budget below the minimum are refused here with the runner's
    // or the configuration's error: ChatModelFileError naming "config.json" for a path that is not
    // UTF-8, a file that is not JSON or not a K3 configuration.
    explicit RunnerChatEngine(RunnerChatEngineOptions options);

    std::string label() const override;
    std::int64_t vocabularySize() const override { return config_.vocabSize; }
    // The largest expert container (its header read at the first ask), read at the runs' depth.
    std::optional<ChatStorageProbe> storageProbe() const override;
    // The runs' queue depth (the knob's default until a run has measured it), and how it was
    // measured (absent when stated, not measurable or not measured yet).
    std::int64_t queueDepth() const;
    std::optional<QueueDepthMeasurement> queueDepthMeasurement() const;

private:
    // The runner resolves the pinned artifact as a turn starts and again as its run begins: a turn
    // whose pinned file is no longer the one pinned is refused (RunError artifactNotReady naming it).
    std::unique_ptr<RunnerFacade> makeRunner(const std::vector<std::int64_t>* promptIDs) override;
    // Makes the working folder and plans the turn's pins.
    RunRequest turnRequest(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) override;
    RunRequest request(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) const override;
    K3DecodeRunner::Container container() const;

    RunnerChatEngineOptions options_;
    std::shared_ptr<const K3PinnedArtifactFiles> pinned_;
    TinyK3Config config_;
    bool coded_ = false;
    std::optional<ExpertContainerProbeOnce> probe_;  // none for a coded artifact
    // Stated, or measured when the engine was made; absent: the runs measure it.
    std::optional<std::int64_t> statedDepth_;
    std::optional<QueueDepthMeasurement> measured_;
    std::shared_ptr<QueueDepthCalibration> runDepths_ = std::make_shared<QueueDepthCalibration>();
};

}  // namespace corvane
