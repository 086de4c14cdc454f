// Runs main-executor work after a delay, on the executor's own monotonic clock in the application
// and on a virtual clock in tests.
#pragma once

#include "platform/concurrency/MainExecutor.hpp"

namespace corvane {

class MainDelayScheduler {
public:
    virtual ~MainDelayScheduler() = default;
    // `work` runs on the main executor no earlier than `delay` from now.
    virtual void runAfter(Executor::Clock::duration delay, Executor::Work work) = 0;
};

// The deadline is now + delay with no leeway. `main` must outlive the scheduler's pending work.
class ExecutorDelayScheduler final : public MainDelayScheduler {
public:
    explicit ExecutorDelayScheduler(MainExecutor& main) : main_(main) {}
    void runAfter(Executor::Clock::duration delay, Executor::Work work) override {
        main_.asyncAt(Executor::Clock::now() + delay, Executor::Clock::duration::zero(), std::move(work));
    }

private:
    MainExecutor& main_;
};

}  // namespace corvane
