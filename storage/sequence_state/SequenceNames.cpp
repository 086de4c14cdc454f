/*
 * Tests names against one fixed character rule and formats lists for messages. checkSequenceName
 * puts the refused name into its error together with the caller's label and place.
 */
#include "storage/sequence_state/SequenceNames.hpp"

#include "storage/sequence_state/SequenceStateError.hpp"

namespace corvane {
namespace {

// Compares explicit ranges, so the result does not depend on the locale; capitals and non-ASCII
// bytes are refused.
bool isLeadCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool isSequenceName(std::string_view name) {
    // The empty test must come first, because front() on an empty view is undefined.
    if (name.empty() || name.size() > 128 || !isLeadCharacter(name.front())) return false;
    for (char c : name.substr(1)) {
        if (!isLeadCharacter(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

void checkSequenceName(std::string_view name, std::string_view label, const std::string& place) {
    if (isSequenceName(name)) return;
    throw SequenceStateError::malformed(place, std::string(label) + " '" + std::string(name) +
                                                   "' is not 1 to 128 of a-z, 0-9 and '.', '_', '-' (not first)");
}

std::string sequenceNumberList(const std::vector<std::int64_t>& numbers) {
    std::string text = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(numbers[i]);
    }
    return text + "]";
}

std::string sequenceNameList(const std::vector<std::string>& names) {
    std::string text = "[";
    // An empty list gives "[]". Names are quoted as they stand, without escaping.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

}  // namespace corvane
