// A scripted V4 workload and factory for engine tests: fixed figures, one token per pass from a
// script, per-layer progress through the engine's callback, and hooks to act mid-pass.
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "deepseek-v4/run/DeepSeekV4RunCancellation.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunEngine.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunWorkload.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane::testing {

struct FakeV4Script {
    std::int64_t layers = 3;
    std::int64_t vocabulary = 16;
    std::int64_t eos = 15;
    std::int64_t maximumPositions = 64;
    std::uint64_t expertPoolBytes = 1'000;
    // The greedy token of pass i (prefill is 0); the last repeats.
    std::vector<std::int64_t> tokens = {3, 4, 5, 6, 7, 8, 9, 10};
    // Pass index whose logits hold a NaN; -1 for none.
    std::int64_t nanLogitPass = -1;
    // Pass index whose first progress report is impossible (2 of 1); -1 for none.
    std::int64_t badProgressPass = -1;
    // Called after each layer's progress report: (pass, completed layers).
    std::function<void(std::int64_t pass, std::int64_t layer)> afterLayer;
    std::uint64_t bytesPerLayer = 100;
};

struct FakeV4Counters {
    int releases = 0;
    int revalidations = 0;
    std::int64_t passes = 0;
    std::vector<std::int64_t> decodeInputs;
};

class FakeV4Workload final : public DeepSeekV4RunWorkload {
public:
    FakeV4Workload(FakeV4Script script, std::shared_ptr<FakeV4Counters> counters)
        : script_(std::move(script)), counters_(std::move(counters)) {}

    std::int64_t layerCount() const override { return script_.layers; }
    std::int64_t vocabularySize() const override { return script_.vocabulary; }
    std::int64_t eosTokenID() const override { return script_.eos; }
    std::int64_t maximumPositionCount() const override { return script_.maximumPositions; }
    std::string sourceRepository() const override { return "deepseek-ai/DeepSeek-V4-Flash"; }
    std::string sourceRevision() const override { return "0123456789abcdef0123456789abcdef01234567"; }
    std::uint64_t expertPoolBudgetBytes() const override { return script_.expertPoolBytes; }
    DeepSeekV4ReadAccountingSnapshot readAccountingSnapshot() const override {
        return DeepSeekV4ReadAccountingSnapshot(deterministic_, expert_, 0, false);
    }
    DeepSeekV4PhaseMetrics phaseMetrics() const override { return {}; }
    std::optional<DeepSeekV4PinnedTierMetrics> pinnedTierMetrics() const override { return std::nullopt; }
    bool holdsArtifact() const override { return !released_; }

    DeepSeekV4PassResult prefill(const std::vector<std::int64_t>&, std::int64_t,
                                 const DeepSeekV4LayerProgress& progress) override {
        return pass(progress);
    }
    DeepSeekV4PassResult decodeStep(std::int64_t tokenID, const DeepSeekV4LayerProgress& progress) override {
        counters_->decodeInputs.push_back(tokenID);
        return pass(progress);
    }
    void revalidateAll() override { ++counters_->revalidations; }
    void release() noexcept override {
        if (released_) return;
        released_ = true;
        ++counters_->releases;
    }

private:
    DeepSeekV4PassResult pass(const DeepSeekV4LayerProgress& progress) {
        const std::int64_t index = counters_->passes++;
        for (std::int64_t layer = 1; layer <= script_.layers; ++layer) {
            deterministic_ += script_.bytesPerLayer;
            expert_ += 2 * script_.bytesPerLayer;
            if (index == script_.badProgressPass && layer == 1) {
                progress(2, 1);
            } else {
                progress(layer, script_.layers);
            }
            if (script_.afterLayer) script_.afterLayer(index, layer);
        }
        const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(index), script_.tokens.size() - 1);
        DeepSeekV4PassResult result;
        result.tokenID = script_.tokens[at];
        result.logits.assign(static_cast<std::size_t>(script_.vocabulary), 0.0f);
        result.logits[static_cast<std::size_t>(result.tokenID)] = 1.0f + static_cast<float>(index);
        if (index == script_.nanLogitPass) result.logits[0] = std::numeric_limits<float>::quiet_NaN();
        result.completedLayers = script_.layers;
        return result;
    }

    FakeV4Script script_;
    std::shared_ptr<FakeV4Counters> counters_;
    std::uint64_t deterministic_ = 0;
    std::uint64_t expert_ = 0;
    bool released_ = false;
};

class FakeV4Factory final : public DeepSeekV4RunWorkloadFactory {
public:
    FakeV4Factory(FakeV4Script script, std::shared_ptr<FakeV4Counters> counters)
        : script_(std::move(script)), counters_(std::move(counters)) {}
    bool requiresRuntimeAuthority() const override { return false; }
    std::unique_ptr<DeepSeekV4RunWorkload> makeWorkload(const RunRequest&,
                                                        const std::shared_ptr<DeepSeekV4RunCancellation>&) override {
        return std::make_unique<FakeV4Workload>(script_, counters_);
    }

private:
    FakeV4Script script_;
    std::shared_ptr<FakeV4Counters> counters_;
};

}  // namespace corvane::testing
