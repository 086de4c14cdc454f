/*
 * Turns a reader's string into a time point, with failures reported at that reader's path.
 */
#include "platform/json/StrictDates.hpp"
#include "platform/json/DateExpectation.hpp"

namespace corvane {

SystemTime readWholeSecondDate(const StrictReader& reader) {
    const std::string text = reader.string();
    const auto date = parseISO8601WholeSeconds(text);
    // fail never returns, so the dereference below always has a value.
    if (!date) reader.fail(iso8601Expectation(text, "an ISO-8601 date in whole seconds (\"2026-03-01T09:30:00Z\")"));
    return *date;
}

}  // namespace corvane
