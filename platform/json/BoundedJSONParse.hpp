// Parsing JSON text from outside (files, network bodies) into a document in one linear pass: a
// SAX handler builds the value and refuses nesting deeper than a limit before the parser goes
// further, and checks a cancellation token as it goes. Every refusal is a StrictReadError
// (InvalidJson); cancellation is a CancellationError.
#pragma once

#include <cstddef>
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

// The compact JSON text of a value for refusal texts, cut after `longest` bytes (then ending in
// "..."): only the shown part is rendered, never a whole large or deep record.
std::string jsonExcerpt(const nlohmann::json& value, std::size_t longest = 96);

}  // namespace corvane
