/*
 * Implements cancellation as a std::stop_source held in a state that copies of a token share.
 * Cancelling requests a stop there, which runs the registered handlers, wakes waits and passes on
 * to child tokens through their links. Cancelling a child leaves its parent untouched.
 */
#include "platform/concurrency/CancellationToken.hpp"

#include <optional>

namespace corvane {

struct CancellationToken::State {
    std::stop_source source;
    // A child's link to its parent: cancelling the parent cancels the child.
    std::optional<std::stop_callback<std::function<void()>>> parentLink;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
    CancellationToken token;
    // The callback captures the stop source rather than the state, because the state owns the
    // callback and would otherwise keep itself alive.
    std::stop_source childSource = token.state_->source;
    // If the parent is already cancelled, emplace runs the callback at once and the child is
    // returned cancelled.
    token.state_->parentLink.emplace(state_->source.get_token(),
                                     std::function<void()>([childSource]() mutable { childSource.request_stop(); }));
    return token;
}

void CancellationToken::cancel() const noexcept { state_->source.request_stop(); }

bool CancellationToken::isCancelled() const noexcept { return state_->source.stop_requested(); }

void CancellationToken::checkCancellation() const {
    if (isCancelled()) throw CancellationError();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> handler) const {
    return CancellationRegistration(
        std::make_unique<CancellationRegistration::Callback>(state_->source.get_token(), std::move(handler)));
}

std::stop_token CancellationToken::stopToken() const noexcept { return state_->source.get_token(); }

bool CancellationToken::sleepFor(std::chrono::nanoseconds duration) const {
    std::mutex mutex;
    std::condition_variable_any condition;
    std::unique_lock lock(mutex);
    // The predicate never holds: the wait ends at the timeout or on cancellation.
    (void)condition.wait_for(lock, stopToken(), duration, [] { return false; });
    return !isCancelled();
}

}  // namespace corvane
