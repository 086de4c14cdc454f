// Main-executor tasks as C++20 coroutines: the body runs only on the main executor, and each
// `co_await onWorker(call)` runs a blocking call on a worker with the task's cancellation token,
// then resumes the body on the main executor. Owners keep the handle to cancel the task.
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/concurrency/CancellationToken.hpp"
#include "platform/concurrency/Executor.hpp"
#include "platform/concurrency/MainExecutor.hpp"

namespace corvane {

// What an owner holds of a running task: cancel it, ask whether it ended. Task handles compare by
// identity (the same shared_ptr).
class MainTaskHandle {
public:
    void cancel() const noexcept { token_.cancel(); }
    bool isCancelled() const noexcept { return token_.isCancelled(); }
    bool isFinished() const noexcept { return finished_.load(std::memory_order_acquire); }
    const CancellationToken& token() const noexcept { return token_; }

private:
    friend class MainTask;
    CancellationToken token_;
    std::atomic<bool> finished_{false};
};

// Where a task runs: the main executor that resumes it and the workers that run its blocking calls.
struct MainTaskExecutors {
    MainExecutor* main = nullptr;
    std::shared_ptr<Executor> workers;
};

// The return type of a task body. The body does not run until `start`, which queues its first
// step on the main executor; the coroutine frame frees itself when the body ends.
class MainTask {
public:
    struct promise_type {
        MainTaskExecutors executors;
        std::shared_ptr<MainTaskHandle> handle = std::make_shared<MainTaskHandle>();

        MainTask get_return_object() { return MainTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept { handle->finished_.store(true, std::memory_order_release); }
        // Task bodies turn every failure into state; an escaping exception is a programming error.
        void unhandled_exception() noexcept { std::terminate(); }
    };

    MainTask(MainTask&& other) noexcept : coroutine_(std::exchange(other.coroutine_, {})) {}
    MainTask& operator=(MainTask&&) = delete;
    ~MainTask() {
        if (coroutine_) coroutine_.destroy();
    }

    // Queues the body's first step on `executors.main`; returns the task's handle.
    std::shared_ptr<MainTaskHandle> start(MainTaskExecutors executors) &&;

private:
    explicit MainTask(std::coroutine_handle<promise_type> coroutine) : coroutine_(coroutine) {}
    std::coroutine_handle<promise_type> coroutine_;
};

// Awaitable of one blocking call run on the task's workers: `call(token)` runs there with the task's
// cancellation token; the body resumes on the main executor with the result, or the call's
// exception rethrown. GCC 12 destroys some temporaries of a co_await expression twice, so the
// awaitable itself is trivially destructible (its state lives on the heap until the result is taken)
// and calls capture the body's locals by reference (they live in the coroutine frame, which
// outlives the call) or capture only trivially destructible values.
template <class Call>
class WorkerCall {
public:
    using Result = std::invoke_result_t<Call&, const CancellationToken&>;

    explicit WorkerCall(Call call) : state_(new State{std::move(call), {}, {}}) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<MainTask::promise_type> coroutine) {
        MainTask::promise_type& promise = coroutine.promise();
        MainExecutor* main = promise.executors.main;
        CancellationToken token = promise.handle->token();
        State* state = state_;
        promise.executors.workers->async([state, coroutine, main, token] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    state->call(token);
                    state->value.emplace(true);
                } else {
                    state->value.emplace(state->call(token));
                }
            } catch (...) {
                state->error = std::current_exception();
            }
            main->async([coroutine] { coroutine.resume(); });
        });
    }
    Result await_resume() {
        std::unique_ptr<State> state(state_);
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<Result>) return std::move(*state->value);
    }

private:
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    struct State {
        Call call;
        std::optional<Stored> value;
        std::exception_ptr error;
    };
    State* state_;
};

template <class Call>
WorkerCall<Call> onWorker(Call call) {
    static_assert(std::is_trivially_destructible_v<Call>,
                  "capture the task body's locals by reference: GCC 12 may destroy the call twice");
    return WorkerCall<Call>(std::move(call));
}

// Awaitable giving the running task's handle (to check its cancellation after an await).
struct CurrentMainTask {
    MainTask::promise_type* promise = nullptr;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<MainTask::promise_type> coroutine) noexcept {
        promise = &coroutine.promise();
        return false;
    }
    std::shared_ptr<MainTaskHandle> await_resume() const noexcept { return promise->handle; }
};

}  // namespace corvane
