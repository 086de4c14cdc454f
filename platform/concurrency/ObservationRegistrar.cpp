/*
 * Keeps observers under increasing keys and counts announced changes, both behind one mutex. A
 * notification copies the observers under the lock and calls them after releasing it, so an
 * observer may add or remove observers, or notify again, without deadlock.
 */
#include "platform/concurrency/ObservationRegistrar.hpp"

#include <vector>

namespace corvane {

std::uint64_t ObservationRegistrar::addObserver(Observer observer) {
    std::lock_guard guard(lock_);
    const std::uint64_t key = nextKey_++;
    observers_.emplace(key, std::move(observer));
    return key;
}

void ObservationRegistrar::removeObserver(std::uint64_t key) {
    std::lock_guard guard(lock_);
    observers_.erase(key);
}

void ObservationRegistrar::notifyChange() {
    std::vector<Observer> toCall;
    {
        std::lock_guard guard(lock_);
        ++notifications_;
        toCall.reserve(observers_.size());
        for (const auto& [key, observer] : observers_) toCall.push_back(observer);
    }
    // Calls go in key order; an observer removed after the copy was taken still gets this call.
    for (const Observer& observer : toCall) observer();
}

std::uint64_t ObservationRegistrar::notificationCount() const {
    std::lock_guard guard(lock_);
    return notifications_;
}

}  // namespace corvane
