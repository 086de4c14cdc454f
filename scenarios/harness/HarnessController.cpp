/*
 * Drives a run from start() to a final status while keeping its state on the main executor.
 * start() hands the scenario to a task, and that task reaches the controller only by posting jobs
 * that lock a weak pointer. The last job goes to record() for a returned result or to finish() for
 * a failure, and both end by setting the status and calling onRunFinished. The stop flag is the
 * one piece of changing state the two sides share directly, which is why it is locked and held by
 * shared pointer.
 */
#include "scenarios/harness/HarnessController.hpp"

#include <pthread.h>

#include <cstdio>
#include <thread>

#include "platform/files/AtomicWrite.hpp"
#include "platform/json/DateText.hpp"
#include "platform/text/Uuid.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

HarnessController::Services HarnessController::Services::standard() {
    Services services;
    services.now = [] { return std::chrono::system_clock::now(); };
    services.startTask = [](std::function<void()> body) {
        std::thread thread([body = std::move(body)] {
            pthread_setname_np(pthread_self(), "corvane.scenario");
            body();
        });
        thread.detach();
    };
    services.echo = [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    services.sample = [](std::uint64_t budget) { return HarnessTelemetry::sample(budget); };
    return services;
}

// Shared ownership is required: start() and startTelemetry() take weak_from_this(), which would be
// empty for an object not held by a shared_ptr.
std::shared_ptr<HarnessController> HarnessController::create(MainExecutor& main, std::filesystem::path workingDirectory,
                                                             std::int64_t maximumLogLines, Services services) {
    return std::shared_ptr<HarnessController>(
        new HarnessController(main, std::move(workingDirectory), maximumLogLines, std::move(services)));
}

HarnessController::HarnessController(MainExecutor& main, std::filesystem::path workingDirectory,
                                     std::int64_t maximumLogLines, Services services)
    : main_(main),
      services_(std::move(services)),
      workingDirectory_(std::move(workingDirectory)),
      maximumLogLines_(std::max<std::int64_t>(maximumLogLines, 0)) {
    // No run has declared a budget yet, so the first sample takes 0.
    telemetry_ = services_.sample(0);
}

HarnessController::~HarnessController() = default;

void HarnessController::willChange(Property property) {
    // Iterates over a copy, so an observer may add or remove observers during the call; such
    // changes count from the next notification.
    const auto observers = observers_;
    for (const auto& entry : observers) entry.second(property);
}

std::size_t HarnessController::addObserver(Observer observer) {
    observers_.emplace(nextObserver_, std::move(observer));
    // Tokens only count up, so a removed one is not handed out again.
    return nextObserver_++;
}

void HarnessController::removeObserver(std::size_t token) { observers_.erase(token); }

void HarnessController::appendLog(const std::string& text) {
    willChange(Property::log);
    log_.push_back({Uuid::random().text(), services_.now(), text});
    const auto limit = static_cast<std::size_t>(maximumLogLines_);
    // Drops the oldest lines: with a limit of 3 and 4 lines held, one goes. A limit of 0 keeps
    // nothing, yet the line is still echoed.
    if (log_.size() > limit) log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(log_.size() - limit));
    services_.echo(text);
}

void HarnessController::clearLog() {
    willChange(Property::log);
    log_.clear();
}

std::string HarnessController::logTranscript() const {
    std::string transcript;
    for (std::size_t i = 0; i < log_.size(); ++i) {
        if (i > 0) transcript += '\n';
        transcript += iso8601Text(log_[i].timestamp, DatePrecision::seconds) + " " + log_[i].text;
    }
    return transcript;
}

void HarnessController::start(std::shared_ptr<HarnessScenario> scenario, std::uint64_t declaredBudgetBytes) {
    if (status_.kind == Status::Kind::running) return;
    // The flag is reused between runs, so a stop left from the last one has to be cleared before
    // the new task can read it.
    cancelFlag_->store(false);
    declaredBudgetBytes_ = declaredBudgetBytes;
    const std::string title = scenario->title();
    willChange(Property::status);
    status_ = {Status::Kind::running, title};
    willChange(Property::progress);
    progress_.reset();
    appendLog("=== " + title + " \u2014 " + iso8601Text(services_.now(), DatePrecision::seconds) + " ===");
    appendLog("revision " + std::string(BuildInfo::gitRevision()));

    const std::weak_ptr<HarnessController> weak = weak_from_this();
    // The run's closures keep this pointer, so the executor must outlive a run still going, even
    // once the controller is gone.
    MainExecutor* main = &main_;
    ScenarioContext context;
    context.workingDirectory = workingDirectory_;
    context.log = [weak, main](const std::string& line) {
        main->async([weak, line] {
            if (const auto controller = weak.lock()) controller->appendLog(line);
        });
    };
    context.report = [weak, main](const ScenarioProgress& progress) {
        main->async([weak, progress] {
            if (const auto controller = weak.lock()) {
                controller->willChange(Property::progress);
                controller->progress_ = progress;
            }
        });
    };
    // Copies the shared pointer, so polling works after the controller is gone.
    context.isCancelled = [flag = cancelFlag_] { return flag->load(); };

    std::function<void()> body = [scenario, context, weak, main] {
        std::optional<ScenarioResult> result;
        std::string message;
        // An exception leaving a thread's body would end the process, so one thrown by run()
        // becomes a message for finish().
        try {
            result = scenario->run(context);
        } catch (const std::exception& error) {
            message = error.what();
        } catch (...) {
            message = "the scenario failed with an unknown error";
        }
        const std::string id = scenario->id();
        // result stays empty only when run() threw; that picks finish() over record().
        main->async([weak, result = std::move(result), message, id] {
            const auto controller = weak.lock();
            if (!controller) return;
            if (result) {
                controller->record(id, *result);
            } else {
                controller->finish(message);
            }
        });
    };
    try {
        services_.startTask(std::move(body));
    } catch (const std::exception& error) {
        // The status is already running, so finish() must move it on or start() would refuse later
        // runs.
        finish(std::string("the scenario could not be started: ") + error.what());
    }
}

void HarnessController::finish(const std::string& message) {
    appendLog("FAILED: " + message);
    willChange(Property::status);
    status_ = {Status::Kind::failed, message};
    notifyFinished();
}

void HarnessController::record(const std::string& scenarioID, ScenarioResult result) {
    willChange(Property::results);
    results_[scenarioID] = result;
    appendLog(result.headline);
    for (const std::string& line : result.lines) appendLog("  " + line);
    resultWriteFailure_.reset();
    if (result.json && result.jsonFilename) {
        const std::string name = resultFileStamp(services_.now()) + "-" + *result.jsonFilename;
        try {
            writeFileAtomically((workingDirectory_ / name).string(), std::string_view(*result.json));
            willChange(Property::writtenFiles);
            writtenFiles_.push_back(name);
            appendLog("wrote " + name + " (" + ByteSize::format(result.json->size()) + ")");
        } catch (const std::exception& error) {
            // A failed write does not fail the run: the status still becomes finished and the
            // result stays in results_.
            resultWriteFailure_ = "could not write " + name + ": " + error.what();
            appendLog(*resultWriteFailure_);
        }
    }
    // Status changes last, so onRunFinished sees the results, files and log already in place.
    willChange(Property::status);
    status_ = {Status::Kind::finished, result.headline};
    notifyFinished();
}

void HarnessController::notifyFinished() {
    if (onRunFinished) onRunFinished(status_);
}

void HarnessController::requestStop() {
    if (status_.kind != Status::Kind::running) return;
    // Only raises the flag; the status stays running until the scenario ends by itself.
    cancelFlag_->store(true);
    appendLog("stop requested \u2014 the scenario will end at its next checkpoint");
}

void HarnessController::startTelemetry(double intervalSeconds) {
    // Replaces a timer already going, so samples do not come from two at once.
    stopTelemetry();
    // Intervals under 1 ms, zero and negative ones included, become 1 ms.
    const auto interval = std::chrono::duration_cast<TimerSource::Clock::duration>(
        std::chrono::duration<double>(std::max(intervalSeconds, 0.001)));
    telemetryTimer_ = std::make_unique<TimerSource>(main_);
    const std::weak_ptr<HarnessController> weak = weak_from_this();
    telemetryTimer_->setEventHandler([weak] {
        if (const auto controller = weak.lock()) {
            // Reads the budget at each tick, so a later start() takes effect without restarting
            // the timer.
            const HarnessTelemetry sample = controller->services_.sample(controller->declaredBudgetBytes_);
            controller->willChange(Property::telemetry);
            controller->telemetry_ = sample;
        }
    });
    telemetryTimer_->schedule(TimerSource::Clock::now() + interval, interval);
}

void HarnessController::stopTelemetry() {
    if (telemetryTimer_) telemetryTimer_->cancel();
    telemetryTimer_.reset();
}

}  // namespace corvane
