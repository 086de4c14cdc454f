/*
 * Runs the control against real backends and read pipelines over a small synthetic expert unit,
 * and against a residency that only records the reasons it receives. Apart from the check of the
 * starting state, the tests install some of these, cancel, and read the outcome off the objects
 * themselves: the reason a backend holds, the reasons recorded, the pipeline's refusal of work and
 * the process's thread list. The last test races a registration against a cancel on two threads,
 * with a new control and backend each round.
 */
#include "deepseek-v4/execution/DeepSeekV4ExecutionControl.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "experts/testing/SyntheticExpertUnit.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {
namespace {

// One small layer of expert containers; each backend made over it reads through one pipeline.
struct ControlExpertUnit {
    // Declared first, so it is constructed before and destroyed after the containers and pipeline
    // members that work with its files.
    TemporaryFolder folder{"corvane-execution-control-"};
    std::shared_ptr<const RoutedExpertContainers> containers;
    std::shared_ptr<ReadPipeline> pipeline = smallPipeline();

    static std::shared_ptr<ReadPipeline> smallPipeline() {
        ReadPipelineConfiguration configuration;
        // 1 MiB, 256 times the 4096-byte read that the pipeline test submits.
        configuration.arenaBytes = 1 << 20;
        configuration.queueDepth = 2;
        return std::make_shared<ReadPipeline>(configuration);
    }

    ControlExpertUnit() {
        testing::SyntheticExpertUnitOptions options;
        options.projections = {ExpertProjection::w1};
        options.experts = 2;
        options.repeatedSlots = 0;
        (void)testing::writeSyntheticExpertUnit(folder.path(), options);
        // Has to follow the write above, which puts the files it loads into the folder.
        containers = std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(folder.path()));
    }

    std::shared_ptr<PipelinedRoutedExpertBackend> backend() const {
        // Each call makes a distinct object over the same containers and pipeline, so tests can
        // tell two backends apart by pointer alone.
        return std::make_shared<PipelinedRoutedExpertBackend>(
            pipeline, std::vector<std::shared_ptr<const RoutedExpertContainers>>{containers},
            PipelinedRoutedExpertBackend::Configuration{});
    }
};

// The reason a backend was cancelled with, or "(usable)".
std::string cancelledWith(const PipelinedRoutedExpertBackend& backend) {
    return backend.cancellationReason().value_or("(usable)");
}

// The threads of this process whose names start with "read.", the pipeline's readers.
std::size_t readerThreads() {
    std::size_t count = 0;
    // Linux lists one directory per thread here, with the thread's name in its comm file. A thread
    // that ends before its file is opened leaves the text empty and is not counted.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream name(task.path() / "comm");
        std::string text;
        std::getline(name, text);
        // Searching backwards from position 0 can match only at the start: "read.0" counts,
        // "thread.0" does not.
        if (text.rfind("read.", 0) == 0) ++count;
    }
    return count;
}

// Keeps the reasons in order of arrival, repeats included. Its backend method can return null
// because the control never asks a residency for one.
struct RecordingResidency final : DeepSeekV4ExpertResidency {
    std::mutex lock;
    std::vector<std::string> reasons;
    std::shared_ptr<PipelinedRoutedExpertBackend> backend(std::int64_t) override { return nullptr; }
    void cancel(const std::string& reason) noexcept override {
        std::lock_guard guard(lock);
        reasons.push_back(reason);
    }
};

std::shared_ptr<DeepSeekV4ExecutionControl> newControl() {
    // The null reclaim policy is enough because the control only stores it and no test here reads
    // it.
    return std::make_shared<DeepSeekV4ExecutionControl>(nullptr);
}

TEST(DeepSeekV4ExecutionControl, StartsWithNothingAndPassesItsChecks) {
    const auto control = newControl();
    EXPECT_EQ(control->cancellationReason(), std::nullopt);
    EXPECT_EQ(control->activeBackend(), nullptr);
    EXPECT_EQ(control->residency(), nullptr);
    EXPECT_NO_THROW(control->checkCancellation());
    // The trailing call runs the returned callback; without it only its creation would be tested.
    EXPECT_NO_THROW(DeepSeekV4ExecutionControl::cancellationCheck(control)());
}

TEST(DeepSeekV4ExecutionControl, TheFirstReasonStaysAndEveryCancelReachesTheBackendsWithIt) {
    ControlExpertUnit unit;
    const auto control = newControl();
    const auto residency = std::make_shared<RecordingResidency>();
    control->setResidency(residency);
    const auto backend = unit.backend();
    control->setActiveBackend(backend);

    control->cancel("generation stopped");
    // The new reason is dropped but the cancel still goes out, which is why the residency ends
    // with two entries, both carrying the first reason.
    control->cancel("V4 workload teardown");

    EXPECT_EQ(control->cancellationReason(), "generation stopped");
    EXPECT_EQ(cancelledWith(*backend), "generation stopped");
    EXPECT_EQ(residency->reasons, (std::vector<std::string>{"generation stopped", "generation stopped"}));
    EXPECT_THROW(control->checkCancellation(), CancellationError);
    EXPECT_THROW(DeepSeekV4ExecutionControl::cancellationCheck(control)(), CancellationError);
}

TEST(DeepSeekV4ExecutionControl, ABackendRegisteredAfterACancelIsCancelledAndRefused) {
    ControlExpertUnit unit;
    const auto control = newControl();
    const auto running = unit.backend();
    control->setActiveBackend(running);
    control->cancel("generation stopped");

    // The control was given no pipeline, so the reason found on this backend can only come from
    // its refused registration.
    const auto late = unit.backend();
    EXPECT_THROW(control->setActiveBackend(late), CancellationError);
    EXPECT_EQ(cancelledWith(*late), "generation stopped");
    // Refusal leaves the slot alone: the earlier backend stays registered although it is already
    // cancelled.
    EXPECT_EQ(control->activeBackend(), running);
}

TEST(DeepSeekV4ExecutionControl, ClearingAnotherBackendLeavesTheRegisteredOne) {
    ControlExpertUnit unit;
    const auto control = newControl();
    const auto registered = unit.backend();
    const auto other = unit.backend();
    control->setActiveBackend(registered);
    // Both backends share one pipeline and one set of containers, so only object identity can keep
    // the registered one in place.
    control->clearActiveBackend(other);
    EXPECT_EQ(control->activeBackend(), registered);
    control->clearActiveBackend(registered);
    EXPECT_EQ(control->activeBackend(), nullptr);

    // With nothing registered, a cancel reaches only what is installed.
    control->cancel("generation stopped");
    EXPECT_EQ(cancelledWith(*registered), "(usable)");
}

TEST(DeepSeekV4ExecutionControl, ACancelShutsTheReadPipelineDownAndOneInstalledLaterAtOnce) {
    ControlExpertUnit unit;
    const auto control = newControl();
    control->setReadPipeline(unit.pipeline);
    // The file is opened before the cancel because a pipeline that is shut down refuses to open
    // one.
    const ReadFileId file = unit.pipeline->openPath(unit.containers->entries().begin()->second.path());
    const std::vector<ReadTicket> queued =
        unit.pipeline->submit(std::vector<ReadRequest>{ReadRequest{file, 0, 4096, 0, ReadKind::expert}});
    control->cancel("generation stopped");
    // Every read not landed ends with the reason; nothing more is read, no reader thread is left.
    try {
        (void)queued.front().wait();
    } catch (const ReadPipelineError& error) {
        // The read may land before the cancel, and then the wait returns normally and this check
        // is skipped. Only a read that fails must carry the recorded reason.
        EXPECT_EQ(error.value(), ReadPipelineError::Case(ReadPipelineError::Cancelled{"generation stopped"}));
    }
    EXPECT_THROW((void)unit.pipeline->submit(ReadRequest{file, 0, 4096, 0, ReadKind::expert}), ReadPipelineError);
    // The count covers the whole process, so another live pipeline could add its readers to it;
    // the second pipeline is made only after this line.
    EXPECT_EQ(readerThreads(), 0u);

    const auto late = ControlExpertUnit::smallPipeline();
    // No further cancel follows, so the refusal below shows that the setter itself shut the
    // pipeline down from the recorded reason.
    control->setReadPipeline(late);
    EXPECT_THROW((void)late->openPath(unit.containers->entries().begin()->second.path()), ReadPipelineError);
    // With a reason recorded and a null pipeline, the setter must skip the shutdown instead of
    // calling through null.
    control->setReadPipeline(nullptr);
}

TEST(DeepSeekV4ExecutionControl, AResidencyClearedAtTeardownIsNoLongerCancelled) {
    const auto control = newControl();
    const auto residency = std::make_shared<RecordingResidency>();
    control->setResidency(residency);
    EXPECT_EQ(control->residency(), residency);
    control->setResidency(nullptr);
    control->cancel("V4 workload teardown");
    EXPECT_TRUE(residency->reasons.empty());
}

// Whichever of a layer starting and a stop comes first, the layer's backend ends cancelled.
TEST(DeepSeekV4ExecutionControl, ACancelRacingABackendRegistrationAlwaysCancelsTheBackend) {
    // The files are written once for all 200 rounds; the control and backend are new each round
    // because a recorded reason is never cleared.
    ControlExpertUnit unit;
    for (int round = 0; round < 200; ++round) {
        const auto control = newControl();
        const auto backend = unit.backend();
        // Both threads spin on this flag, so they start close together and either order can occur.
        std::atomic<bool> go{false};
        bool refused = false;
        std::thread layer([&] {
            while (!go.load()) std::this_thread::yield();
            try {
                control->setActiveBackend(backend);
            } catch (const CancellationError&) {
                // Caught inside the thread, since an exception leaving a thread's function ends
                // the process. The plain bool is enough because it is read only after the join.
                refused = true;
            }
        });
        std::thread stop([&] {
            while (!go.load()) std::this_thread::yield();
            control->cancel("generation stopped");
        });
        go.store(true);
        layer.join();
        stop.join();
        ASSERT_EQ(cancelledWith(*backend), "generation stopped") << "round " << round;
        // If registration wins, nothing is refused and the slot holds the backend; if the cancel
        // wins, the registration is refused and the slot stays null. Refused and empty must
        // therefore agree in either order.
        ASSERT_EQ(refused, control->activeBackend() == nullptr) << "round " << round;
    }
}

}  // namespace
}  // namespace corvane
