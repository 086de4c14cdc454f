/*
 * Hands a suspended coroutine to its main executor and gives up ownership of the frame, which then
 * frees itself.
 */
#include "platform/concurrency/MainTask.hpp"

#include <stdexcept>

namespace corvane {

std::shared_ptr<MainTaskHandle> MainTask::start(MainTaskExecutors executors) && {
    if (!executors.main || !executors.workers)
        throw std::invalid_argument("a main task needs a main executor and workers");
    auto coroutine = std::exchange(coroutine_, {});
    coroutine.promise().executors = std::move(executors);
    // Copied before submitting, because the body may end and free the promise before async
    // returns.
    std::shared_ptr<MainTaskHandle> handle = coroutine.promise().handle;
    coroutine.promise().executors.main->async([coroutine] { coroutine.resume(); });
    return handle;
}

}  // namespace corvane
