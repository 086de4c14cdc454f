// The read-ahead report of a Qwen4 weight stream reader: its bound, the most bytes it ever held
// ahead of the pass, the cycle's size, the reads it made and the time spent reading and waiting.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "runners/documents/RecordKeys.hpp"

namespace corvane {

struct Qwen4StreamReadAhead {
    std::uint64_t boundBytes = 0;
    std::uint64_t peakAheadBytes = 0;
    std::int64_t cycleItems = 0;
    std::uint64_t cycleBytes = 0;
    std::int64_t itemsRead = 0;
    double readSeconds = 0;
    double waitSeconds = 0;
    friend bool operator==(const Qwen4StreamReadAhead&, const Qwen4StreamReadAhead&) = default;
};

// Keys equal to the field names, written in field order (the order shows with ordered_json; json
// sorts them).
inline const auto& qwen4StreamReadAheadKeys() {
    static const RecordKeys keys{
        recordKey("boundBytes", &Qwen4StreamReadAhead::boundBytes),
        recordKey("peakAheadBytes", &Qwen4StreamReadAhead::peakAheadBytes),
        recordKey("cycleItems", &Qwen4StreamReadAhead::cycleItems),
        recordKey("cycleBytes", &Qwen4StreamReadAhead::cycleBytes),
        recordKey("itemsRead", &Qwen4StreamReadAhead::itemsRead),
        recordKey("readSeconds", &Qwen4StreamReadAhead::readSeconds),
        recordKey("waitSeconds", &Qwen4StreamReadAhead::waitSeconds),
    };
    return keys;
}
template <typename Json>
void to_json(Json& json, const Qwen4StreamReadAhead& report) {
    qwen4StreamReadAheadKeys().encode(json, report);
}

// Throws StrictReadError naming a missing key or a value of the wrong type or range.
Qwen4StreamReadAhead decodeQwen4StreamReadAhead(const StrictReader& reader);
void from_json(const nlohmann::json& json, Qwen4StreamReadAhead& report);

}  // namespace corvane
