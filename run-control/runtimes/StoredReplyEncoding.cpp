/*
 * Turns a stored assistant reply back into prompt ids, preferring the ids it was stored with and
 * falling back to encoding its cleaned text. The vocabulary's callbacks do all decoding,
 * classifying and encoding.
 */
#include "run-control/runtimes/StoredReplyEncoding.hpp"

#include <algorithm>
#include <iterator>

namespace corvane {

std::string withoutControlMarkers(std::string text, const StoredReplyVocabulary& vocabulary) {
    // Searches again from the start after each removal. If "[x]" were a marker, "[[x]x]" would
    // first become "[x]" and then an empty text.
    while (const auto marker = vocabulary.firstControlMarker(text)) {
        const auto begin = static_cast<std::size_t>(marker->data() - text.data());
        text.erase(begin, marker->size());
    }
    return text;
}

std::vector<std::int64_t> storedReplyTokenIDs(const PromptTurn& turn, const StoredReplyVocabulary& vocabulary) {
    if (!turn.tokenIDs.empty()) {
        const auto end = std::find_if(turn.tokenIDs.begin(), turn.tokenIDs.end(),
                                      [&](std::int64_t id) { return vocabulary.terminalTokenIDs.contains(id); });
        const std::vector<std::int64_t> stored(turn.tokenIDs.begin(), end);
        // Compared before the control ids are filtered out, because the stored text was decoded
        // from the unfiltered ids; a mismatch falls through to the text.
        if (vocabulary.decode(stored) == turn.text) {
            std::vector<std::int64_t> ids;
            ids.reserve(stored.size());
            std::copy_if(stored.begin(), stored.end(), std::back_inserter(ids), vocabulary.isOrdinary);
            return ids;
        }
    }
    return vocabulary.encodeOrdinary(withoutControlMarkers(turn.text, vocabulary));
}

}  // namespace corvane
