/*
 * Parses inline markdown in one forward scan followed by a matching pass. The scan cuts the text
 * into pieces in source order and records possible emphasis delimiters and open brackets by piece
 * index. A bracket that closes as a link or image first settles the emphasis inside it, and the
 * end of the scan settles the rest. Matching never moves text: it shortens delimiter pieces and
 * hangs style events on them. A last walk over the pieces replays those events and joins equal
 * neighbours into runs, which can then be flattened to show their addresses.
 */
#include "answer-markdown/InlineMarkdown.hpp"

#include <array>
#include <cstdint>
#include <map>

#include "answer-markdown/MarkdownCharacters.hpp"

namespace corvane::markdown {

namespace {

enum class EventKind : std::uint8_t { emphasis, strong, strikethrough, linkStart, linkEnd };

struct StyleEvent {
    EventKind kind;
    // Read for the three emphasis kinds, where it picks the counting direction; links are told
    // apart by linkStart and linkEnd instead.
    bool open = true;
    std::string link;
};

// One piece of the inline text in source order: literal text (maybe a code span), or a delimiter
// run whose unused characters stay literal. Style changes sit before and after its text.
struct Piece {
    std::string text;
    bool code = false;
    std::vector<StyleEvent> before;  // closing events, innermost first
    std::vector<StyleEvent> after;   // opening events, outermost first
};

struct Delimiter {
    // An index and not a pointer, because pieces_ keeps growing during the scan and may
    // reallocate.
    std::size_t piece = 0;
    char character = '*';
    std::size_t count = 0;
    // The length as written. count shrinks as characters are used up, but the modulo-3 rule in
    // processEmphasis must go on seeing the full run.
    std::size_t originalCount = 0;
    bool canOpen = false;
    bool canClose = false;
    bool removed = false;
};

struct Bracket {
    std::size_t piece = 0;
    std::size_t delimiterBottom = 0;  // delimiters at or above this index lie inside the brackets
    bool image = false;               // "![": its description is shown as plain text
};

// Bytes of 0x80 and above fail every range whether char is signed or not, so a backslash never
// splits a multi-byte UTF-8 character.
bool isAsciiPunctuation(char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Built once, on first use. The views refer to string literals, so they stay valid for the whole
// program. Lookup is case-sensitive: "&AMP;" is not found and stays literal.
const std::map<std::string_view, std::string_view>& namedEntities() {
    static const std::map<std::string_view, std::string_view> table = {
        {"amp", "&"},        {"lt", "<"},          {"gt", ">"},          {"quot", "\""},       {"apos", "'"},
        {"nbsp", "\u00A0"},  {"copy", "\u00A9"},   {"reg", "\u00AE"},    {"trade", "\u2122"},  {"hellip", "\u2026"},
        {"mdash", "\u2014"}, {"ndash", "\u2013"},  {"laquo", "\u00AB"},  {"raquo", "\u00BB"},  {"deg", "\u00B0"},
        {"times", "\u00D7"}, {"divide", "\u00F7"}, {"plusmn", "\u00B1"}, {"middot", "\u00B7"}, {"para", "\u00B6"},
        {"sect", "\u00A7"},  {"euro", "\u20AC"},   {"pound", "\u00A3"},  {"yen", "\u00A5"},    {"cent", "\u00A2"},
        {"larr", "\u2190"},  {"rarr", "\u2192"},   {"uarr", "\u2191"},   {"darr", "\u2193"},   {"le", "\u2264"},
        {"ge", "\u2265"},    {"ne", "\u2260"},     {"asymp", "\u2248"},  {"infin", "\u221E"},  {"bull", "\u2022"},
        {"lsquo", "\u2018"}, {"rsquo", "\u2019"},  {"ldquo", "\u201C"},  {"rdquo", "\u201D"},  {"shy", "\u00AD"},
    };
    return table;
}

// An entity or numeric character reference at `at` ("&...;"): its text and length, or nothing.
std::optional<std::pair<std::string, std::size_t>> entityAt(std::string_view text, std::size_t at) {
    if (at + 2 >= text.size() || text[at] != '&') return std::nullopt;
    std::size_t i = at + 1;
    if (text[i] == '#') {
        ++i;
        bool hex = false;
        if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
            hex = true;
            ++i;
        }
        const std::size_t digitsStart = i;
        std::uint32_t value = 0;
        // The digit limit keeps value far inside 32 bits: at most 0xFFFFFF or 9999999. A further
        // digit then stands where the semicolon must be, so the reference is refused and its "&"
        // stays literal.
        const std::size_t maximum = hex ? 6 : 7;
        while (i < text.size() && i - digitsStart < maximum) {
            const char c = text[i];
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0) break;
            value = value * (hex ? 16U : 10U) + static_cast<std::uint32_t>(digit);
            ++i;
        }
        if (i == digitsStart || i >= text.size() || text[i] != ';') return std::nullopt;
        std::string out;
        appendUtf8(out, value == 0 ? 0xFFFD : static_cast<char32_t>(value));
        return std::pair{out, i + 1 - at};
    }
    const std::size_t nameStart = i;
    while (i < text.size() && i - nameStart < 32 &&
           ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z') ||
            (text[i] >= '0' && text[i] <= '9')))
        ++i;
    if (i == nameStart || i >= text.size() || text[i] != ';') return std::nullopt;
    const auto found = namedEntities().find(text.substr(nameStart, i - nameStart));
    if (found == namedEntities().end()) return std::nullopt;
    return std::pair{std::string(found->second), i + 1 - at};
}

// Backslash escapes and entities decoded (link addresses and titles).
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // A backslash before anything but ASCII punctuation is kept, so "a\b" is unchanged while
        // "a\)" becomes "a)".
        if (text[i] == '\\' && i + 1 < text.size() && isAsciiPunctuation(text[i + 1])) {
            out += text[i + 1];
            i += 2;
        } else if (const auto entity = text[i] == '&' ? entityAt(text, i) : std::nullopt) {
            out += entity->first;
            i += entity->second;
        } else {
            out += text[i++];
        }
    }
    return out;
}

class InlineParser {
public:
    // The backtick index must be complete before run() starts, since codeSpan looks ahead in it.
    // The parser keeps only a view, so the caller's text has to outlive it.
    explicit InlineParser(std::string_view text) : text_(text) { indexBacktickRuns(); }

    // Each handler gets the offset of its character and returns the offset to go on from, which is
    // always larger, so the loop ends. Pieces and delimiters accumulate in the members, so one
    // parser serves one call.
    std::vector<InlineRun> run() {
        std::size_t i = 0;
        while (i < text_.size()) {
            const char c = text_[i];
            if (c == '\\')
                i = backslash(i);
            else if (c == '&')
                i = entity(i);
            else if (c == '`')
                i = codeSpan(i);
            else if (c == '*' || c == '_' || c == '~')
                i = delimiterRun(i);
            else if (c == '[')
                i = openBracket(i, false);
            else if (c == '!' && i + 1 < text_.size() && text_[i + 1] == '[')
                i = openBracket(i, true);
            else if (c == ']')
                i = closeBracket(i);
            else if (c == '<')
                i = autolink(i);
            else
                i = plain(i);
        }
        // Has to follow the scan, as a closer may be the last character, and precede runs(), which
        // only replays the events that matching leaves behind. Brackets still open here need no
        // work: their pieces already hold "[" or "![" as literal text.
        processEmphasis(0);
        return runs();
    }

private:
    std::string_view text_;
    std::vector<Piece> pieces_;
    std::vector<Delimiter> delimiters_;
    std::vector<Bracket> brackets_;
    // Openers of brackets below this index are inactive (a link was made after them).
    std::size_t activeBracketsFrom_ = 0;
    // Backtick runs by length: their start offsets in order, and how far each list was consumed.
    std::map<std::size_t, std::vector<std::size_t>> backtickRuns_;
    std::map<std::size_t, std::size_t> backtickCursor_;

    void literal(std::string_view piece) {
        // Text may join the last piece only if it would get the same treatment. A code piece would
        // style it as code, and a piece with opening events would place it before them. A
        // delimiter or open bracket piece is later cut or cleared, which would take the added text
        // with it. Closing events do no harm, since they apply before the piece's text.
        if (pieces_.empty() || pieces_.back().code || !pieces_.back().after.empty() || isDelimiterPiece()) {
            pieces_.push_back({});
        }
        pieces_.back().text += piece;
    }
    bool isDelimiterPiece() const {
        if (!delimiters_.empty() && delimiters_.back().piece + 1 == pieces_.size()) return true;
        if (!brackets_.empty() && brackets_.back().piece + 1 == pieces_.size()) return true;
        return false;
    }
    std::size_t newPiece(std::string text) {
        pieces_.push_back({std::move(text), false, {}, {}});
        return pieces_.size() - 1;
    }

    std::size_t plain(std::size_t i) {
        // Starts one past i without looking at text_[i], so a "!" with no bracket after it is
        // taken as text and the scan still advances.
        std::size_t end = i + 1;
        while (end < text_.size()) {
            const char c = text_[end];
            if (c == '\\' || c == '&' || c == '`' || c == '*' || c == '_' || c == '~' || c == '[' || c == ']' ||
                c == '<' || c == '!')
                break;
            ++end;
        }
        literal(text_.substr(i, end - i));
        return end;
    }

    std::size_t backslash(std::size_t i) {
        if (i + 1 < text_.size() && isAsciiPunctuation(text_[i + 1])) {
            literal(text_.substr(i + 1, 1));
            return i + 2;
        }
        // A backslash at a line end disappears and the newline stays.
        if (i + 1 < text_.size() && text_[i + 1] == '\n') {
            literal("\n");
            return i + 2;
        }
        literal("\\");
        return i + 1;
    }

    std::size_t entity(std::size_t i) {
        if (const auto found = entityAt(text_, i)) {
            literal(found->first);
            return i + found->second;
        }
        literal("&");
        return i + 1;
    }

    // Records maximal runs over the raw text, ignoring escapes, because a backslash inside a code
    // span is plain content and does not stop the backtick after it from closing the span.
    void indexBacktickRuns() {
        for (std::size_t i = 0; i < text_.size();) {
            if (text_[i] != '`') {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < text_.size() && text_[end] == '`') ++end;
            backtickRuns_[end - i].push_back(i);
            i = end;
        }
    }

    std::size_t codeSpan(std::size_t i) {
        std::size_t end = i;
        while (end < text_.size() && text_[end] == '`') ++end;
        const std::size_t length = end - i;
        // The next run of the same length after this one closes the span.
        auto& starts = backtickRuns_[length];
        // The scan only moves forward, so starts at or before i can never close a later span and
        // the cursor need not go back. Each list is therefore walked once in total, even with many
        // unclosed runs.
        auto& cursor = backtickCursor_[length];
        while (cursor < starts.size() && starts[cursor] <= i) ++cursor;
        if (cursor >= starts.size()) {
            // With no closer, the whole run becomes text in one step; restarting inside it would
            // wrongly try a shorter run as an opener.
            literal(text_.substr(i, length));
            return end;
        }
        const std::size_t closer = starts[cursor];
        std::string content(text_.substr(end, closer - end));
        for (auto& c : content)
            if (c == '\n') c = ' ';
        // One space is taken from each end so that content can begin or end with a backtick: "``
        // `a` ``" gives "`a`". Content made only of spaces is left whole.
        if (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
            content.find_first_not_of(' ') != std::string::npos)
            content = content.substr(1, content.size() - 2);
        const auto index = newPiece(std::move(content));
        pieces_[index].code = true;
        return closer + length;
    }

    std::size_t delimiterRun(std::size_t i) {
        const char c = text_[i];
        std::size_t end = i;
        while (end < text_.size() && text_[end] == c) ++end;
        const std::size_t count = end - i;
        // The text's edges count as whitespace, so a run at the very start can open and one at the
        // very end can close.
        const char32_t before = i == 0 ? U'\n' : codePointBefore(text_, i).value;
        const char32_t after = end >= text_.size() ? U'\n' : codePointAt(text_, end).value;
        const bool afterSpace = isUnicodeWhitespace(after), beforeSpace = isUnicodeWhitespace(before);
        const bool afterPunct = isPunctuationOrSymbol(after), beforePunct = isPunctuationOrSymbol(before);
        const bool leftFlanking = !afterSpace && (!afterPunct || beforeSpace || beforePunct);
        const bool rightFlanking = !beforeSpace && (!beforePunct || afterSpace || afterPunct);
        bool canOpen = leftFlanking, canClose = rightFlanking;
        // Underscores inside a word do nothing: in "snake_case" the run flanks both sides with no
        // punctuation near, so it can neither open nor close. An asterisk in the same place could
        // do both.
        if (c == '_') {
            canOpen = leftFlanking && (!rightFlanking || beforePunct);
            canClose = rightFlanking && (!leftFlanking || afterPunct);
        }
        if (c == '~' && count > 2) canOpen = canClose = false;
        const auto piece = newPiece(std::string(text_.substr(i, count)));
        // A run that can do neither is not registered, so it is ordinary text and later literals
        // may join its piece.
        if (canOpen || canClose) {
            delimiters_.push_back({piece, c, count, count, canOpen, canClose, false});
            // Kept the same length as delimiters_. The value is read only once the delimiter is
            // removed, and remove() sets it first.
            skip_.push_back(delimiters_.size() - 1);
        }
        return end;
    }

    std::size_t openBracket(std::size_t i, bool image) {
        const auto piece = newPiece(image ? "![" : "[");
        // The current delimiter count marks the border: whatever is pushed after this lies inside
        // the brackets.
        brackets_.push_back({piece, delimiters_.size(), image});
        return i + (image ? 2 : 1);
    }

    std::size_t closeBracket(std::size_t i) {
        if (brackets_.empty()) {
            literal("]");
            return i + 1;
        }
        // After the pop, brackets_.size() is this opener's own index, which is what the activity
        // test compares. In "[a [b](x) c](y)" the inner link has index 1 and sets the limit to 1,
        // so the outer opener, index 0, is inactive and its "]" stays text. An image opener is
        // exempt from the limit.
        const Bracket opener = brackets_.back();
        brackets_.pop_back();
        const bool active = opener.image || brackets_.size() >= activeBracketsFrom_;
        // Openers pushed from here on take indices that no earlier link deactivated.
        activeBracketsFrom_ = std::min(activeBracketsFrom_, brackets_.size());
        if (!active) {
            literal("]");
            return i + 1;
        }
        const auto destination = inlineDestination(i + 1);
        if (!destination) {
            literal("]");
            return i + 1;
        }
        // Emphasis inside the brackets is matched now and its delimiters dropped, so none can pair
        // with one outside and cross the link's border. This waits until the destination is known
        // to be valid; otherwise the delimiters must stay available to the surrounding text.
        processEmphasis(opener.delimiterBottom);
        pieces_[opener.piece].text.clear();
        if (opener.image) {
            // An image's description stays as plain text; its address is not shown.
            newPiece("");
            return destination->second;
        }
        pieces_[opener.piece].after.insert(pieces_[opener.piece].after.begin(),
                                           StyleEvent{EventKind::linkStart, true, destination->first});
        // An empty piece to carry the end event. Text that follows may join it, because the event
        // applies before that text.
        const auto closer = newPiece("");
        pieces_[closer].before.push_back({EventKind::linkEnd, false, {}});
        // No link inside a link: every earlier opener is inactive now.
        activeBracketsFrom_ = brackets_.size();
        return destination->second;
    }

    // "(destination "title")" right after a closing bracket: the address and the offset after it.
    std::optional<std::pair<std::string, std::size_t>> inlineDestination(std::size_t i) const {
        if (i >= text_.size() || text_[i] != '(') return std::nullopt;
        ++i;
        // Skips spaces with at most one newline; a second one yields npos, which refuses the whole
        // destination.
        auto skipSpace = [&](std::size_t at) {
            int newlines = 0;
            while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n')) {
                if (text_[at] == '\n' && ++newlines > 1) return std::string_view::npos;
                ++at;
            }
            return at;
        };
        i = skipSpace(i);
        if (i == std::string_view::npos || i >= text_.size()) return std::nullopt;
        std::string destination;
        if (text_[i] == '<') {
            std::size_t end = i + 1;
            while (end < text_.size() && text_[end] != '>' && text_[end] != '<' && text_[end] != '\n') {
                // Steps over an escaped character so that "\>" does not end the address; the
                // backslash is taken out later by unescaped().
                if (text_[end] == '\\' && end + 1 < text_.size() && isAsciiPunctuation(text_[end + 1])) ++end;
                ++end;
            }
            if (end >= text_.size() || text_[end] != '>') return std::nullopt;
            destination = unescaped(text_.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            std::size_t end = i;
            // Balanced parentheses belong to the address: "(a(b)c)" gives "a(b)c", since the last
            // ")" is met at depth 0 and left for the final check. Nesting beyond 32 or an unclosed
            // "(" refuses the link. An address may be empty, as in "()".
            int depth = 0;
            while (end < text_.size()) {
                const char c = text_[end];
                if (c == '\\' && end + 1 < text_.size() && isAsciiPunctuation(text_[end + 1])) {
                    end += 2;
                    continue;
                }
                if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) break;
                if (c == '(') {
                    if (++depth > 32) return std::nullopt;
                } else if (c == ')') {
                    if (depth == 0) break;
                    --depth;
                }
                ++end;
            }
            if (depth != 0) return std::nullopt;
            destination = unescaped(text_.substr(i, end - i));
            i = end;
        }
        const std::size_t beforeTitle = i;
        i = skipSpace(i);
        if (i == std::string_view::npos || i >= text_.size()) return std::nullopt;
        // A title needs white space before it; without it, as in "<x>"t"", the quote is not the
        // expected ")" and the link is refused. The title is checked for a proper end and then
        // dropped, as only the address is returned.
        if (i > beforeTitle && (text_[i] == '"' || text_[i] == '\'' || text_[i] == '(')) {
            const char close = text_[i] == '(' ? ')' : text_[i];
            std::size_t end = i + 1;
            while (end < text_.size() && text_[end] != close) {
                if (text_[end] == '\\' && end + 1 < text_.size())
                    ++end;
                else if (close == ')' && text_[end] == '(')
                    return std::nullopt;
                ++end;
            }
            if (end >= text_.size()) return std::nullopt;
            i = skipSpace(end + 1);
            if (i == std::string_view::npos || i >= text_.size()) return std::nullopt;
        }
        if (text_[i] != ')') return std::nullopt;
        return std::pair{destination, i + 1};
    }

    std::size_t autolink(std::size_t i) {
        // <scheme:address> or <user@host>
        std::size_t end = i + 1;
        // Stopping at the next "<" as well as at ">" or a space means that a row of "<" characters
        // is not rescanned from each one.
        while (end < text_.size() && text_[end] != '>' && text_[end] != '<' &&
               static_cast<unsigned char>(text_[end]) > 0x20)
            ++end;
        if (end < text_.size() && text_[end] == '>') {
            const auto inside = text_.substr(i + 1, end - i - 1);
            std::optional<std::string> address;
            if (isUriAutolink(inside))
                address = std::string(inside);
            else if (isEmailAutolink(inside))
                address = "mailto:" + std::string(inside);
            if (address) {
                // The start event sits in "after" of its own empty piece, which forces literal()
                // to open a new piece for the address. The address goes in as written, with no
                // escapes, entities or emphasis read in it.
                const auto start = newPiece("");
                pieces_[start].after.push_back({EventKind::linkStart, true, *address});
                literal(inside);
                const auto close = newPiece("");
                pieces_[close].before.push_back({EventKind::linkEnd, false, {}});
                return end + 1;
            }
        }
        literal("<");
        return i + 1;
    }

    static bool isUriAutolink(std::string_view inside) {
        const auto colon = inside.find(':');
        // The colon's offset is the scheme's length, so 2 to 32 characters are accepted: "ab:c" is
        // a link and "a:b" is not.
        if (colon == std::string_view::npos || colon < 2 || colon > 32) return false;
        auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (!alpha(inside[0])) return false;
        for (std::size_t k = 1; k < colon; ++k) {
            const char c = inside[k];
            if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '.' && c != '-') return false;
        }
        return true;
    }

    static bool isEmailAutolink(std::string_view inside) {
        const auto at = inside.find('@');
        if (at == std::string_view::npos || at == 0 || at + 1 >= inside.size()) return false;
        auto local = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
        };
        for (std::size_t k = 0; k < at; ++k)
            if (!local(inside[k])) return false;
        const auto host = inside.substr(at + 1);
        std::size_t label = 0;
        // Runs one step past the end so that the last label gets the same checks as those ended by
        // a dot. An empty label is tested first, so host[k - 1] is read only when a character
        // precedes k.
        for (std::size_t k = 0; k <= host.size(); ++k) {
            if (k == host.size() || host[k] == '.') {
                if (label == 0 || label > 63 || host[k - 1] == '-') return false;
                label = 0;
                continue;
            }
            const char c = host[k];
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok || (label == 0 && c == '-')) return false;
            ++label;
        }
        return true;
    }

    // CommonMark's emphasis matching over the delimiters from `bottom` up; they are removed after.
    void processEmphasis(std::size_t bottom) {
        // Lowest opener index still worth searching, per (character, closer can open, length mod 3).
        std::array<std::size_t, 3 * 2 * 3> openersBottom{};
        openersBottom.fill(bottom);
        auto slot = [](const Delimiter& closer) {
            const std::size_t kind = closer.character == '*' ? 0 : closer.character == '_' ? 1 : 2;
            // The three parts give slots 0 to 17. An underscore closer of length 2 that can also
            // open gets 6 + 3 + 2 = 11.
            return kind * 6 + (closer.canOpen ? 3 : 0) + closer.originalCount % 3;
        };
        for (std::size_t c = bottom; c < delimiters_.size(); ++c) {
            // References into delimiters_ and pieces_ are fine in this loop because neither
            // changes size until it is over.
            Delimiter& closer = delimiters_[c];
            if (closer.removed || !closer.canClose) continue;
            const std::size_t floor = openersBottom[slot(closer)];
            bool matched = false;
            std::size_t o = c;
            while (o > floor) {
                o = liveAtOrBelow(o - 1);
                if (o == npos || o < floor) break;
                Delimiter& opener = delimiters_[o];
                if (!opener.canOpen || opener.character != closer.character) continue;
                // Tildes match only a run of equal length and are used whole, so "~a~~" has no
                // strikethrough.
                if (closer.character == '~') {
                    if (opener.count != closer.count) continue;
                } else if ((opener.canClose || closer.canOpen) &&
                           (opener.originalCount + closer.originalCount) % 3 == 0 &&
                           !(opener.originalCount % 3 == 0 && closer.originalCount % 3 == 0)) {
                    continue;
                }
                // In "*a**b*" the middle run could both open and close, and its length plus either
                // neighbour's is 3, so the rule above skips it twice. The last asterisk then
                // reaches the first, and the "**" stays as text inside the emphasis.
                matched = true;
                const std::size_t used =
                    closer.character == '~' ? closer.count : (opener.count >= 2 && closer.count >= 2 ? 2 : 1);
                const EventKind kind = closer.character == '~' ? EventKind::strikethrough
                                       : used == 2             ? EventKind::strong
                                                               : EventKind::emphasis;
                opener.count -= used;
                closer.count -= used;
                auto& openPiece = pieces_[opener.piece];
                auto& closePiece = pieces_[closer.piece];
                // A delimiter piece holds nothing but its own run, as literal() keeps other text
                // out, so resizing to count removes exactly the characters used. What is left
                // shows as text.
                openPiece.text.resize(opener.count);
                closePiece.text.resize(closer.count);
                // Pairs are found from the inside out. For "***a***" the strong pair comes first
                // and the emphasis pair second, so inserting at the front puts emphasis before
                // strong on the opener, while appending closes strong before emphasis on the
                // closer.
                openPiece.after.insert(openPiece.after.begin(), StyleEvent{kind, true, {}});
                closePiece.before.push_back({kind, false, {}});
                // Delimiters left between a matched pair are retired, since a later match with one
                // of them would overlap this pair. Their characters stay as text.
                for (std::size_t between = liveAtOrBelow(c - 1); between != npos && between > o;
                     between = liveAtOrBelow(between - 1))
                    remove(between);
                if (opener.count == 0) remove(o);
                if (closer.count == 0) {
                    remove(c);
                } else {
                    --c;  // the closer's rest is tried again
                }
                break;
            }
            if (!matched) {
                // A later closer of the same slot would fail on the same openers, so its search
                // stops here. Index c itself stays in range, because this run may still serve as
                // an opener.
                openersBottom[slot(closer)] = c;
                if (!closer.canOpen) remove(c);
            }
        }
        // Drops just the delimiters from bottom up; those before an enclosing bracket wait for a
        // later call. Both vectors must shrink together.
        delimiters_.resize(bottom);
        skip_.resize(bottom);
    }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // For a removed delimiter, an index at or below which the next live one lies (path-compressed),
    // so that searches step over removed runs in amortised constant time.
    std::vector<std::size_t> skip_;

    void remove(std::size_t k) {
        delimiters_[k].removed = true;
        skip_[k] = k == 0 ? npos : k - 1;
    }
    // Two passes: the first finds the live index, or npos if none is left, and the second points
    // each removed entry on the way straight at it. With 3 and 2 removed and 1 live, a call for 3
    // returns 1 and sets skip_[3] and skip_[2] to 1.
    std::size_t liveAtOrBelow(std::size_t k) {
        std::size_t found = k;
        while (found != npos && delimiters_[found].removed) found = skip_[found];
        while (k != npos && delimiters_[k].removed) {
            const std::size_t next = skip_[k];
            skip_[k] = found;
            k = next;
        }
        return found;
    }

    std::vector<InlineRun> runs() const {
        std::vector<InlineRun> out;
        // Counters and not flags, because the same style can nest: in "*a *b* c*" the inner close
        // must leave " c" emphasised.
        int emphasis = 0, strong = 0, strike = 0;
        // Autolinks may stand inside a link's text: the innermost address applies.
        std::vector<std::string> links;
        auto apply = [&](const StyleEvent& event) {
            const int step = event.open ? 1 : -1;
            switch (event.kind) {
                case EventKind::emphasis:
                    emphasis += step;
                    break;
                case EventKind::strong:
                    strong += step;
                    break;
                case EventKind::strikethrough:
                    strike += step;
                    break;
                case EventKind::linkStart:
                    links.push_back(event.link);
                    break;
                case EventKind::linkEnd:
                    if (!links.empty()) links.pop_back();
                    break;
            }
        };
        for (const auto& piece : pieces_) {
            // Closing events, then text, then opening events: characters left over in a delimiter
            // piece thus fall outside both the span it ends and the span it starts. Events apply
            // even when the text is empty, as link pieces are.
            for (const auto& event : piece.before) apply(event);
            if (!piece.text.empty()) {
                InlineRun run{piece.text, InlineStyle{emphasis > 0, strong > 0, piece.code, strike > 0},
                              links.empty() ? std::nullopt : std::optional<std::string>(links.back())};
                // Joining equal neighbours hides how the scan cut the text, so "a&amp;b" comes out
                // as one run.
                if (!out.empty() && out.back().style == run.style && out.back().link == run.link) {
                    out.back().text += run.text;
                } else {
                    out.push_back(std::move(run));
                }
            }
            for (const auto& event : piece.after) apply(event);
        }
        return out;
    }
};

}  // namespace

std::vector<InlineRun> parseInline(std::string_view text) { return InlineParser(text).run(); }

std::vector<InlineRun> flattenedLinks(std::vector<InlineRun> runs) {
    std::vector<InlineRun> out;
    out.reserve(runs.size());
    for (auto& run : runs) {
        if (run.link) {
            // An address autolink already shows its target and gains nothing, while an email one
            // lacks the "mailto:" prefix in its text and gets the full address added. An empty
            // address is found in any text, so "[a]()" becomes just "a".
            if (run.text.find(*run.link) == std::string::npos) run.text += " (" + *run.link + ")";
            run.link.reset();
        }
        // Runs that differed only in their link can become equal once it is dropped, so they are
        // joined again here.
        if (!out.empty() && out.back().style == run.style && !out.back().link) {
            out.back().text += run.text;
        } else {
            out.push_back(std::move(run));
        }
    }
    return out;
}

std::string plainText(const std::vector<InlineRun>& runs) {
    std::string out;
    for (const auto& run : runs) out += run.text;
    return out;
}

}  // namespace corvane::markdown
