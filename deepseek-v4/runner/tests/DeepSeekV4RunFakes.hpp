// A scripted V4 workload and factory for engine tests: fixed figures, one token per pass from a
// script, per-layer progress through the engine's callback, and hooks to act mid-pass.
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "deepseek-v4/run/DeepSeekV4RunCancellation.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunEngine.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunWorkload.hpp"
#include "model-config/testing/ConfigDocuments.hpp"
#include "runs/contract/RunContract.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane::testing {

// The defaults describe a run that ends by its token count: the end id 15 is the last of 16 ids
// and is not among the scripted tokens. Whoever changes the tokens must keep the list non-empty
// and each id below the vocabulary, because pass() uses them as indexes.
struct FakeV4Script {
    std::int64_t layers = 3;
    std::int64_t vocabulary = 16;
    std::int64_t eos = 15;
    std::int64_t maximumPositions = 64;
    // Handed to the engine as the expert part of the read arena, so this is what a test raises to
    // move the reservation.
    std::uint64_t expertPoolBytes = 1'000;
    // The greedy token of pass i (prefill is 0); the last repeats.
    std::vector<std::int64_t> tokens = {3, 4, 5, 6, 7, 8, 9, 10};
    // Pass index whose logits hold a NaN; -1 for none.
    std::int64_t nanLogitPass = -1;
    // Pass index whose first progress report is impossible (2 of 1); -1 for none.
    std::int64_t badProgressPass = -1;
    // Called after each layer's progress report: (pass, completed layers).
    std::function<void(std::int64_t pass, std::int64_t layer)> afterLayer;
    // Dense bytes per layer. Expert reads are counted at twice this, so the default of 100 makes
    // 300 bytes a layer.
    std::uint64_t bytesPerLayer = 100;
    // Changes the configuration document before it is loaded.
    std::function<void(nlohmann::json& document)> editConfiguration;
};

// Shared by the test, the factory and the workloads it makes, so the figures can still be read
// after a workload has been released.
struct FakeV4Counters {
    // Counts workloads released, not calls to release(): repeated calls on one workload add
    // nothing.
    int releases = 0;
    // Also serves as the index of the next pass. It belongs to the counters, so a second workload
    // on the same counters would continue the numbering.
    std::int64_t passes = 0;
    std::vector<std::int64_t> decodeInputs;
    // The read pipelines the engine handed over.
    std::vector<std::shared_ptr<ReadPipeline>> pipelines;
    // What the last admission was asked for.
    WorkloadReads readsAsked;
};

// A configuration that passes the V4 checks, with the script's vocabulary and end id.
inline DeepSeekV4Config fakeV4Configuration(const FakeV4Script& script) {
    nlohmann::json document = configtesting::minimalV4Document();
    document["vocab_size"] = script.vocabulary;
    document["eos_token_id"] = script.eos;
    document["bos_token_id"] = 0;
    // Runs last, so an edit can override the ids set above. It changes only the document: the
    // workload still reports vocabulary and end id from the script.
    if (script.editConfiguration) script.editConfiguration(document);
    // Goes through text, so the edited document gets the loader's own parsing and checks.
    return DeepSeekV4Config::load(document.dump());
}

// Each instance keeps its own copy of the script and its own byte totals, which grow over the
// passes, while the pass index and the inputs go to the shared counters. After release() it
// reports no artifact and no authority.
class FakeV4Workload final : public DeepSeekV4RunWorkload {
public:
    // The configuration is built from the member script_, because the parameter has been moved
    // from by then. That relies on script_ being declared before configuration_.
    FakeV4Workload(FakeV4Script script, std::shared_ptr<FakeV4Counters> counters,
                   std::shared_ptr<const ArtifactRuntimeAuthority> authority,
                   std::shared_ptr<DeepSeekV4ExecutionControl> control, DeepSeekV4EffectiveKnobs knobs)
        : script_(std::move(script)),
          counters_(std::move(counters)),
          authority_(std::move(authority)),
          control_(std::move(control)),
          knobs_(knobs),
          configuration_(fakeV4Configuration(script_)) {}

    std::int64_t layerCount() const override { return script_.layers; }
    std::int64_t vocabularySize() const override { return script_.vocabulary; }
    std::int64_t eosTokenID() const override { return script_.eos; }
    std::int64_t maximumPositionCount() const override { return script_.maximumPositions; }
    const std::string& sourceRepository() const override { return sourceRepository_; }
    const std::string& sourceRevision() const override { return sourceRevision_; }
    DeepSeekV4ReadArenaPlan readArena() const override {
        DeepSeekV4ReadArenaPlan plan;
        plan.expertBytes = script_.expertPoolBytes;
        return plan;
    }
    const DeepSeekV4Config& configuration() const override { return configuration_; }
    // Running totals since construction, not the figures of the latest pass.
    std::optional<DeepSeekV4ReadAccountingSnapshot> readSnapshot() const override {
        return DeepSeekV4ReadAccountingSnapshot(denseBytes_, expertBytes_, 0, false);
    }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const override { return phaseAccounting_; }
    std::shared_ptr<const ArtifactRuntimeAuthority> authority() const override {
        // The pointer itself is kept, but callers get null from the moment of release.
        return released_ ? nullptr : authority_;
    }
    bool hasArtifact() const override { return !released_; }
    bool beganExecution() const override { return began_; }
    std::optional<DeepSeekV4PinnedTierMetrics> pinnedTierMetrics() const override { return std::nullopt; }
    std::optional<DeepSeekV4PinnedTierMetrics> releasedPinnedTierMetrics() const override { return std::nullopt; }
    std::optional<DeepSeekV4MemoryDial::Census> memoryCensus() const override { return std::nullopt; }
    void applyPins(const std::set<std::int64_t>&, std::uint64_t, bool) override {}
    void attachReadPipeline(std::shared_ptr<ReadPipeline> pipeline) override {
        // The copy for the counters has to be taken first, since the next line moves the pointer
        // away.
        counters_->pipelines.push_back(pipeline);
        control_->setReadPipeline(std::move(pipeline));
    }
    std::optional<ProbeFiles> queueDepthProbeFiles() const override { return std::nullopt; }
    void beginExecution() override { began_ = true; }

    // The prompt is ignored, so the first token depends only on the script.
    DeepSeekV4PassResult prefill(const std::vector<std::int64_t>&, std::int64_t, const LayerProgress& progress,
                                 const std::function<void()>&) override {
        return pass(progress);
    }
    DeepSeekV4PassResult decodeStep(std::int64_t tokenID, const LayerProgress& progress,
                                    const DeepSeekV4RunCancellation&) override {
        // Recorded before the pass runs, so the input is kept even when a callback throws in the
        // middle. The cancellation passed in is not consulted.
        counters_->decodeInputs.push_back(tokenID);
        return pass(progress);
    }
    void release() noexcept override {
        // Makes a second call harmless to the count. The first call also takes the pipeline off
        // the execution control, while the counters keep their own reference to it.
        if (released_) return;
        released_ = true;
        control_->setReadPipeline(nullptr);
        ++counters_->releases;
    }

private:
    DeepSeekV4PassResult pass(const LayerProgress& progress) {
        // The index is taken before any layer runs, so a pass that is cut short still counts. The
        // prefill gets 0 and the first decode 1.
        const std::int64_t index = counters_->passes++;
        for (std::int64_t layer = 1; layer <= script_.layers; ++layer) {
            // Added before the progress report, so a snapshot taken inside the callback already
            // includes this layer.
            denseBytes_ += script_.bytesPerLayer;
            expertBytes_ += 2 * script_.bytesPerLayer;
            if (index == script_.badProgressPass && layer == 1) {
                progress(2, 1);
            } else {
                progress(layer, script_.layers);
            }
            // Comes after the report, so what a hook changes can be seen by the next layer's
            // report at the earliest. If the report throws, the hook is not called.
            if (script_.afterLayer) script_.afterLayer(index, layer);
        }
        // Clamps to the last entry: with the eight default tokens, pass 9 uses index 7 and returns
        // 10 again.
        const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(index), script_.tokens.size() - 1);
        DeepSeekV4PassResult result;
        result.tokenID = script_.tokens[at];
        result.logits.assign(static_cast<std::size_t>(script_.vocabulary), 0.0f);
        // The scripted token is the only non-zero logit, so it is the greedy choice. The value
        // grows with the pass, 1 for the prefill and 2 for the first decode, so passes can be told
        // apart.
        result.logits[static_cast<std::size_t>(result.tokenID)] = 1.0f + static_cast<float>(index);
        // Only the logit of id 0 is spoiled; the token id and the layer count stay valid.
        if (index == script_.nanLogitPass) result.logits[0] = std::numeric_limits<float>::quiet_NaN();
        result.completedLayers = script_.layers;
        return result;
    }

    FakeV4Script script_;
    std::shared_ptr<FakeV4Counters> counters_;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority_;
    std::shared_ptr<DeepSeekV4ExecutionControl> control_;
    DeepSeekV4EffectiveKnobs knobs_;
    DeepSeekV4Config configuration_;
    std::string sourceRepository_ = "deepseek-ai/DeepSeek-V4-Flash";
    std::string sourceRevision_ = "0123456789abcdef0123456789abcdef01234567";
    std::uint64_t denseBytes_ = 0;
    std::uint64_t expertBytes_ = 0;
    // An empty map stands in for the process environment, so variables set on the test machine
    // have no effect.
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_ =
        DeepSeekV4PhaseAccounting::fromEnvironment(std::map<std::string, std::string>{});
    bool began_ = false;
    bool released_ = false;
};

// Passes its own counters and authority to each workload it makes, so a test that holds the
// counters sees the work of them all.
class FakeV4Factory final : public DeepSeekV4RunWorkloadFactory {
public:
    FakeV4Factory(FakeV4Script script, std::shared_ptr<FakeV4Counters> counters,
                  std::shared_ptr<const ArtifactRuntimeAuthority> authority)
        : script_(std::move(script)), counters_(std::move(counters)), authority_(std::move(authority)) {}
    bool requiresRuntimeAuthority() const override { return false; }
    std::shared_ptr<DeepSeekV4RunWorkload> makeWorkload(const RunRequest&, const DeepSeekV4EffectiveKnobs& knobs,
                                                        const std::shared_ptr<DeepSeekV4RunCancellation>& cancellation,
                                                        const WorkloadReads& reads) override {
        counters_->readsAsked = reads;
        // The workload gets the execution control of the run's own cancellation, so a pipeline
        // attached to the workload is set on that same control.
        return std::make_shared<FakeV4Workload>(script_, counters_, authority_, cancellation->executionControl(),
                                                knobs);
    }

private:
    FakeV4Script script_;
    std::shared_ptr<FakeV4Counters> counters_;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority_;
};

}  // namespace corvane::testing
