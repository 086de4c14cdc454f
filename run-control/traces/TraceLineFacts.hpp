// What the token-id inspection needs to know of one trace line, read in a single streaming pass
// over its JSON without building the document.
#pragma once

#include <optional>
#include <string_view>

namespace corvane {

struct TraceLineFacts {
    bool isStart = false;           // "kind" is the text "start"
    bool hasReadableFormat = true;  // "format" absent, or an integer below 3
    bool declaresTokenIDs = false;  // "containsTokenIDs" is the boolean true
    bool holdsTokenIDs = false;     // a top-level "promptTokenIDs", "id" or "tokenIDs" key, whatever its value
};

// The facts of `line`, none unless it is one JSON object that the bounded parse accepts. Of a key
// given twice, the last value counts, as in the parsed document.
std::optional<TraceLineFacts> traceLineFacts(std::string_view line);

}  // namespace corvane
