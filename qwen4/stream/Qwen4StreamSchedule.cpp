// The stream schedule's JSON form and the items' descriptions.
#include "qwen4/stream/Qwen4StreamSchedule.hpp"

namespace corvane {

// Writes the schedule under the same two keys that the decoder requires, so a written schedule
// reads back equal, and names an item by testing its variant's alternatives in turn.
void to_json(nlohmann::json& json, const Qwen4StreamSchedule& schedule) {
    json = nlohmann::json{{"readAheadBytes", schedule.readAheadBytes}, {"headWindowTiles", schedule.headWindowTiles}};
}

Qwen4StreamSchedule decodeQwen4StreamSchedule(const StrictReader& reader) {
    return Qwen4StreamSchedule{reader.uint64("readAheadBytes"), reader.int64("headWindowTiles")};
}

void from_json(const nlohmann::json& json, Qwen4StreamSchedule& schedule) {
    schedule = decodeQwen4StreamSchedule(StrictReader(json));
}

std::string describe(const Qwen4StreamItem& item) {
    if (const auto* layer = std::get_if<Qwen4StreamItems::Layer>(&item)) {
        return "layer " + std::to_string(layer->index);
    }
    if (const auto* window = std::get_if<Qwen4StreamItems::HeadWindow>(&item)) {
        std::int64_t end = 0;
        // The end is exclusive: first 8 and count 3 give "8 ..< 11". Signed overflow would be
        // undefined, so a sum that does not fit prints the two numbers unadded.
        if (__builtin_add_overflow(window->first, window->count, &end)) {
            return "head tiles " + std::to_string(window->first) + " + " + std::to_string(window->count);
        }
        return "head tiles " + std::to_string(window->first) + " ..< " + std::to_string(end);
    }
    return "final mixer";
}

}  // namespace corvane
