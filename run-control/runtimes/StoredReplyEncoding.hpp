// How a stored reply re-enters a prompt. A reply is text the model wrote, so whatever control
// tokens it emitted, or spelt, must never become the prompt's own structure: its stored ids are
// used where they still decode to its text (without the controls among them), otherwise its text
// with every control marker taken out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "run-control/controller/PromptTokenizing.hpp"

namespace corvane {

// What one vocabulary contributes to encoding a stored reply.
struct StoredReplyVocabulary {
    // The tokenizer's decoding (stopping before a terminal id), compared with the stored text.
    std::function<std::string(const std::vector<std::int64_t>&)> decode;
    // The ids that end a reply; stored ids are read up to the first of them.
    std::set<std::int64_t> terminalTokenIDs;
    // Whether an id is an ordinary (text) id of the vocabulary: not a control, not out of range.
    std::function<bool(std::int64_t)> isOrdinary;
    // The first control marker the text spells, as a view into it; nothing when it spells none.
    std::function<std::optional<std::string_view>(std::string_view)> firstControlMarker;
    // Text free of control markers to ordinary ids.
    std::function<std::vector<std::int64_t>(std::string_view)> encodeOrdinary;
};

// `text` with every control marker removed, repeated until none is left (taking one out may join
// two halves into a new one).
std::string withoutControlMarkers(std::string text, const StoredReplyVocabulary& vocabulary);

// The ordinary ids that stand for an assistant turn's content. Its stored ids (up to the first
// terminal id) when they decode to exactly its text, without the control ids among them;
// otherwise its text without control markers, encoded. Never refuses a marker.
std::vector<std::int64_t> storedReplyTokenIDs(const PromptTurn& turn, const StoredReplyVocabulary& vocabulary);

}  // namespace corvane
