// The DeepSeek V4.1 Flash runner of the run contract. `capabilities` says what a V4.1 run accepts at
// its scale (the product limits follow the device's policy and ceiling), `validate` refuses a
// request before any artifact file is read (the contract's rules, a released storage scope, the
// effective knobs, and the runtime authority's binding to the requested artifact and its
// evidence), and `start` makes the run's handle, cancellation (which starts the payload-flow meter),
// event stream, engine and budget sentry, then runs the engine on a decode thread of its own
// ("corvane.v41-decode", 8 MiB stack) and returns at once. The session's cancel, and dropping the
// event stream, stop the run at its next check; a run ends with `finished` or `cancelled` and its
// summary, or with its error alone (budgetExceeded before an artifact failure before the rest).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "deepseek-v41/runner-session/DeepSeekV41SessionOptions.hpp"
#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductMemoryBudget.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunEngine.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunWorkload.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "runners/engine/DecodeRunThread.hpp"
#include "runners/engine/RunBudgetSentry.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

struct DeepSeekV41DecodeRunnerOptions {
    // Starts the decode thread; tests replace it to make thread creation fail.
    DecodeThreadStart startThread = startNamedThread;
    // The engine's process samples and planning inputs; tests replace them.
    DeepSeekV41RunEngineSettings engineSettings;
    // Read every weight file around the page cache (direct where aligned, else dropped from the
    // page cache after the read); the run's last log line names the route taken.
    bool uncachedReads = false;
    // The budget sentry's footprint probe; empty: the process's.
    RunBudgetSentry::FootprintProbe footprintProbe;
    // Receives the streams of a run whose thread could not start (tests read them to their end).
    std::function<void(RunSession)> refusedSession;
    // The device's policy and stated ceiling behind the capabilities; absent: this device's.
    std::optional<DeepSeekV41ProductMemoryBudget::Policy> policy;
    std::optional<std::uint64_t> deviceCeilingBytes;
};

class DeepSeekV41DecodeRunner : public RunnerFacade {
public:
    static constexpr const char* decodeThreadLabel = "corvane.v41-decode";

    // The eight knobs a V4.1 request may set; built once per process.
    static const std::set<std::string>& supportedKnobs();

    // Over the artifact workload factory (a runtime authority required, no instruments), with the
    // conversation's session options when it keeps a session file.
    explicit DeepSeekV41DecodeRunner(DeepSeekV41RunnerScale scale,
                                     std::optional<DeepSeekV41SessionOptions> session = std::nullopt,
                                     DeepSeekV41DecodeRunnerOptions options = {});
    // Over another factory (tests).
    DeepSeekV41DecodeRunner(DeepSeekV41RunnerScale scale, std::shared_ptr<DeepSeekV41RunWorkloadFactory> factory,
                            DeepSeekV41DecodeRunnerOptions options = {});
    // Stops and waits for the decode threads of runs still going.
    ~DeepSeekV41DecodeRunner() override;
    DeepSeekV41DecodeRunner(const DeepSeekV41DecodeRunner&) = delete;
    DeepSeekV41DecodeRunner& operator=(const DeepSeekV41DecodeRunner&) = delete;

    const DeepSeekV41RunnerScale& scale() const { return scale_; }
    const std::shared_ptr<DeepSeekV41RunWorkloadFactory>& factory() const { return factory_; }
    // When true the first prompt block is fed in one pass; false unless a caller sets it.
    bool prefillsFirstBlockInOnePass = false;
    // The per-position logits writer handed to each run; none unless a caller sets it.
    std::shared_ptr<DeepSeekV4LogitsDump> logitsDump;

    RunnerCapabilities capabilities() const override;
    void validate(const RunRequest& request) const override;
    // Throws what validate throws and creates nothing then. When the decode thread cannot be made,
    // the last flow sample is sent, both streams are ended and RunError runnerUnavailable is thrown.
    RunSession start(const RunRequest& request) override;

    // The most new tokens a declared budget allows after `promptTokens` ids (0 when none fits);
    // the product memory plan's errors pass through.
    static std::int64_t largestFittingTokenCount(
        const DeepSeekV41RunnerScale& scale, std::uint64_t budgetBytes, const DeepSeekV41Config& config,
        std::int64_t promptTokens, std::uint64_t expertPoolBytes, std::uint64_t expertTileStrideBytes,
        std::uint64_t retainedHostBytes, const DeepSeekV41ProductMemoryBudget::Policy& policy,
        const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient = {});

private:
    class Runs;
    const DeepSeekV41ProductMemoryBudget::Policy& policy() const;

    DeepSeekV41RunnerScale scale_;
    std::shared_ptr<DeepSeekV41RunWorkloadFactory> factory_;
    DeepSeekV41DecodeRunnerOptions options_;
    std::shared_ptr<Runs> runs_;
};

}  // namespace corvane
