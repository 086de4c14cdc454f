// The read-ahead report's strict decoding.
#include "qwen4/stream/Qwen4StreamReadAhead.hpp"

namespace corvane {

Qwen4StreamReadAhead decodeQwen4StreamReadAhead(const StrictReader& reader) {
    return qwen4StreamReadAheadKeys().decode(reader);
}

void from_json(const nlohmann::json& json, Qwen4StreamReadAhead& report) {
    // The assignment happens after decoding has succeeded, so a throw leaves the caller's report
    // as it was.
    report = decodeQwen4StreamReadAhead(StrictReader(json));
}

}  // namespace corvane
