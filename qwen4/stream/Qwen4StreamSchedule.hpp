// The Qwen4 weight stream's schedule and items: how many bytes may be read ahead of the pass and
// how many output-head tiles one head window holds; and what one stream item is (a layer's dense
// tensors, the final mixer, or a window of head tiles).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct Qwen4StreamSchedule {
    std::uint64_t readAheadBytes = 0;  // 0: no reader thread, each item read when taken
    std::int64_t headWindowTiles = 1;  // at least 1 where it is used
    friend bool operator==(const Qwen4StreamSchedule&, const Qwen4StreamSchedule&) = default;
};

// Keys "readAheadBytes" and "headWindowTiles", both required: decoding throws StrictReadError
// naming the key for a missing one, a read-ahead that is not an unsigned 64-bit integer or a
// width that is not a signed 64-bit integer.
Qwen4StreamSchedule decodeQwen4StreamSchedule(const StrictReader& reader);
void to_json(nlohmann::json& json, const Qwen4StreamSchedule& schedule);
void from_json(const nlohmann::json& json, Qwen4StreamSchedule& schedule);

namespace Qwen4StreamItems {
struct Layer {
    std::int64_t index = 0;
    friend bool operator==(const Layer&, const Layer&) = default;
};
struct HeadWindow {
    std::int64_t first = 0;
    std::int64_t count = 0;
    friend bool operator==(const HeadWindow&, const HeadWindow&) = default;
};
struct FinalMixer {
    friend bool operator==(const FinalMixer&, const FinalMixer&) = default;
};
}  // namespace Qwen4StreamItems

using Qwen4StreamItem =
    std::variant<Qwen4StreamItems::Layer, Qwen4StreamItems::HeadWindow, Qwen4StreamItems::FinalMixer>;

// "layer 3", "head tiles 4 ..< 8", "final mixer".
std::string describe(const Qwen4StreamItem& item);

}  // namespace corvane
