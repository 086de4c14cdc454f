// One observable field of the application state: a whole-value store notifies only on a real
// change (or always, for values without an equality), and an in-place edit always notifies.
#pragma once

#include <utility>

#include "platform/concurrency/ObservationRegistrar.hpp"

namespace corvane {

// A field whose values compare: assigning an equal value stores it silently.
template <class T>
class ObservedField {
public:
    ObservedField(ObservationRegistrar& registrar, T initial) : registrar_(&registrar), value_(std::move(initial)) {}
    ObservedField(const ObservedField&) = delete;
    ObservedField& operator=(const ObservedField&) = delete;

    const T& get() const noexcept { return value_; }
    const T& operator()() const noexcept { return value_; }
    // Stores the value; notifies only when it differs from the stored one. Returns whether it did.
    bool set(T value) {
        if (value_ == value) {
            value_ = std::move(value);
            return false;
        }
        value_ = std::move(value);
        registrar_->notifyChange();
        return true;
    }
    // Changes the value in place (insert, replace, remove, sort) and always notifies.
    template <class Edit>
    decltype(auto) edit(Edit&& change) {
        struct Notify {
            ObservationRegistrar* registrar;
            ~Notify() { registrar->notifyChange(); }
        } notify{registrar_};
        return std::forward<Edit>(change)(value_);
    }

private:
    ObservationRegistrar* registrar_;
    T value_;
};

// A field whose values have no equality (maps of controllers or of functions): every assignment
// notifies, also one that leaves the contents as they were.
template <class T>
class AlwaysNotifiedField {
public:
    AlwaysNotifiedField(ObservationRegistrar& registrar, T initial)
        : registrar_(&registrar), value_(std::move(initial)) {}
    AlwaysNotifiedField(const AlwaysNotifiedField&) = delete;
    AlwaysNotifiedField& operator=(const AlwaysNotifiedField&) = delete;

    const T& get() const noexcept { return value_; }
    const T& operator()() const noexcept { return value_; }
    void set(T value) {
        value_ = std::move(value);
        registrar_->notifyChange();
    }
    template <class Edit>
    decltype(auto) edit(Edit&& change) {
        struct Notify {
            ObservationRegistrar* registrar;
            ~Notify() { registrar->notifyChange(); }
        } notify{registrar_};
        return std::forward<Edit>(change)(value_);
    }

private:
    ObservationRegistrar* registrar_;
    T value_;
};

}  // namespace corvane
