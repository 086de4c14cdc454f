// The error of a benchmark scenario, as the harness shows it: not ready (with the reason), failed
// (with its message) or cancelled.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class ScenarioError : public std::runtime_error {
public:
    struct NotReady {
        std::string reason;
        bool operator==(const NotReady&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Case = std::variant<NotReady, Failed, Cancelled>;

    explicit ScenarioError(Case errorCase);
    static ScenarioError notReady(std::string reason) { return ScenarioError(NotReady{std::move(reason)}); }
    static ScenarioError failed(std::string message) { return ScenarioError(Failed{std::move(message)}); }
    static ScenarioError cancelled() { return ScenarioError(Cancelled{}); }

    const Case& errorCase() const noexcept { return case_; }
    // "not ready: " + the reason; the message; or "cancelled".
    static std::string describe(const Case& errorCase);

    bool operator==(const ScenarioError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace corvane
