// The one JSON encoding of the sequence-state files: keys sorted at every level, no whitespace,
// the solidus unescaped, integers in plain decimal, absent values left out. A reader accepts a
// document only when re-encoding what it decoded gives back the same bytes.
#pragma once

#include "platform/json/StrictReader.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvane {

// Fails with malformed("configuration", ...) when a text of the value is not valid UTF-8.
std::string sequenceCanonicalText(const nlohmann::json& value);

// Parses `text`, decodes it with `decode` and checks that `encode` gives the same bytes back.
// A SequenceStateError raised by decoding passes unchanged; any other decoding failure becomes
// malformed(path, "JSON does not decode: ..."), a different re-encoding malformed(path, "JSON is
// not this build's canonical encoding of its fields").
template <class Decode, class Encode>
auto decodeCanonicalSequenceJSON(std::string_view text, const std::string& path, Decode&& decode, Encode&& encode) {
    using Value = decltype(decode(std::declval<const StrictReader&>()));
    auto decoded = [&]() -> Value {
        try {
            return decode(StrictReader::parse(text));
        } catch (const SequenceStateError&) {
            throw;
        } catch (const StrictReadError& error) {
            throw SequenceStateError::malformed(path, std::string("JSON does not decode: ") + error.what());
        }
    }();
    if (encode(decoded) != text) {
        throw SequenceStateError::malformed(path, "JSON is not this build's canonical encoding of its fields");
    }
    return decoded;
}

}  // namespace corvane
