// The contract of a benchmark scenario: what the harness hands a run (its working folder, log,
// progress report and stop question), what a run reports along the way and what it returns, and
// the stop flag shared between the harness and the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runners/harness/ScenarioError.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"

namespace corvane {

struct ScenarioProgress {
    std::string phase;
    std::optional<double> fraction;
    std::string detail;
    std::optional<double> tokensPerSecond;
    std::uint64_t bytesRead = 0;
    std::optional<double> bytesPerSecond;
    std::optional<HarnessTelemetry> telemetry;

    bool operator==(const ScenarioProgress&) const = default;
};

struct ScenarioResult {
    std::string headline;
    std::vector<std::string> lines;
    std::optional<std::string> json;          // the encoded document
    std::optional<std::string> jsonFilename;  // its base name, "environment.json"

    bool operator==(const ScenarioResult&) const = default;
};

struct ScenarioContext {
    std::filesystem::path workingDirectory;
    std::function<void(const std::string&)> log;
    std::function<void(const ScenarioProgress&)> report;
    std::function<bool()> isCancelled;

    // Throws ScenarioError cancelled when a stop was requested.
    void checkCancellation() const {
        if (isCancelled && isCancelled()) throw ScenarioError::cancelled();
    }
};

class HarnessScenario {
public:
    virtual ~HarnessScenario() = default;
    virtual std::string id() const = 0;
    virtual std::string title() const = 0;
    virtual std::string summary() const = 0;
    // Runs to its end on the calling thread; may log, report and poll isCancelled from it.
    virtual ScenarioResult run(const ScenarioContext& context) = 0;
};

// A boolean behind its own lock.
class ManagedAtomicFlag {
public:
    bool load() const {
        std::lock_guard guard(lock_);
        return value_;
    }
    void store(bool value) {
        std::lock_guard guard(lock_);
        value_ = value;
    }

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

// Calls its operation, when it has one, as the scope ends: a run's access bracket on every way out.
struct CallOnExit {
    std::function<void()> call;
    explicit CallOnExit(std::function<void()> operation) : call(std::move(operation)) {}
    CallOnExit(const CallOnExit&) = delete;
    CallOnExit& operator=(const CallOnExit&) = delete;
    ~CallOnExit() {
        if (call) call();
    }
};

// The time as "yyyyMMdd-HHmmss" in UTC.
std::string resultFileStamp(std::chrono::system_clock::time_point time);
std::string resultFileStamp();

}  // namespace corvane
