// Change notification of observable state objects: a field is stored silently when the new value
// equals the old one and observers are told once per real change; tests read how often they were.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace corvane {

class ObservationRegistrar {
public:
    using Observer = std::function<void()>;

    // Observers run on the thread that made the change, outside the registrar's lock.
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t key);

    // One change: counts it and tells every observer.
    void notifyChange();
    // How many changes were announced so far.
    std::uint64_t notificationCount() const;

    // Stores `value` in `field` and notifies, unless the two are equal (then nothing happens).
    // Handles compare by identity (shared_ptr equality). Returns whether it notified.
    template <class T, class U>
    bool assign(T& field, U&& value) {
        if (field == value) return false;
        field = std::forward<U>(value);
        notifyChange();
        return true;
    }
    // Stores `value` and notifies whatever it was (values without equality, counters, one-key
    // edits of a map).
    template <class T, class U>
    void assignAlways(T& field, U&& value) {
        field = std::forward<U>(value);
        notifyChange();
    }

private:
    mutable std::mutex lock_;
    std::map<std::uint64_t, Observer> observers_;
    std::uint64_t nextKey_ = 0;
    std::uint64_t notifications_ = 0;
};

}  // namespace corvane
