// The read-ahead report's strict decoding.
#include "qwen4/stream/Qwen4StreamReadAhead.hpp"

namespace corvane {

Qwen4StreamReadAhead decodeQwen4StreamReadAhead(const StrictReader& reader) {
    return Qwen4StreamReadAhead{reader.uint64("boundBytes"), reader.uint64("peakAheadBytes"),
                                reader.int64("cycleItems"),  reader.uint64("cycleBytes"),
                                reader.int64("itemsRead"),   reader.number("readSeconds"),
                                reader.number("waitSeconds")};
}

void from_json(const nlohmann::json& json, Qwen4StreamReadAhead& report) {
    report = decodeQwen4StreamReadAhead(StrictReader(json));
}

}  // namespace corvane
