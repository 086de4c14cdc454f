// The stream schedule's JSON form and the items' descriptions.
#include "qwen4/stream/Qwen4StreamSchedule.hpp"

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

void to_json(nlohmann::json& json, const Qwen4StreamSchedule& schedule) {
    json = nlohmann::json{{"readAheadBytes", schedule.readAheadBytes}, {"headWindowTiles", schedule.headWindowTiles}};
}

void from_json(const nlohmann::json& json, Qwen4StreamSchedule& schedule) {
    if (!json.is_object()) throw Qwen4Error::configuration("a stream schedule is an object");
    const auto ahead = json.find("readAheadBytes");
    if (ahead == json.end() || !ahead->is_number_unsigned()) {
        throw Qwen4Error::configuration("a stream schedule's readAheadBytes is an unsigned integer");
    }
    const auto tiles = json.find("headWindowTiles");
    if (tiles == json.end() || !tiles->is_number_integer()) {
        throw Qwen4Error::configuration("a stream schedule's headWindowTiles is an integer");
    }
    if (tiles->is_number_unsigned() && tiles->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw Qwen4Error::configuration("a stream schedule's headWindowTiles is beyond 64 bits");
    }
    schedule.readAheadBytes = ahead->get<std::uint64_t>();
    schedule.headWindowTiles = tiles->get<std::int64_t>();
}

std::string describe(const Qwen4StreamItem& item) {
    if (const auto* layer = std::get_if<Qwen4StreamItems::Layer>(&item)) {
        return "layer " + std::to_string(layer->index);
    }
    if (const auto* window = std::get_if<Qwen4StreamItems::HeadWindow>(&item)) {
        std::int64_t end = 0;
        if (__builtin_add_overflow(window->first, window->count, &end)) {
            return "head tiles " + std::to_string(window->first) + " + " + std::to_string(window->count);
        }
        return "head tiles " + std::to_string(window->first) + " ..< " + std::to_string(end);
    }
    return "final mixer";
}

}  // namespace corvane
