/*
 * Converts names between camelCase and snake_case and applies either conversion to the keys of a
 * whole JSON tree. Both directions first set the outer underscores aside, convert the core and put
 * them back. The way back cannot tell "sourceId" from "sourceID", so fromSnakeCase tries the
 * caller's known names before its general rule. convertKeys does the walk for both JSON functions
 * and takes the conversion as a callable.
 */
#include "platform/json/SnakeCase.hpp"

namespace corvane {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// The underscores around a name are kept as they stand; only the core between them is converted.
struct Core {
    // Views into the name passed to splitCore, valid only as long as that text lives.
    std::string_view leading, core, trailing;
};

Core splitCore(std::string_view name) {
    const auto first = name.find_first_not_of('_');
    // Nothing but underscores (or empty text): all of it counts as leading, and the empty core
    // tells callers there is nothing to convert.
    if (first == std::string_view::npos) return {name, {}, {}};
    const auto last = name.find_last_not_of('_');
    return {name.substr(0, first), name.substr(first, last - first + 1), name.substr(last + 1)};
}

std::string lowered(std::string_view word) {
    std::string out(word);
    for (char& c : out) c = lower(c);
    return out;
}

}  // namespace

// Collects the words as views, then lowers and joins them. In "decodedGBPerSecond" the capital at
// 7 closes "decoded"; the next small letter is at 10, so "GB" is a word and "Per" starts at 9.
std::string toSnakeCase(std::string_view name) {
    const Core parts = splitCore(name);
    const std::string_view key = parts.core;
    if (key.empty()) return std::string(name);

    std::vector<std::string_view> words;
    std::size_t wordStart = 0;
    std::size_t search = 1;
    if (isUpper(key[0])) {
        // A name that starts with a capital run: the run is one word like any other run.
        std::size_t small = 0;
        while (small < key.size() && !isLower(key[small])) ++small;
        if (small >= key.size()) {
            search = key.size();
        } else {
            // "URLPath" has its first small letter at 4, so "URL" is cut off and "Path" starts at
            // 3. In "Path" it is at 1, and nothing is cut.
            if (small > 1) {
                words.push_back(key.substr(0, small - 1));
                wordStart = small - 1;
            }
            search = small + 1;
        }
    }
    while (search < key.size()) {
        std::size_t capital = search;
        while (capital < key.size() && !isUpper(key[capital])) ++capital;
        if (capital >= key.size()) break;
        words.push_back(key.substr(wordStart, capital - wordStart));
        std::size_t small = capital;
        while (small < key.size() && !isLower(key[small])) ++small;
        // No small letter follows, so the rest is one last word, as "ID" in "sourceID".
        if (small >= key.size()) {
            wordStart = capital;
            search = key.size();
            break;
        }
        if (small == capital + 1) {
            wordStart = capital;
        } else {
            // A run of capitals: all but its last form one word; the last starts the next one.
            words.push_back(key.substr(capital, small - 1 - capital));
            wordStart = small - 1;
        }
        search = small + 1;
    }
    // The loop pushes a word only when the next one begins, so the last is still open here.
    words.push_back(key.substr(wordStart));

    std::string out(parts.leading);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += '_';
        out += lowered(words[i]);
    }
    out += parts.trailing;
    return out;
}

std::string fromSnakeCase(std::string_view text, const std::vector<std::string>& knownNames) {
    for (const std::string& name : knownNames) {
        // The first match wins, so order matters if two known names share a snake_case form.
        if (toSnakeCase(name) == text) return name;
    }
    const Core parts = splitCore(text);
    // Returned before any lowering, so a name such as "sourceID" keeps its capitals.
    if (parts.core.find('_') == std::string_view::npos) return std::string(text);

    std::string out(parts.leading);
    bool firstPiece = true;
    std::size_t start = 0;
    while (start <= parts.core.size()) {
        auto end = parts.core.find('_', start);
        if (end == std::string_view::npos) end = parts.core.size();
        const std::string_view piece = parts.core.substr(start, end - start);
        // Doubled inner underscores give empty pieces; skipping them also keeps word[0] valid.
        if (!piece.empty()) {
            std::string word = lowered(piece);
            if (!firstPiece) word[0] = upper(word[0]);
            out += word;
            firstPiece = false;
        }
        start = end + 1;
    }
    out += parts.trailing;
    return out;
}

namespace {

template <typename Convert>
nlohmann::json convertKeys(const nlohmann::json& value, const Convert& convert) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        // Keys that convert to the same text collapse into one member, and the later in key order
        // wins: "aB" and "a_b" both become "a_b", which keeps the value of "a_b".
        for (const auto& [key, member] : value.items()) out[convert(key)] = convertKeys(member, convert);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(convertKeys(element, convert));
        return out;
    }
    return value;
}

}  // namespace

nlohmann::json withSnakeCaseKeys(const nlohmann::json& value) {
    return convertKeys(value, [](const std::string& key) { return toSnakeCase(key); });
}

nlohmann::json withCamelCaseKeys(const nlohmann::json& value, const std::vector<std::string>& knownNames) {
    return convertKeys(value, [&](const std::string& key) { return fromSnakeCase(key, knownNames); });
}

}  // namespace corvane
