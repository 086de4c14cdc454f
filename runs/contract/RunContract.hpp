// The seam between the application and the model runners: what a run is asked to do
// (RunRequest), the runner protocol (RunnerFacade), the started run (RunSession with its event
// stream, optional payload-flow stream and cancel operation), the event union and the run's
// cancellation latch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "catalog/ModelID.hpp"
#include "platform/concurrency/AsyncStream.hpp"
#include "runs/contract/RunPhaseSummary.hpp"
#include "runs/contract/RunRecords.hpp"
#include "runs/contract/RunTelemetry.hpp"
#include "runs/contract/RunnerCapabilities.hpp"
#include "runs/memory/PinPlan.hpp"

namespace corvane {

// Carried only, never opened or released here: the folder access a request reads under, and the
// proof that the artifact's files are the verified ones.
class StorageScope;
class ArtifactRuntimeAuthority;

struct Prompt {
    struct TokenIDs {
        std::vector<std::int64_t> ids;
        bool operator==(const TokenIDs&) const = default;
    };
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    std::variant<TokenIDs, Text> value;

    static Prompt tokenIDs(std::vector<std::int64_t> ids) { return {TokenIDs{std::move(ids)}}; }
    static Prompt text(std::string text) { return {Text{std::move(text)}}; }
    bool operator==(const Prompt&) const = default;
};

struct ArtifactReference {
    std::filesystem::path root;
    std::shared_ptr<StorageScope> scope;
    std::shared_ptr<const ArtifactRuntimeAuthority> runtimeAuthority;
    std::map<std::string, std::filesystem::path> auxiliaryRoots;
};

class RunnerFacade;

struct RunRequest {
    ModelID model;
    ArtifactReference artifact;
    Prompt prompt;
    std::uint64_t memoryBudgetBytes = 0;
    std::optional<PinPlan> pinPlan;
    std::int64_t maximumNewTokens = 0;
    RunKnobs knobs;
    std::filesystem::path workingDirectory;

    // The shared request check against the runner's capabilities, read once; throws the RunError
    // of the first failing rule.
    void validate(const RunnerFacade& runner) const;
};

// The request rules, in order, against given capabilities: the one implementation every runner uses.
void validateRunRequest(const RunRequest& request, const RunnerCapabilities& capabilities);

struct RunEvent {
    struct Accepted {
        RunAcceptance acceptance;
    };
    struct Phase {
        RunPhase phase;
    };
    struct Token {
        TokenEvent token;
    };
    struct Telemetry {
        RunTelemetry telemetry;
    };
    struct PhaseSummary {
        RunPhaseSummary summary;
    };
    struct Log {
        std::string line;
    };
    struct Finished {
        RunSummary summary;
    };
    struct Cancelled {
        RunSummary summary;
    };
    std::variant<Accepted, Phase, Token, Telemetry, PhaseSummary, Log, Finished, Cancelled> value;

    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }
};

// The run's cancellation flag behind a lock; it only ever goes from false to true.
class RunCancellationLatch {
public:
    bool isCancelled() const;
    void cancel();
    // Throws RunError cancelled once the latch is set.
    void throwIfCancelled() const;

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
};

struct RunSession {
    RunHandleID handle;
    // Unbounded: no event is dropped however slowly it is read. Ends normally after finished or
    // cancelled, or with the run's error.
    AsyncStream<RunEvent> events;
    // Keeps the newest samples (payloadFlowBufferLimit); absent for runners without a flow meter.
    std::optional<AsyncStream<RunPayloadFlowSample>> payloadFlow;
    // Requests that the run stop; idempotent, from any thread.
    std::function<void()> cancel;
};

// The payload-flow stream keeps this many of the newest samples.
inline constexpr std::size_t payloadFlowBufferLimit = 120;

class RunnerFacade {
public:
    virtual ~RunnerFacade() = default;
    virtual RunnerCapabilities capabilities() const = 0;
    // Throws RunError when the request is refused; changes nothing.
    virtual void validate(const RunRequest& request) const = 0;
    // The same checks as validate, then starts the run's worker and returns at once.
    virtual RunSession start(const RunRequest& request) = 0;
};

}  // namespace corvane
