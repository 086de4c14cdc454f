// The date texts of stored documents (ISO-8601, whole seconds or with a fraction) and the
// reference-date seconds form, each read and written back.
#include <cstring>

#include "fuzz/support/FuzzSupport.hpp"
#include "platform/json/DateText.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    if (const auto date = parseISO8601(text)) {
        (void)iso8601Text(*date, DatePrecision::milliseconds);
        (void)secondsSinceReferenceDate(*date);
    }
    if (const auto date = parseISO8601WholeSeconds(text)) (void)iso8601Text(*date, DatePrecision::seconds);
    if (size == sizeof(double)) {
        double seconds = 0;
        std::memcpy(&seconds, data, sizeof seconds);
        (void)iso8601Text(fromSecondsSinceReferenceDate(seconds));
    }
    return 0;
}
