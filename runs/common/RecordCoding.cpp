/*
 * Turns dates and byte arrays into JSON values and back. The `dates` field picks the date form on
 * both sides, so a document must be decoded with the form it was encoded in.
 */
#include "runs/common/RecordCoding.hpp"

#include <cmath>

#include "platform/json/DateExpectation.hpp"
#include "platform/text/Base64.hpp"

namespace corvane {

// The ISO-8601 text stops at milliseconds, so any finer part of `time` does not survive a round
// trip.
nlohmann::json RecordCoding::encodeDate(SystemTime time) const {
    if (dates == RecordDateForm::iso8601) return iso8601Text(time, DatePrecision::milliseconds);
    return secondsSinceReferenceDate(time);
}

SystemTime RecordCoding::decodeDate(const StrictReader& value) const {
    if (dates == RecordDateForm::iso8601) {
        const std::string text = value.string();
        const auto parsed = parseISO8601(text);
        if (!parsed) value.fail(iso8601Expectation(text, "ISO-8601 date"));
        return *parsed;
    }
    const double seconds = value.number();
    if (!std::isfinite(seconds)) value.fail("seconds since 2001-01-01");
    return fromSecondsSinceReferenceDate(seconds);
}

nlohmann::json RecordCoding::encodeBytes(const std::vector<std::uint8_t>& bytes) { return base64::encode(bytes); }

std::vector<std::uint8_t> RecordCoding::decodeBytes(const StrictReader& value) {
    auto decoded = base64::decode(value.string());
    if (!decoded) value.fail("Base64 data");
    // `*decoded` is an lvalue, so without the move the whole buffer would be copied.
    return std::move(*decoded);
}

}  // namespace corvane
