#include "platform/json/StrictDates.hpp"

namespace corvane {

SystemTime readWholeSecondDate(const StrictReader& reader) {
    const auto date = parseISO8601WholeSeconds(reader.string());
    if (!date) reader.fail("an ISO-8601 date in whole seconds (\"2026-03-01T09:30:00Z\")");
    return *date;
}

}  // namespace corvane
