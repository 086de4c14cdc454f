// Runs one benchmark scenario at a time on a task of its own and keeps what the views show: the
// status, the latest progress, a telemetry sample, a bounded log (every line also goes to standard
// output), the latest result of each scenario and the result files written into the working folder
// ("yyyyMMdd-HHmmss-<file name>", atomically). All of its operations and observers run on the main
// executor; the run's log lines and progress reach it as main-executor jobs that hold it weakly, so
// a controller dropped mid-run lets the run finish and keeps nothing of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/MainExecutor.hpp"
#include "platform/concurrency/TimerSource.hpp"
#include "scenarios/harness/HarnessScenario.hpp"

namespace corvane {

class HarnessController : public std::enable_shared_from_this<HarnessController> {
public:
    struct Status {
        enum class Kind { idle, running, finished, failed };
        Kind kind = Kind::idle;
        std::string text;  // the title, the headline or the message
        bool operator==(const Status&) const = default;
    };

    struct LogLine {
        std::string id;
        std::chrono::system_clock::time_point timestamp;
        std::string text;
        bool operator==(const LogLine&) const = default;
    };

    // The observable properties; observers hear of each just before it changes.
    enum class Property { status, progress, telemetry, log, results, writtenFiles };
    using Observer = std::function<void(Property)>;

    // What the controller reaches outside itself; tests replace any of them.
    struct Services {
        std::function<std::chrono::system_clock::time_point()> now;
        // Starts the run's body on a thread of its own and returns at once.
        std::function<void(std::function<void()>)> startTask;
        // Where each log line is echoed, followed by a newline (standard output, flushed).
        std::function<void(const std::string&)> echo;
        std::function<HarnessTelemetry(std::uint64_t)> sample;
        static Services standard();
    };

    // `maximumLogLines` below 0 counts as 0.
    static std::shared_ptr<HarnessController> create(MainExecutor& main, std::filesystem::path workingDirectory,
                                                     std::int64_t maximumLogLines,
                                                     Services services = Services::standard());
    ~HarnessController();

    // Starts `scenario` unless a run is going; returns at once.
    void start(std::shared_ptr<HarnessScenario> scenario, std::uint64_t declaredBudgetBytes);
    void requestStop();
    void clearLog();
    // Each line's ISO 8601 UTC time, a blank and its text, joined by newlines.
    std::string logTranscript() const;
    void startTelemetry(double intervalSeconds);
    void stopTelemetry();

    std::size_t addObserver(Observer observer);
    void removeObserver(std::size_t token);
    std::function<void(const Status&)> onRunFinished;

    const Status& status() const { return status_; }
    const std::optional<ScenarioProgress>& progress() const { return progress_; }
    const HarnessTelemetry& telemetry() const { return telemetry_; }
    const std::vector<LogLine>& log() const { return log_; }
    const std::map<std::string, ScenarioResult>& results() const { return results_; }
    const std::vector<std::string>& writtenFiles() const { return writtenFiles_; }
    // Why the last run's result document could not be written ("could not write <name>: <reason>");
    // absent when it was written or there was none to write.
    const std::optional<std::string>& resultWriteFailure() const { return resultWriteFailure_; }
    const std::filesystem::path& workingDirectory() const { return workingDirectory_; }
    std::int64_t maximumLogLines() const { return maximumLogLines_; }
    std::uint64_t declaredBudgetBytes() const { return declaredBudgetBytes_; }
    bool isCancelRequested() const { return cancelFlag_->load(); }

    // Appends one line (main executor).
    void appendLog(const std::string& text);

private:
    HarnessController(MainExecutor& main, std::filesystem::path workingDirectory, std::int64_t maximumLogLines,
                      Services services);
    void willChange(Property property);
    void finish(const std::string& message);
    void record(const std::string& scenarioID, ScenarioResult result);
    void notifyFinished();

    MainExecutor& main_;
    Services services_;
    std::filesystem::path workingDirectory_;
    std::int64_t maximumLogLines_;
    std::shared_ptr<ManagedAtomicFlag> cancelFlag_ = std::make_shared<ManagedAtomicFlag>();
    std::unique_ptr<TimerSource> telemetryTimer_;
    std::uint64_t declaredBudgetBytes_ = 0;

    Status status_;
    std::optional<ScenarioProgress> progress_;
    HarnessTelemetry telemetry_;
    std::vector<LogLine> log_;
    std::map<std::string, ScenarioResult> results_;
    std::vector<std::string> writtenFiles_;
    std::optional<std::string> resultWriteFailure_;
    std::map<std::size_t, Observer> observers_;
    std::size_t nextObserver_ = 0;
};

}  // namespace corvane
