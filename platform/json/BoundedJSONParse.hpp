// Parsing JSON text from outside (files, network bodies) into a document in one linear pass: a
// SAX handler builds the value and refuses nesting deeper than a limit before the parser goes
// further, and checks a cancellation token as it goes. Every refusal is a StrictReadError
// (InvalidJson); cancellation is a CancellationError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/concurrency/CancellationToken.hpp"

namespace corvane {

// The deepest nesting of arrays and objects accepted: comparing, copying and writing a parsed
// value recurse once per level, so a document nested without bound could exhaust the stack.
inline constexpr int maximumJSONDepth = 512;

// The document in `text`. Throws StrictReadError (InvalidJson) when the text is not one JSON value
// (trailing bytes, NUL bytes and invalid UTF-8 included) or nests deeper than maximumJSONDepth, and
// CancellationError when `cancellation` is cancelled while parsing.
template <typename Json>
Json parseBoundedJSON(std::string_view text, const CancellationToken* cancellation = nullptr);

extern template nlohmann::json parseBoundedJSON(std::string_view, const CancellationToken*);
extern template nlohmann::ordered_json parseBoundedJSON(std::string_view, const CancellationToken*);

// The values of a JSON text as events in text order, for a reader that classifies a document
// without building it. Every handler does nothing unless overridden.
class JSONEventHandler {
public:
    virtual ~JSONEventHandler() = default;
    virtual void startObject() {}
    virtual void endObject() {}
    virtual void startArray() {}
    virtual void endArray() {}
    virtual void key(std::string_view) {}
    virtual void string(std::string_view) {}
    virtual void boolean(bool) {}
    // A negative integer; a non-negative one is an unsignedInteger.
    virtual void integer(std::int64_t) {}
    virtual void unsignedInteger(std::uint64_t) {}
    virtual void floating(double) {}
    virtual void null() {}
};

// True exactly when parseBoundedJSON would accept `text`; `handler` sees its events meanwhile (on a
// refusal, some events may already have been seen). Memory is bounded by the longest string and the
// nesting depth, not by the document.
bool scanBoundedJSON(std::string_view text, JSONEventHandler& handler);

// The compact JSON text of a value for refusal texts, cut after `longest` bytes (then ending in
// "..."): only the shown part is rendered, never a whole large or deep record.
std::string jsonExcerpt(const nlohmann::json& value, std::size_t longest = 96);

}  // namespace corvane
