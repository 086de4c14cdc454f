// PagerError: the error type of every paging operation (buffer pool and tile reader).
// One exception carrying one of the cases below; what() is the text callers show unchanged.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "storage/pool/RegionIdentity.hpp"
#include "storage/pool/SlotState.hpp"

namespace corvane {

// Handlers tell the cases apart with is<T>() or value() rather than by parsing what(). The text is
// fixed at construction and value() gives const access, so case and text stay in step.
class PagerError : public std::runtime_error {
public:
    // The operation's word is one of "retained", "released", "ready", "leased", "free".
    struct IllegalTransition {
        std::int64_t slotIndex = 0;
        SlotState from = SlotState::free;
        // Text rather than a SlotState, because "retained" and "released" name operations, not
        // states.
        std::string to;
        friend bool operator==(const IllegalTransition&, const IllegalTransition&) = default;
    };
    // A release that found the holder count already at 0, with the state the slot was in.
    struct RefcountUnderflow {
        std::int64_t slotIndex = 0;
        SlotState state = SlotState::leased;
        friend bool operator==(const RefcountUnderflow&, const RefcountUnderflow&) = default;
    };
    struct Cancelled {
        std::string reason;
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct TimedOut {
        std::string operation;
        // The defaulted == compares this exactly, so waits of 0.5 and 0.5001 seconds make unequal
        // errors.
        double seconds = 0;
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    struct Configuration {
        // The reason alone: describe puts "pager configuration rejected: " in front of it.
        std::string message;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };
    // Keeps both sizes, so the text can show the region's length beside the slot size it exceeds.
    struct RegionTooLarge {
        RegionIdentity identity;
        std::int64_t length = 0;
        std::int64_t slotBytes = 0;
        friend bool operator==(const RegionTooLarge&, const RegionTooLarge&) = default;
    };
    struct InvalidRegion {
        RegionIdentity identity;
        std::uint64_t offset = 0;
        std::int64_t length = 0;
        std::uint64_t sourceBytes = 0;
        std::string reason;
        friend bool operator==(const InvalidRegion&, const InvalidRegion&) = default;
    };
    struct RegionNotScheduled {
        RegionIdentity identity;
        friend bool operator==(const RegionNotScheduled&, const RegionNotScheduled&) = default;
    };
    struct ReadFailed {
        RegionIdentity identity;
        // Text of the failure behind this one; the original exception object and its type are not
        // kept.
        std::string underlying;
        friend bool operator==(const ReadFailed&, const ReadFailed&) = default;
    };
    // Carries no data, so two interruptions compare equal.
    struct Interrupted {
        friend bool operator==(const Interrupted&, const Interrupted&) = default;
    };

    using Case = std::variant<IllegalTransition, RefcountUnderflow, Cancelled, TimedOut, Configuration, RegionTooLarge,
                              InvalidRegion, RegionNotScheduled, ReadFailed, Interrupted>;

    explicit PagerError(Case value);

    const Case& value() const noexcept { return value_; }

    // T must be one of the alternatives of Case; another type fails to compile.
    template <typename T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }

    // Written out because std::runtime_error has no operator==, so a defaulted one would be
    // deleted. The cases alone are compared.
    friend bool operator==(const PagerError& a, const PagerError& b) { return a.value_ == b.value_; }

    // The description text of a case (what() of an error holding it).
    static std::string describe(const Case& value);

private:
    Case value_;
};

}  // namespace corvane
