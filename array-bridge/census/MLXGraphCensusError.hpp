// Why a function-export file could not be censused: it ends inside its header, holds no
// trace or several, or the census was asked to trace an unsupported number of inputs.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

class MLXGraphCensusError : public std::runtime_error {
public:
    struct Truncated {
        std::uint64_t offset = 0;
        bool operator==(const Truncated&) const = default;
    };
    struct MultipleTraces {
        std::int64_t count = 0;
        bool operator==(const MultipleTraces&) const = default;
    };
    struct UnsupportedArity {
        std::int64_t inputs = 0;
        bool operator==(const UnsupportedArity&) const = default;
    };
    struct EmptyExport {
        bool operator==(const EmptyExport&) const = default;
    };
    using Case = std::variant<Truncated, MultipleTraces, UnsupportedArity, EmptyExport>;

    explicit MLXGraphCensusError(Case errorCase);

    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const MLXGraphCensusError& other) const { return case_ == other.case_; }

    static std::string describe(const Case& errorCase);

private:
    Case case_;
};

}  // namespace corvane
