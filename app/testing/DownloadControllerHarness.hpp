// A download controller over a scripted service, a manually pumped main executor and a fixed
// clock, with a plan of three files and a temporary folder to download into.
#pragma once

#include <memory>

#include "app/downloads/DownloadController.hpp"
#include "app/testing/ScriptedDownloadManager.hpp"
#include "downloads/testing/DownloadTestSupport.hpp"
#include "platform/concurrency/ConcurrentQueue.hpp"
#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane::testing {

// Workers that count the calls they hold, so a test can wait until none is left.
class CountedWorkers final : public Executor {
public:
    bool isCurrent() const override { return pool_.isCurrent(); }
    // Waits until no call is queued or running.
    void waitIdle() {
        std::unique_lock guard(lock_);
        idle_.wait(guard, [&] { return inFlight_ == 0; });
    }
    std::size_t inFlight() {
        std::lock_guard guard(lock_);
        return inFlight_;
    }

protected:
    void enqueue(Work work) override { pool_.async(counted(std::move(work))); }
    void enqueueAt(Clock::time_point deadline, Clock::duration leeway, Work work) override {
        pool_.asyncAt(deadline, leeway, counted(std::move(work)));
    }

private:
    Work counted(Work work) {
        {
            std::lock_guard guard(lock_);
            ++inFlight_;
        }
        return [this, work = std::move(work)] {
            work();
            std::lock_guard guard(lock_);
            --inFlight_;
            idle_.notify_all();
        };
    }
    std::mutex lock_;
    std::condition_variable idle_;
    std::size_t inFlight_ = 0;
    ConcurrentQueue pool_{"corvane.test.downloads", QoSClass::utility, 4};
};

// Runs main-executor work and worker calls until neither is left (tasks' last steps included).
inline void settleMainAndWorkers(ManualMainExecutor& main, CountedWorkers& workers) {
    for (;;) {
        workers.waitIdle();
        if (main.drain() == 0 && workers.inFlight() == 0) break;
    }
}

struct DownloadControllerHarness {
    ManualMainExecutor main;
    std::shared_ptr<CountedWorkers> workers = std::make_shared<CountedWorkers>();

    // Controllers are gone by now (tests declare them after the harness); their tasks' last steps
    // run here, so no worker reaches the main executor after it is destroyed.
    ~DownloadControllerHarness() { settleMainAndWorkers(main, *workers); }
    std::shared_ptr<ScriptedDownloadManager> manager = std::make_shared<ScriptedDownloadManager>();
    DownloadPlan plan = testDownloadPlan({{"a/model-1.bin", 100}, {"a/model-2.bin", 200}, {"config.json", 10}});
    SystemTime clock = SystemTime(std::chrono::seconds(1'800'000'000));
    TemporaryFolder folder;

    static CatalogEntry testEntry() {
        CatalogEntry entry;
        entry.descriptor.id = ModelID{"test-model"};
        entry.descriptor.displayName = "Test model";
        return entry;
    }

    DownloadControllerEnvironment environment() {
        DownloadControllerEnvironment environment;
        environment.executors = {&main, workers};
        environment.now = [this] { return clock; };
        environment.volumeName = [](const std::string&) { return std::optional<std::string>("TestVolume"); };
        return environment;
    }
    std::shared_ptr<DownloadController> make() { return DownloadController::make(testEntry(), manager, environment()); }

    // Pumps the main executor until `task` ends.
    bool finish(std::shared_ptr<MainTaskHandle> task) {
        return main.pumpUntil([&] { return task->isFinished(); });
    }
    bool settle() {
        main.drain();
        return true;
    }

    // A controller that has started a job (its plan resolved, its event loop waiting).
    std::shared_ptr<DownloadController> started(DownloadJobID job = DownloadJobID{Uuid::random()}) {
        manager->onMakePlan = [this](const ModelDescriptor&) { return plan; };
        manager->onStart = [job](const DownloadPlan&, const DownloadDestination&, const DownloadOptions&) {
            return job;
        };
        auto controller = make();
        finish(controller->start(folder.path(), nullptr, DownloadOptions{}));
        return controller;
    }

    DownloadProgress progress(std::uint64_t verified, std::int64_t filesVerified) const {
        DownloadProgress value;
        value.planTotalBytes = plan.totalBytes();
        value.verifiedBytes = verified;
        value.filesVerified = filesVerified;
        value.filesTotal = static_cast<std::int64_t>(plan.files.size());
        return value;
    }

    // Emits one event and pumps until the controller's updatedAt moves to a new clock tick.
    void deliver(DownloadController& controller, const DownloadEvent& event) {
        clock += std::chrono::seconds(1);
        const SystemTime expected = clock;
        manager->emit(*controller.jobID(), event);
        main.pumpUntil([&] { return controller.updatedAt() == expected; });
        main.drain();
    }
};

}  // namespace corvane::testing
