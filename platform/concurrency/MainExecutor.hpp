// The executor that owns application state (the "main" one). The application binds it to
// its event loop; headless programs and tests use HeadlessMainExecutor, a serial queue, so
// that state confined to the main executor can be exercised without a display.
#pragma once

#include "platform/concurrency/Executor.hpp"
#include "platform/concurrency/SerialQueue.hpp"

namespace corvane {

class MainExecutor : public Executor {};

class HeadlessMainExecutor final : public MainExecutor {
public:
    HeadlessMainExecutor() : queue_("corvane.main", QoSClass::userInteractive) {}
    bool isCurrent() const override { return queue_.isCurrent(); }

protected:
    void enqueue(Work work) override { queue_.async(std::move(work)); }
    void enqueueAt(Clock::time_point deadline, Clock::duration leeway, Work work) override {
        queue_.asyncAt(deadline, leeway, std::move(work));
    }

private:
    SerialQueue queue_;
};

}  // namespace corvane
