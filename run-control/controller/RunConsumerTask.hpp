// One consumer of a run's stream: a thread that reads the stream and posts every element, then its
// end, to the main executor. Once the task is cancelled (on the main executor), nothing it posted
// is delivered any more, even what is already queued, and its stream is consumer-cancelled, so the
// elements of a run that was torn down never reach the next one. A task is identified by its
// handle.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/concurrency/AsyncStream.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "platform/concurrency/MainExecutor.hpp"
#include "platform/concurrency/NamedThread.hpp"

namespace corvane {

class RunConsumerTask {
public:
    // Starts reading `stream` on a thread labelled `label`. `element` gets each element and `end`
    // the stream's end (null after a normal end, the error after a failed one), both on `main`
    // and only while the task is not cancelled. A stream ended by the task's own cancellation
    // delivers no end.
    template <class T>
    static std::shared_ptr<RunConsumerTask> start(std::string label, AsyncStream<T> stream, MainExecutor& main,
                                                  std::function<void(T)> element,
                                                  std::function<void(std::exception_ptr)> end) {
        std::shared_ptr<RunConsumerTask> task(new RunConsumerTask());
        auto source = std::make_shared<AsyncStream<T>>(std::move(stream));
        auto delivering = task->delivering_;
        const CancellationToken token = task->token_;
        MainExecutor* executor = &main;
        task->thread_ =
            NamedThread(ThreadOptions(std::move(label)), [source, delivering, token, executor, element, end] {
                while (true) {
                    std::optional<T> value;
                    try {
                        value = source->next(token);
                    } catch (...) {
                        post(*executor, delivering, [end, error = std::current_exception()] { end(error); });
                        return;
                    }
                    if (!value) {
                        if (!token.isCancelled()) post(*executor, delivering, [end] { end(nullptr); });
                        return;
                    }
                    post(*executor, delivering,
                         [element, item = std::move(*value)]() mutable { element(std::move(item)); });
                }
            });
        return task;
    }

    // Cancels and joins.
    ~RunConsumerTask();
    RunConsumerTask(const RunConsumerTask&) = delete;
    RunConsumerTask& operator=(const RunConsumerTask&) = delete;

    // From the main executor: stops every later delivery, ends the stream (consumer cancelled) and
    // waits for the thread, which never waits for the main executor. A second call does nothing.
    void cancel();
    bool isCancelled() const { return !delivering_->load(); }

private:
    RunConsumerTask() = default;

    template <class Work>
    static void post(MainExecutor& main, const std::shared_ptr<std::atomic<bool>>& delivering, Work work) {
        main.async([delivering, work = std::move(work)]() mutable {
            if (delivering->load()) work();
        });
    }

    std::shared_ptr<std::atomic<bool>> delivering_ = std::make_shared<std::atomic<bool>>(true);
    CancellationToken token_;
    NamedThread thread_;
};

}  // namespace corvane
