/*
 * Binds submitted work to the submitter's task-local context, on the calling thread, before
 * handing it to the subclass's enqueue hooks. asyncAfter goes through asyncAt, so its work is
 * bound once.
 */
#include "platform/concurrency/Executor.hpp"

#include "platform/concurrency/TaskLocal.hpp"

namespace corvane {

void Executor::async(Work work) { enqueue(TaskLocalContext::bind(std::move(work))); }

void Executor::asyncAt(Clock::time_point deadline, Clock::duration leeway, Work work) {
    enqueueAt(deadline, leeway, TaskLocalContext::bind(std::move(work)));
}

void Executor::asyncAfter(Clock::duration delay, Work work) {
    asyncAt(Clock::now() + delay, Clock::duration::zero(), std::move(work));
}

}  // namespace corvane
