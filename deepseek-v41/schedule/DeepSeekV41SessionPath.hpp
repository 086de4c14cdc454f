// Whether a saved session state can be continued for a prompt: every consumed id must begin the
// prompt and at least one new id must follow; otherwise the reason the turn prefills again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

struct DeepSeekV41SessionPath {
    struct Continued {
        std::int64_t reusedPositions = 0;
        std::int64_t newTokens = 0;
        friend bool operator==(const Continued&, const Continued&) = default;
    };
    struct FullPrefill {
        std::string reason;
        friend bool operator==(const FullPrefill&, const FullPrefill&) = default;
    };
    std::variant<Continued, FullPrefill> value;

    // Never fails.
    static DeepSeekV41SessionPath decide(const std::optional<std::vector<std::int64_t>>& consumedTokenIDs,
                                         const std::vector<std::int64_t>& promptTokenIDs);

    friend bool operator==(const DeepSeekV41SessionPath&, const DeepSeekV41SessionPath&) = default;
};

}  // namespace corvane
