// The Kimi K3 family's runner of the run contract. `capabilities` says what a K3 run accepts,
// `validate` refuses a request before any weight is read, and `start` makes the run's handle,
// cancellation (latch and payload-flow meter) and event stream, then runs the K3 run engine on a
// decode thread of its own ("corvane.k3-decode", 8 MiB stack) and returns at once; a thread that
// cannot start refuses the run with runnerUnavailable.
//
// Use: make a runner (stated scale with its own limits, or the flagship scale with the product
// memory policy's) and call start with a token-id prompt and an artifact reference (a translated or
// published K3 folder; one with a runtime authority is read only through it). Read
// session.events until it ends: `accepted`, then the admission's log lines and phases, per layer a
// phase and a telemetry value, per pass a token, log lines and a phase summary, and last `finished`
// or `cancelled` with the RunSummary (its resultJSON is the "k3-decode-run.json" run record); a
// refused or failed run ends the stream with its error and nothing else. session.cancel (or dropping
// the event stream) asks the run to stop at its next check. At a stated scale a turn whose working
// reserve (generation state and prefill) plus the run's floor passes the budget is refused before
// any weight is read, naming the longest reply that fits. The runner never stops a running run for
// exceeding its budget: read RunSummary.budgetRespected, judged on the run's peak, the kernel's
// high-water mark of resident memory over the run where it could be reset for the run. Framing tokens end a run only for a
// vocabulary of 163,840; callers with other vocabularies cut replies themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kimi-k3/admission/K3Container.hpp"
#include "kimi-k3/runner/K3RunEngine.hpp"
#include "kimi-k3/runner/K3RunRecord.hpp"
#include "runners/engine/DecodeRunnerScale.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

// Made with K3DecodeRunnerOptions, which live beside the run engine that reads them.
class K3DecodeRunner : public RunnerFacade {
public:
    struct Scale {
        using Stated = StatedRunnerScale;
        using Flagship = ProductRunnerScale;
        std::variant<Stated, Flagship> value;

        static Scale stated(std::uint64_t minimumBudgetBytes, std::int64_t maximumNewTokens) {
            return {Stated{minimumBudgetBytes, maximumNewTokens}};
        }
        static Scale flagship() { return {Flagship{}}; }
        bool isFlagship() const { return std::holds_alternative<Flagship>(value); }
        bool operator==(const Scale&) const = default;
    };

    using Container = K3Container;

    // "kimi-k3" or "kimi-k3-coded".
    static const ModelID& modelID(Container container) { return k3ModelID(container); }
    static const std::set<std::string>& supportedKnobNames();
    static constexpr const char* bindUnpublishedCodedSettingName = k3BindUnpublishedCodedSettingName;

    K3DecodeRunner(Scale scale, Container container, K3DecodeRunnerOptions options = {});
    // Waits for the decode threads of runs still going; each ends at its next cancellation check.
    ~K3DecodeRunner() override;
    K3DecodeRunner(const K3DecodeRunner&) = delete;
    K3DecodeRunner& operator=(const K3DecodeRunner&) = delete;

    const Scale& scale() const { return scale_; }
    Container container() const { return container_; }

    RunnerCapabilities capabilities() const override;
    void validate(const RunRequest& request) const override;
    RunSession start(const RunRequest& request) override;

private:
    class Runs;

    Scale scale_;
    Container container_;
    K3DecodeRunnerOptions options_;
    std::shared_ptr<Runs> runs_;
};

}  // namespace corvane
