// One Qwen4 chat turn from start to its last event, on the run's decode thread: opens the verified
// container (or continues the conversation's held state), plans memory for the budget, opens the
// model at the plan's rung, runs the chat session's turn with budget and cancellation checks, sends
// the run's events, and hands the conversation's state to the held slot at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/concurrency/AsyncStream.hpp"
#include "qwen4/chat/Qwen4ChatHistory.hpp"
#include "qwen4/chat/Qwen4HeldConversations.hpp"
#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/model/Qwen4ModelOptions.hpp"
#include "qwen4/profile/Qwen4ProfileMode.hpp"
#include "qwen4/run/Qwen4RunMeasurements.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"
#include "qwen4/runner/Qwen4MemoryPolicy.hpp"
#include "qwen4/runner/Qwen4ProductArtifact.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"
#include "runs/contract/RunContract.hpp"
#include "storage/pipeline/QueueDepthProbe.hpp"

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

class Qwen4RunEngine {
public:
    Qwen4RunEngine(RunRequest request, RunHandleID handle, Qwen4RunSettings settings,
                   std::shared_ptr<RunCancellationLatch> latch, AsyncStream<RunEvent>::Continuation continuation,
                   SystemTime startedAt, Qwen4RunProbes probes = Qwen4RunProbes::machine());

    // The whole decode-thread body: runs the turn, then ends the stream with finished, cancelled
    // or the run's error, and releases the request's storage scope.
    void runOnDecodeThread();
    // The turn; the conversation's state to hold afterwards, if any.
    std::unique_ptr<Qwen4HeldConversations::Held> run();

private:
    void send(RunEvent event);
    void log(std::string line);
    void phase(const std::string& name, RunGenerationStage stage, std::string detail);
    void throwIfCancelled() const;
    void closePeak();
    // The queue depth of the run's reads, and the line that says where it came from.
    std::pair<std::int64_t, std::string> readQueueDepth(const Qwen4Container& container);

    RunRequest request_;
    Qwen4RunSettings settings_;
    std::shared_ptr<RunCancellationLatch> latch_;
    AsyncStream<RunEvent>::Continuation continuation_;
    SystemTime startedAt_;
    Qwen4RunProbes probes_;
    Qwen4RunMeasurements measurements_;
};

}  // namespace corvane
