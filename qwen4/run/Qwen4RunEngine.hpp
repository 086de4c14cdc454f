// One Qwen4 chat turn from start to its last event, on the run's decode thread, over the shared
// decode run engine: the run's settings, the model options a plan opens its model with, and the
// family part of the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/concurrency/AsyncStream.hpp"
#include "qwen4/chat/Qwen4ChatHistory.hpp"
#include "qwen4/chat/Qwen4ChatSession.hpp"
#include "qwen4/chat/Qwen4HeldConversations.hpp"
#include "qwen4/chat/Qwen4TurnModel.hpp"
#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/model/Qwen4ModelOptions.hpp"
#include "qwen4/profile/Qwen4ProfileMode.hpp"
#include "qwen4/run/Qwen4RunMeasurements.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"
#include "qwen4/runner/Qwen4MemoryPolicy.hpp"
#include "qwen4/runner/Qwen4ProductArtifact.hpp"
#include "runners/engine/DecodeRunEngine.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"
#include "runs/contract/RunContract.hpp"
#include "storage/pipeline/QueueDepthProbe.hpp"
#include "storage/pipeline/ReadPipelineCounters.hpp"

namespace corvane {

// What the runner hands each run; fixed for the run.
struct Qwen4RunSettings {
    std::optional<Qwen4ChatContext> chat;
    std::optional<std::uint64_t> residencyCeilingBytes;
    Qwen4MemoryPolicy policy;
    // The plan's buffer cache is at most the arrays of the turn's largest pass (Qwen4DialLadder).
    bool cacheBoundedByPass = false;
    Qwen4ContainerSource source;
    HuggingFaceRepoRef publication;
    std::vector<std::int64_t> stopTokenIDs;
    // The tokenizer rank file identity admission accepts (by default the build's).
    Qwen4TokenizerFileIdentity rankFile = Qwen4TokenizerFileIdentity::configured();
    // The run's reads go around the page cache (direct I/O where the file allows it, else the range
    // is dropped after the read). A finished run logs the routes taken in its "read path: " line.
    bool uncachedReads = false;
    // The run's read pipeline reads at this queue depth; absent: the depth where the storage
    // benchmark's rate stops rising on the volume of the expert tiles, at their size, measured by
    // `readCalibration` (the runner's, so later runs reuse the answer).
    std::optional<std::int64_t> readQueueDepth;
    std::shared_ptr<QueueDepthCalibration> readCalibration;
    // Tests: the device the run's read pipeline reads through (a scripted one); absent: the
    // pipeline's own engine.
    std::function<std::unique_ptr<ReadDevice>()> readDevice;
    // The model's decode profile; with one, a finished run's summary carries a "decode profile: "
    // line (the profile's JSON).
    Qwen4ProfileMode profile = Qwen4ProfileMode::off;
    // Called on the decode thread with every pass's last-position logits (pass 0 ends the prefill).
    std::function<void(std::int64_t pass, const std::vector<float>& logits)> logitsObserver;
    // Tests: hears every layer of every pass inside the pass, between the run's budget checks.
    Qwen4Model::LayerObserver layerObserver;
    // Tests: the residency the model is opened with, given its plan's (a runner that leaves a pin
    // out while its plan line claims it); absent: the plan's.
    std::function<Qwen4Residency(Qwen4Residency)> residencyHanded;
    // What the process is priced as holding; its owner (the chat or window that runs the turns)
    // hands it in, so every price of its turns reads one figure. A runner made without one has its own.
    std::shared_ptr<PricedProcessHoldings> holdings = std::make_shared<PricedProcessHoldings>();
    // Where a finished turn leaves its conversation's open model for the next turn, and where the
    // next turn looks for it; its owner keeps it across turns. A runner made without one has its own.
    std::shared_ptr<Qwen4HeldConversations> heldConversations = std::make_shared<Qwen4HeldConversations>();
};

// The model options a run opens its model with for a plan: bfloat16 activations, the plan's rung
// and stream schedule, the run's read pipeline, and the attention score bound the plan priced.
Qwen4ModelOptions qwen4RunModelOptions(const Qwen4MemoryPlan& plan, Qwen4ProfileMode profile,
                                       std::shared_ptr<ReadPipeline> pipeline = nullptr);

class Qwen4RunTurnReporter;

// A Qwen4 chat turn as the shared decode run: the engine's thread order, token loop, ledger,
// telemetry and teardown, with Qwen4's admission (the held conversation or the verified container,
// the plan for the budget, the model at the plan's rung, the read pipeline), its prefill through the
// chat session's beginTurn, one token through decodeNext, the turn's end through endTurn (or a stop
// after the prefill through stopTurn), its summary, and the conversation's state handed to the
// held slot at the release.
class Qwen4RunEngine final : public DecodeRunEngine {
public:
    // Over the runner's cancellation; the run's bytes read go to `probes.payloadFlow` when it has one.
    Qwen4RunEngine(RunRequest request, RunHandleID handle, Qwen4RunSettings settings,
                   std::shared_ptr<RunCancellation> cancellation, AsyncStream<RunEvent>::Continuation continuation,
                   SystemTime startedAt, Qwen4RunProbes probes = Qwen4RunProbes::machine());
    ~Qwen4RunEngine() override;

    // The whole decode-thread body: runs the turn, then ends the stream with finished, cancelled
    // or the run's error, and releases the request's storage scope.
    void runOnDecodeThread() { execute(); }
    RunSummary makeSummary(bool cancelled, const TeardownRecord& teardown) override;

private:
    void admit() override;
    void prefill() override;
    DecodePass decodeOne(std::int64_t lastToken) override;
    bool isStopToken(std::int64_t tokenID) const override;
    void beginPass() override;
    void finishDecode() override;
    std::shared_ptr<const ArtifactRuntimeAuthority> runtimeAuthority() const override;
    std::int64_t unitCount() const override { return 0; }
    std::int64_t vocabularySize() const override { return 0; }
    std::optional<DeepSeekV4ReadAccountingSnapshot> readSnapshot() const override;
    std::uint64_t chargePeak(const HarnessTelemetry& sample, bool charges) override;
    void completeTelemetry(RunTelemetry& telemetry) const override;
    void recordPassFigures(bool isPrefill, double seconds) override;
    bool holdsWorkload() const override;
    void releaseWorkload() override;
    void closePeak() override;
    // The model checks its own passes.
    void checkPass(std::int64_t, std::int64_t, const std::vector<float>&) const override {}
    // The budget is checked before every pass and step; a telemetry value only records the peak.
    bool stopsOverBudget() const override { return false; }
    void beginDecodePhase(std::int64_t n) override;
    void tokenSent(bool isPrefill) override;
    bool readsVerifiedArtifact() const override { return false; }
    double tokenSeconds(bool isPrefill, double passSeconds) override;
    bool recordsThermalAtStart() const override { return false; }
    // The tensor cache stays for the conversation's next turn.
    bool relievesMemoryAtTeardown() const override { return false; }
    std::exception_ptr runFailure(std::exception_ptr thrown) const override;

    // Logged and kept for the summary.
    void logLine(std::string line);
    // A telemetry value with its bytes read added to the payload flow and its thermal state to the trail.
    RunTelemetry meteredTelemetry(const std::string& phase, RunGenerationStage stage);
    // The queue depth of the run's reads, and the line that says where it came from.
    std::pair<std::int64_t, std::string> readQueueDepth(const Qwen4Container& container);
    // The conversation's state after `generated`, for the held slot.
    std::unique_ptr<Qwen4HeldConversations::Held> makeHeld(const std::vector<std::int64_t>& generated);

    Qwen4RunSettings settings_;
    std::shared_ptr<RunCancellationLatch> latch_;
    SystemTime startedAt_;
    Qwen4RunProbes probes_;
    Qwen4RunMeasurements measurements_;

    std::string artifactKey_;
    std::shared_ptr<const Qwen4Container> container_;
    std::optional<Qwen4MemoryPlan> plan_;
    std::shared_ptr<Qwen4Model> model_;
    std::unique_ptr<Qwen4ModelTurns> turns_;
    std::unique_ptr<Qwen4ChatSession> session_;
    std::shared_ptr<ReadPipeline> pipeline_;
    std::unique_ptr<Qwen4RunTurnReporter> reporter_;
    std::vector<std::int64_t> input_;
    std::uint64_t entryFootprint_ = 0;
    std::uint64_t entryResident_ = 0;
    std::optional<Qwen4StatedRun::Reads> readBaseline_;
    // The bytes read when the workload was released.
    std::optional<DeepSeekV4ReadAccountingSnapshot> releasedReads_;
    // The turn ended (its reason given) after the last pass.
    std::optional<Qwen4ChatSession::Turn> endedTurn_;
    // The last step's own seconds, for its pass summary.
    double lastStepSeconds_ = 0;
    // The start of a decode step's report, for the per-token checks' time.
    std::chrono::steady_clock::time_point reportStarted_{};
    // The pipeline's counters over the decode: from the first token (the prefill's) to the last;
    // each decode pass's phase summary from its own stretch of them.
    std::optional<ReadPipelineCounters> decodeStart_;
    std::optional<ReadPipelineCounters> decodeEnd_;
    std::uint64_t decodeStartNanoseconds_ = 0;
    std::uint64_t decodeEndNanoseconds_ = 0;
};

}  // namespace corvane
