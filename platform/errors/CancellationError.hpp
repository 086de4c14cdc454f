// The one error that means "the work was cancelled". Code that must tell a cancellation
// apart from a failure catches this type (or asks isRunCancellation) and nothing else.
#pragma once

#include <exception>
#include <stdexcept>
#include <variant>

namespace corvane {

class CancellationError : public std::runtime_error {
public:
    // The only case: cancellation carries no reason text.
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Case = std::variant<Cancelled>;

    CancellationError() : std::runtime_error("CancellationError()") {}

    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const CancellationError& other) const { return case_ == other.case_; }

private:
    Case case_{Cancelled{}};
};

// True when `error` holds a CancellationError.
inline bool holdsCancellationError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace corvane
