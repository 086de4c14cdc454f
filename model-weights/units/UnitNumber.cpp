/*
 * Builds the number digit by digit and gives up at the first character that is no digit or would
 * overflow.
 */
#include "model-weights/units/UnitNumber.hpp"

#include <limits>

namespace corvane {

std::optional<std::int64_t> unitNumber(std::string_view unitID, std::string_view prefix) {
    if (!unitID.starts_with(prefix) || unitID.size() == prefix.size()) {
        return std::nullopt;
    }
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : unitID.substr(prefix.size())) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const std::int64_t digit = c - '0';
        // Tested before multiplying, since signed overflow is undefined: after 922337203685477580
        // a 7 still fits, while for an 8 the limit drops to 922337203685477579 and the id is
        // refused.
        if (value > (largest - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace corvane
