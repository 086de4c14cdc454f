// What a verification pass checks: a spot check of the largest payload files within a byte
// budget, or every published file.
#pragma once

#include <cstdint>
#include <variant>

namespace corvane {

struct ArtifactVerificationRequest {
    struct SpotCheck {
        std::uint64_t maximumBytes = 0;
        bool operator==(const SpotCheck&) const = default;
    };
    struct Full {
        bool operator==(const Full&) const = default;
    };
    std::variant<SpotCheck, Full> value;

    static ArtifactVerificationRequest spotCheck(std::uint64_t maximumBytes) { return {SpotCheck{maximumBytes}}; }
    static ArtifactVerificationRequest full() { return {Full{}}; }

    bool isFull() const noexcept { return std::holds_alternative<Full>(value); }
    bool operator==(const ArtifactVerificationRequest&) const = default;
};

}  // namespace corvane
