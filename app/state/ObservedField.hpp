// One observable field of the application state: a whole-value store notifies only on a real
// change (or always, for values without an equality), and an in-place edit always notifies.
#pragma once

#include <utility>

#include "platform/concurrency/ObservationRegistrar.hpp"

namespace corvane {

// Each change is told to the field's own observers and to the owning object's registrar, so a
// reader may follow one field or the whole object. With `compares` true, assigning a value equal to the stored one stores it silently; with it false
// (values without an equality: maps of controllers or of functions) every assignment notifies.
template <class T, bool compares = true>
class ObservedField {
public:
    ObservedField(ObservationRegistrar& registrar, T initial) : registrar_(&registrar), value_(std::move(initial)) {}
    ObservedField(const ObservedField&) = delete;
    ObservedField& operator=(const ObservedField&) = delete;

    const T& get() const noexcept { return value_; }
    // The field's own observers and change count.
    ObservationRegistrar& observation() noexcept { return own_; }
    const T& operator()() const noexcept { return value_; }
    // Stores the value; returns whether observers were told.
    bool set(T value) {
        bool notifies = true;
        if constexpr (compares) notifies = !(value_ == value);
        value_ = std::move(value);
        if (notifies) notifyChange();
        return notifies;
    }
    // Changes the value in place (insert, replace, remove, sort) and always notifies.
    template <class Edit>
    decltype(auto) edit(Edit&& change) {
        struct Notify {
            ObservedField* field;
            ~Notify() { field->notifyChange(); }
        } notify{this};
        return std::forward<Edit>(change)(value_);
    }

private:
    void notifyChange() {
        own_.notifyChange();
        registrar_->notifyChange();
    }

    ObservationRegistrar own_;
    ObservationRegistrar* registrar_;
    T value_;
};

template <class T>
using AlwaysNotifiedField = ObservedField<T, false>;

}  // namespace corvane
