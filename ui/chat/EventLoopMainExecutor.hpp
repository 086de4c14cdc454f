// The main executor of the window: work runs on the Qt event loop's thread, queued behind the
// events already posted. Safe to submit to from any thread; it holds no state of its own.
#pragma once

#include "platform/concurrency/MainExecutor.hpp"

namespace corvane {

class EventLoopMainExecutor final : public MainExecutor {
public:
    // The one the window's views share.
    static EventLoopMainExecutor& shared();
    bool isCurrent() const override;

protected:
    void enqueue(Work work) override;
    void enqueueAt(Clock::time_point deadline, Clock::duration leeway, Work work) override;
};

}  // namespace corvane
