// Where work runs: the common face of serial queues, concurrent queues and the main
// executor. Submitting captures the caller's task-local values; the work runs with them.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <type_traits>

namespace corvane {

class Executor {
public:
    using Work = std::function<void()>;
    using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

    virtual ~Executor() = default;

    // Runs `work` soon, after the work already submitted (for a serial executor, in order).
    void async(Work work);
    // Runs `work` no earlier than `deadline` and, load permitting, no later than
    // `deadline + leeway`; the leeway lets nearby deadlines share one wake-up.
    void asyncAt(Clock::time_point deadline, Clock::duration leeway, Work work);
    void asyncAfter(Clock::duration delay, Work work);

    // Runs `work` on the executor and waits for its result (or rethrows its exception).
    // Refused with std::logic_error from the executor's own workers, where it could never
    // finish.
    template <class F>
    std::invoke_result_t<F&> sync(F work) {
        if (isCurrent()) throw std::logic_error("sync called from the executor's own worker");
        using Result = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        std::future<Result> result = task->get_future();
        async([task] { (*task)(); });
        return result.get();
    }

    // True when the calling thread is one of this executor's workers.
    virtual bool isCurrent() const = 0;

protected:
    // Work passed here already carries its task-local context.
    virtual void enqueue(Work work) = 0;
    virtual void enqueueAt(Clock::time_point deadline, Clock::duration leeway, Work work) = 0;
};

}  // namespace corvane
