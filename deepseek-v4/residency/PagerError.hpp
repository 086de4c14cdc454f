// PagerError: what the run's expert residency throws when it is built or used against its rules;
// what() is the text callers show unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

class PagerError : public std::runtime_error {
public:
    struct Configuration {
        std::string message;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    // what() is "pager configuration rejected: " and the message.
    explicit PagerError(Configuration configuration);

    const Configuration& configuration() const noexcept { return configuration_; }

    friend bool operator==(const PagerError& a, const PagerError& b) { return a.configuration_ == b.configuration_; }

private:
    Configuration configuration_;
};

}  // namespace corvane
