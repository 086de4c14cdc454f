#include "tokenizers/split/WhiteSpaceSets.hpp"

namespace corvane {

std::optional<std::string> withWhiteSpaceEscapesAsSets(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 16);
    bool rewritten = false;
    int depth = 0;  // of bracket expressions
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char escaped = pattern[i + 1];
            if (escaped == 'Q') {  // quoted through \E (or the end): literal text
                const std::size_t quoteEnd = pattern.find("\\E", i + 2);
                const std::size_t next = quoteEnd == std::string_view::npos ? pattern.size() : quoteEnd + 2;
                out.append(pattern.substr(i, next - i));
                i = next;
                continue;
            }
            // \S is rewritten only where it repeats: a single \S (as in a look-ahead) matches
            // faster as ICU's own negated class than as a set of everything but white space.
            const bool repeated =
                i + 2 < pattern.size() && std::string_view("*+?{").find(pattern[i + 2]) != std::string_view::npos;
            if (depth == 0 && (escaped == 's' || (escaped == 'S' && repeated))) {
                out += '[';
                out.append(pattern.substr(i, 2));
                out += ']';
                rewritten = true;
            } else {
                out.append(pattern.substr(i, 2));
            }
            i += 2;
            continue;
        }
        // Comments and free spacing can hide brackets from this scan: such a pattern stays as it is.
        if (c == '(' && depth == 0 && pattern.substr(i + 1, 1) == "?") {
            const std::size_t flagsEnd = pattern.find_first_of(":)", i + 2);
            const std::string_view flags =
                pattern.substr(i + 2, flagsEnd == std::string_view::npos ? 0 : flagsEnd - i - 2);
            if (pattern.substr(i + 2, 1) == "#" || flags.find('x') != std::string_view::npos) return std::nullopt;
        }
        if (c == '[') {
            // A "]" right after "[" or "[^" may be a literal: left alone too.
            const std::size_t first = i + 1 < pattern.size() && pattern[i + 1] == '^' ? i + 2 : i + 1;
            if (first < pattern.size() && pattern[first] == ']') return std::nullopt;
            ++depth;
        } else if (c == ']' && depth > 0) {
            --depth;
        }
        out += c;
        ++i;
    }
    if (!rewritten || depth != 0) return std::nullopt;
    return out;
}

}  // namespace corvane
