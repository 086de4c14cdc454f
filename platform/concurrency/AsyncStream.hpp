// A single-consumer stream of values fed by producers through a Continuation: buffered
// without bound or keeping only the newest N, ending normally, with an error, or because
// the consumer cancelled. Buffered values are delivered before the end; values yielded
// after the end are discarded. The termination handler runs exactly once, with the reason,
// outside the stream's lock. The stream finishes when the last copy of its Continuation is
// destroyed, and is cancelled when the consumer's AsyncStream is destroyed first.
#pragma once

#include "platform/concurrency/CancellationToken.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane {

struct StreamBuffering {
    // Absent: unbounded.
    std::optional<std::size_t> newestLimit;

    static StreamBuffering unbounded() { return {}; }
    // Keeps at most `limit` values, dropping the oldest. With 0, a value reaches only a
    // consumer already waiting for it.
    static StreamBuffering newest(std::size_t limit) { return {limit}; }
};

enum class StreamTermination { finished, failed, cancelled };

enum class YieldResult {
    enqueued,
    enqueuedDroppingOldest,  // accepted; the oldest buffered value was dropped
    dropped,                 // newest(0) without a waiting consumer
    terminated,              // the stream has ended; the value was discarded
};

namespace detail {

template <class T>
class StreamState {
public:
    explicit StreamState(StreamBuffering buffering) : buffering_(buffering) {}

    YieldResult yield(T value) {
        std::lock_guard lock(mutex_);
        if (ended_) return YieldResult::terminated;
        YieldResult result = YieldResult::enqueued;
        if (buffering_.newestLimit) {
            const std::size_t limit = *buffering_.newestLimit;
            if (limit == 0) {
                if (waitingConsumers_ == 0 || !buffer_.empty()) return YieldResult::dropped;
            } else if (buffer_.size() >= limit) {
                buffer_.pop_front();
                result = YieldResult::enqueuedDroppingOldest;
            }
        }
        buffer_.push_back(std::move(value));
        available_.notify_all();
        return result;
    }

    std::optional<T> next(const CancellationToken* token) {
        std::unique_lock lock(mutex_);
        ++waitingConsumers_;
        const auto ready = [&] { return !buffer_.empty() || ended_; };
        bool woke = true;
        if (token) {
            woke = token->wait(available_, lock, ready);
        } else {
            available_.wait(lock, ready);
        }
        --waitingConsumers_;
        if (!woke) {
            lock.unlock();
            terminate(StreamTermination::cancelled, nullptr);
            return std::nullopt;
        }
        if (!buffer_.empty()) {
            std::optional<T> value(std::move(buffer_.front()));
            buffer_.pop_front();
            return value;
        }
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        return std::nullopt;
    }

    void terminate(StreamTermination why, std::exception_ptr failure) {
        std::function<void(StreamTermination)> handler;
        std::deque<T> discarded;  // destroyed outside the lock
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            reason_ = why;
            error_ = std::move(failure);
            if (why == StreamTermination::cancelled) discarded.swap(buffer_);
            handler = std::exchange(terminationHandler_, nullptr);
            handlerRan_ = static_cast<bool>(handler);
            available_.notify_all();
        }
        if (handler) handler(why);
    }

    void setTerminationHandler(std::function<void(StreamTermination)> handler) {
        StreamTermination endedFor;
        {
            std::lock_guard lock(mutex_);
            if (!ended_) {
                terminationHandler_ = std::move(handler);
                return;
            }
            if (handlerRan_ || !handler) return;
            handlerRan_ = true;
            endedFor = reason_;
        }
        handler(endedFor);
    }

    bool isTerminated() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    const StreamBuffering buffering_;
    mutable std::mutex mutex_;
    std::condition_variable_any available_;
    std::deque<T> buffer_;
    std::size_t waitingConsumers_ = 0;
    bool ended_ = false;
    bool handlerRan_ = false;
    StreamTermination reason_ = StreamTermination::finished;
    std::exception_ptr error_;
    std::function<void(StreamTermination)> terminationHandler_;
};

// Finishes the stream when the last producer copy goes away.
template <class T>
struct StreamProducer {
    explicit StreamProducer(std::shared_ptr<StreamState<T>> s) : state(std::move(s)) {}
    ~StreamProducer() { state->terminate(StreamTermination::finished, nullptr); }
    StreamProducer(const StreamProducer&) = delete;
    StreamProducer& operator=(const StreamProducer&) = delete;
    std::shared_ptr<StreamState<T>> state;
};

}  // namespace detail

template <class T>
class AsyncStream {
public:
    // Producer side; copies share one handle, and the last one to go finishes the stream.
    class Continuation {
    public:
        YieldResult yield(T value) const { return producer_->state->yield(std::move(value)); }
        void finish() const { producer_->state->terminate(StreamTermination::finished, nullptr); }
        // Ends with `error` after the buffered values (a null error finishes normally).
        void finish(std::exception_ptr error) const {
            const auto why = error ? StreamTermination::failed : StreamTermination::finished;
            producer_->state->terminate(why, std::move(error));
        }
        // Replaces the termination handler. Set after the end, it runs at once with the
        // reason the stream ended for, unless a handler already ran: one call per stream.
        void onTermination(std::function<void(StreamTermination)> handler) const {
            producer_->state->setTerminationHandler(std::move(handler));
        }
        bool isTerminated() const { return producer_->state->isTerminated(); }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<detail::StreamProducer<T>> producer) : producer_(std::move(producer)) {}
        std::shared_ptr<detail::StreamProducer<T>> producer_;
    };

    // A new stream and its producer handle.
    static std::pair<AsyncStream, Continuation> make(StreamBuffering buffering = StreamBuffering::unbounded()) {
        auto state = std::make_shared<detail::StreamState<T>>(buffering);
        auto producer = std::make_shared<detail::StreamProducer<T>>(state);
        return {AsyncStream(std::move(state)), Continuation(std::move(producer))};
    }

    AsyncStream(AsyncStream&&) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    ~AsyncStream() { cancel(); }

    // The next value; absent at the end. After the buffered values of a stream that failed,
    // throws its error once (then answers absent).
    std::optional<T> next() { return state_->next(nullptr); }
    // As next(), but a cancelled token ends the stream (reason: cancelled) and answers absent.
    std::optional<T> next(const CancellationToken& token) { return state_->next(&token); }

    // The consumer stops listening: the stream ends (reason: cancelled) and the buffer is
    // discarded. Safe from any thread; wakes a consumer blocked in next().
    void cancel() {
        if (state_) state_->terminate(StreamTermination::cancelled, nullptr);
    }

private:
    explicit AsyncStream(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StreamState<T>> state_;
};

}  // namespace corvane
