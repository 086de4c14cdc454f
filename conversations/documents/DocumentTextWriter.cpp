/*
 * Builds indented JSON text straight into one growing buffer. Each value call first goes through
 * beforeValue, which uses afterKey_ and the hasElements_ stack to decide whether a comma, a line
 * break or nothing comes first; inside objects, key() has already written these. Bytes are placed
 * at length_ after room() has made space for them. The caller keeps the order: a key only inside
 * an open object and followed by one value, and each begin matched by its own end.
 */
#include "conversations/documents/DocumentTextWriter.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "platform/text/Utf8Validity.hpp"

namespace corvane {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Per byte of a string: 0 copies as is, 1 needs an escape, 2 is non-ASCII (copied as is, but the
// whole string's UTF-8 is then checked).
constexpr std::array<std::uint8_t, 256> stringByteKinds = [] {
    // Bytes left at 0 are the printable ASCII ones other than the three marked below, and also
    // 0x7F.
    std::array<std::uint8_t, 256> kinds{};
    for (std::size_t byte = 0; byte < 0x20; ++byte) kinds[byte] = 1;
    kinds['"'] = kinds['\\'] = kinds['/'] = 1;
    for (std::size_t byte = 0x80; byte < 0x100; ++byte) kinds[byte] = 2;
    return kinds;
}();

// A newline and up to this many indentation spaces, copied in one piece.
constexpr std::size_t indentSpan = 64;
// Long enough for 32 levels of two spaces, the limit that newline() and key() test before copying
// from it.
constexpr std::array<char, indentSpan + 1> newlineAndSpaces = [] {
    std::array<char, indentSpan + 1> text{};
    text[0] = '\n';
    for (std::size_t i = 1; i < text.size(); ++i) text[i] = ' ';
    return text;
}();

// Whether none of these eight bytes needs care: no control byte, '"', '\\', '/' or non-ASCII byte.
bool eightBytesArePlain(const unsigned char* bytes) {
    // Tests eight bytes at once; only whether some byte is flagged matters, not which one, so byte
    // order plays no part. XOR with a repeated character turns a matching byte into zero: '/'
    // gives 0x00, minus 1 is 0xFF, and its high bit survives the masks. For control bytes, 0x1F -
    // 0x20 wraps to 0xFF and is flagged, while 0x20 gives 0x00 and is not.
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    std::uint64_t x;
    // Copied rather than read through a cast pointer, since the position in the string may be
    // unaligned.
    std::memcpy(&x, bytes, sizeof x);
    const auto hasZeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t lessThanSpace = (x - ones * 0x20) & ~x & highs;
    return ((x & highs) | lessThanSpace | hasZeroByte(x ^ (ones * '"')) | hasZeroByte(x ^ (ones * '\\')) |
            hasZeroByte(x ^ (ones * '/'))) == 0;
}

}  // namespace

void DocumentTextWriter::grow(std::size_t count) {
    // Compared by subtraction because length_ + count could wrap around.
    if (count > out_.max_size() - length_) throw std::length_error("document text too long");
    const std::size_t needed = length_ + count;
    // Doubling keeps the number of reallocations low over many small appends: with 300 bytes
    // allocated, 290 used and 20 wanted, the buffer grows to 600, not 310. Past half the maximum
    // size it grows only to what is needed.
    const std::size_t doubled = out_.size() <= out_.max_size() / 2 ? out_.size() * 2 : needed;
    out_.resize(std::max({needed, doubled, std::size_t{256}}));
}

void DocumentTextWriter::newline(std::size_t depth) {
    // At 33 levels the indentation takes 66 spaces, more than the prepared text holds, so it is
    // added level by level.
    if (depth > indentSpan / 2) {
        append("\n", 1);
        for (std::size_t i = 0; i < depth; ++i) append("  ", 2);
        return;
    }
    append(newlineAndSpaces.data(), 1 + depth * 2);
}

void DocumentTextWriter::beforeValue() {
    // After a key the separator and indentation are already out, so the value follows on the same
    // line.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // The outermost value has no container and gets neither comma nor line break.
    if (hasElements_.empty()) return;
    if (hasElements_.back()) append(",", 1);
    hasElements_.back() = true;
    newline(hasElements_.size());
}

void DocumentTextWriter::key(std::string_view name) {
    // Read before the flag is set, or the first member would get a comma too. An object must be
    // open here, since back() needs an entry.
    const bool comma = hasElements_.back();
    hasElements_.back() = true;
    const std::size_t depth = hasElements_.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    constexpr std::size_t shortKey = 32;
    if (depth <= indentSpan / 2 && name.size() <= shortKey &&
        std::all_of(bytes, bytes + name.size(), [](unsigned char byte) { return stringByteKinds[byte] == 0; })) {
        // The usual key: separator, indentation, quoted name and ": " in one piece.
        char* out = room(1 + 1 + indentSpan + 1 + shortKey + 3);
        // The room requested is the worst case, 102 bytes: comma, newline, 64 spaces, quote, 32
        // name bytes and the closing three. One request covers them all, so the buffer cannot move
        // while `out` points into it.
        char* const start = out;
        if (comma) *out++ = ',';
        std::memcpy(out, newlineAndSpaces.data(), 1 + depth * 2);
        out += 1 + depth * 2;
        *out++ = '"';
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!name.empty()) std::memcpy(out, name.data(), name.size());
        out += name.size();
        std::memcpy(out, "\": ", 3);
        length_ += static_cast<std::size_t>(out + 3 - start);
        afterKey_ = true;
        return;
    }
    // Deep, long or unusual names take the same layout piece by piece, with appendString doing the
    // escaping.
    if (comma) append(",", 1);
    newline(depth);
    appendString(name);
    append(": ", 2);
    afterKey_ = true;
}

void DocumentTextWriter::beginObject() {
    // Has to run before the push, because it looks at the enclosing container's state.
    beforeValue();
    append("{", 1);
    hasElements_.push_back(false);
}

void DocumentTextWriter::endObject() {
    const bool any = hasElements_.back();
    // Popped before the line break so that the closing brace lines up with the enclosing level. An
    // object without members stays "{}".
    hasElements_.pop_back();
    if (any) newline(hasElements_.size());
    append("}", 1);
}

void DocumentTextWriter::beginArray() {
    beforeValue();
    append("[", 1);
    hasElements_.push_back(false);
}

void DocumentTextWriter::endArray() {
    const bool any = hasElements_.back();
    hasElements_.pop_back();
    if (any) newline(hasElements_.size());
    append("]", 1);
}

void DocumentTextWriter::string(std::string_view text) {
    beforeValue();
    appendString(text);
}

void DocumentTextWriter::appendString(std::string_view text) {
    // Remembers where the string starts, so that the whole of it can be taken back if its UTF-8
    // proves invalid.
    const std::size_t mark = length_;
    bool nonASCII = false;
    append("\"", 1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // Bytes from runStart up to i are read but not yet copied; they go out in one piece when an
    // escape interrupts or the text ends. For a/b, the slash at 1 flushes "a", writes "\/" and
    // sets runStart to 2, and the end flushes "b".
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Whole words of plain bytes at a time; a word with anything else goes byte by byte.
        while (size - i >= 8 && eightBytesArePlain(bytes + i)) i += 8;
        if (i == size) break;
        const std::uint8_t kind = stringByteKinds[bytes[i]];
        if (kind == 0) continue;
        if (kind == 2) {
            nonASCII = true;
            continue;
        }
        // The run is empty when two escaped bytes are adjacent or the text starts with one.
        if (i > runStart) append(text.data() + runStart, i - runStart);
        runStart = i + 1;
        const unsigned char byte = bytes[i];
        switch (byte) {
            case '"':
                append("\\\"", 2);
                break;
            case '\\':
                append("\\\\", 2);
                break;
            case '/':
                append("\\/", 2);
                break;
            case '\b':
                append("\\b", 2);
                break;
            case '\f':
                append("\\f", 2);
                break;
            case '\n':
                append("\\n", 2);
                break;
            case '\r':
                append("\\r", 2);
                break;
            case '\t':
                append("\\t", 2);
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hexDigits[byte >> 4], hexDigits[byte & 0xF]};
                append(escape, sizeof escape);
            }
        }
    }
    if (size > runStart) append(text.data() + runStart, size - runStart);
    append("\"", 1);
    if (nonASCII && !isWellFormedUtf8(text)) {
        // The library's replacement of invalid bytes instead, then "/" escaped like everywhere else.
        length_ = mark;
        for (const char c :
             nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
            if (c == '/') append("\\", 1);
            append(&c, 1);
        }
    }
}

void DocumentTextWriter::unsignedInteger(std::uint64_t value) {
    beforeValue();
    // The longest 64-bit values, signed or unsigned, take 20 characters, so 24 bytes are enough
    // and the conversion cannot run out of room.
    char* const start = room(24);
    length_ += static_cast<std::size_t>(std::to_chars(start, start + 24, value).ptr - start);
}

void DocumentTextWriter::integer(std::int64_t value) {
    beforeValue();
    char* const start = room(24);
    length_ += static_cast<std::size_t>(std::to_chars(start, start + 24, value).ptr - start);
}

void DocumentTextWriter::number(double value) {
    beforeValue();
    // The library's own shortest form ("1.0", "0.25", "1e+20"), the routine its dump calls, so the
    // bytes match the dump's.
    char buffer[64];
    const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    append(buffer, static_cast<std::size_t>(end - buffer));
}

void DocumentTextWriter::boolean(bool value) {
    beforeValue();
    append(value ? std::string_view("true") : std::string_view("false"));
}

// Walks a ready-made tree by calling the same public methods as any other caller, so commas,
// indentation and escapes come out alike. It recurses once per nesting level.
void DocumentTextWriter::value(const nlohmann::json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::object:
            beginObject();
            for (auto it = json.begin(); it != json.end(); ++it) {
                key(it.key());
                value(it.value());
            }
            endObject();
            return;
        case nlohmann::json::value_t::array:
            beginArray();
            for (const auto& element : json) value(element);
            endArray();
            return;
        case nlohmann::json::value_t::string:
            string(json.get_ref<const std::string&>());
            return;
        // Kept apart from the signed case because values above 9223372036854775807 do not fit an
        // int64.
        case nlohmann::json::value_t::number_unsigned:
            unsignedInteger(json.get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_integer:
            integer(json.get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            number(json.get<double>());
            return;
        case nlohmann::json::value_t::boolean:
            boolean(json.get<bool>());
            return;
        default:
            beforeValue();
            append("null", 4);
            return;
    }
}

}  // namespace corvane
