// A runner of the run contract that opens no artifact and reads no byte: it accepts and refuses
// requests exactly as a real runner does, then plays back scripted token ids as a complete run
// (acceptance, a disclaimer, per token a phase, the token and a telemetry sample, and a summary)
// with a configured delay per token and memory and thermal figures read from this process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runs/contract/RunContract.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

// A MockRunner configuration that cannot be played (a delay that is not a finite number of
// nanoseconds an unsigned 64-bit count can hold).
class MockRunnerConfigurationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class MockRunner : public RunnerFacade {
public:
    // The mock's own cancellation flag, shared by a run's producer, its stream's termination
    // handler and its session's cancel.
    using CancelLatch = RunCancellationLatch;

    // Throws MockRunnerConfigurationError unless secondsPerToken is finite and its nanosecond count
    // fits an unsigned 64-bit integer (zero and negative delays mean no delay).
    MockRunner(RunnerCapabilities capabilities, std::vector<std::int64_t> scriptedTokenIDs, double secondsPerToken,
               std::optional<RunError> failure = std::nullopt);
    // Ends the runs still playing (as cancelled) and waits for their producers.
    ~MockRunner() override;
    MockRunner(const MockRunner& other);
    MockRunner& operator=(const MockRunner&) = delete;

    static const RunnerCapabilities& defaultCapabilities();

    RunnerCapabilities capabilities() const override { return capabilities_; }
    const std::vector<std::int64_t>& scriptedTokenIDs() const { return scriptedTokenIDs_; }
    double secondsPerToken() const { return secondsPerToken_; }
    const std::optional<RunError>& failure() const { return failure_; }

    void validate(const RunRequest& request) const override;
    RunSession start(const RunRequest& request) override;

private:
    class Producers;

    RunnerCapabilities capabilities_;
    std::vector<std::int64_t> scriptedTokenIDs_;
    double secondsPerToken_;
    std::optional<RunError> failure_;
    std::shared_ptr<Producers> producers_;
};

}  // namespace corvane
