// The DeepSeek V4 Flash runner of the run contract. `capabilities` says what a V4 run accepts at
// its scale, `validate` refuses a request before any artifact file is read (the contract's rules,
// a released storage scope, a dial built for another budget, the effective knobs, and the runtime
// authority's binding to the requested artifact and its evidence), and `start` makes the run's
// handle, reclaim policy, cancellation (which starts the payload-flow meter) and event stream, then
// runs the V4 run engine on a decode thread of its own ("corvane.v4-decode", 8 MiB stack) and
// returns at once. The session's cancel, and dropping the event stream, stop the run at its next
// check; a run ends with `finished` or `cancelled` and its summary, or with its error alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "deepseek-v4/runner/DeepSeekV4EffectiveKnobs.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunEngine.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunWorkload.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "runners/engine/DecodeRunThread.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

struct DeepSeekV4DecodeRunnerOptions {
    // Starts the decode thread; tests replace it to make thread creation fail.
    DecodeThreadStart startThread = startNamedThread;
    // The engine's process samples and environment report; tests replace them.
    DeepSeekV4RunEngineSettings engineSettings;
    // Read every weight file around the page cache (the read pipeline's noCache). Overrides
    // engineSettings.uncachedReads.
    bool uncachedReads = false;
    // Where a run whose request states no queue depth measures it, shared by the runner's runs so
    // that a volume is measured once; absent: the knob's default depth. The product scale makes one
    // of its own.
    std::shared_ptr<QueueDepthCalibration> queueDepths;
};

class DeepSeekV4DecodeRunner : public RunnerFacade {
public:
    static constexpr const char* decodeThreadLabel = "corvane.v4-decode";
    // The product scales' limits.
    static constexpr std::uint64_t productMinimumBudgetBytes = 2'000'000'000;
    static constexpr std::int64_t productMaximumNewTokens = 1'048'576;
    static constexpr std::int64_t productDefaultNewTokens = 64;

    // `factory` defaults to the artifact workload's, which requires a runtime authority.
    explicit DeepSeekV4DecodeRunner(DeepSeekV4RunnerScale scale,
                                    std::shared_ptr<DeepSeekV4RunWorkloadFactory> factory = nullptr,
                                    DeepSeekV4DecodeRunnerOptions options = {});
    // Stops and waits for the decode threads of runs still going.
    ~DeepSeekV4DecodeRunner() override;
    DeepSeekV4DecodeRunner(const DeepSeekV4DecodeRunner&) = delete;
    DeepSeekV4DecodeRunner& operator=(const DeepSeekV4DecodeRunner&) = delete;

    const DeepSeekV4RunnerScale& scale() const { return scale_; }

    RunnerCapabilities capabilities() const override;
    void validate(const RunRequest& request) const override;
    // Throws what validate throws and creates nothing then. When the decode thread cannot be made,
    // both streams are ended and RunError runnerUnavailable is thrown.
    RunSession start(const RunRequest& request) override;

    // The most new tokens a budget allows after a prompt: a stated scale's maximum, else the
    // bounded plan's longest fitting reply with no pins and the scale's default cache (0 when none
    // fits).
    static std::int64_t newTokenCeiling(const DeepSeekV4RunnerScale& scale, std::uint64_t budgetBytes,
                                        const DeepSeekV4Config& config, std::int64_t promptTokens,
                                        std::uint64_t expertPoolBytes);

private:
    class Runs;

    DeepSeekV4RunnerScale scale_;
    std::shared_ptr<DeepSeekV4RunWorkloadFactory> factory_;
    DeepSeekV4DecodeRunnerOptions options_;
    std::shared_ptr<Runs> runs_;
};

}  // namespace corvane
