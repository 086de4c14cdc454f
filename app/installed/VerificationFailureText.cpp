/*
 * Makes any folder path printable and uses that to explain a failed verification. escapedPathText
 * walks the bytes, asks sequenceLength how many belong together and copies or escapes them;
 * verificationFailureText needs it only for a path that is not UTF-8.
 */
#include "app/installed/VerificationFailureText.hpp"

#include "platform/text/Utf8Validity.hpp"

namespace corvane {

namespace {

// The length of the UTF-8 sequence a lead byte opens; 0 for a byte that opens none.
std::size_t sequenceLength(unsigned char lead) {
    // The shifts compare the leading bits: 0xC3 >> 5 is 0x6, so two bytes, while the continuation
    // byte 0x80 matches no case and gives 0.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 0;
}

}  // namespace

std::string escapedPathText(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    std::size_t i = 0;
    while (i < path.size()) {
        const auto byte = static_cast<unsigned char>(path[i]);
        const std::size_t length = sequenceLength(byte);
        const bool control = length == 1 && (byte < 0x20 || byte == 0x7F);
        // Doubling the backslash keeps a real one in the name distinct from the start of an
        // escape.
        if (byte == '\\') {
            out += "\\\\";
            // The lead byte only promises a length, so the remaining size and the whole sequence
            // are checked too: a path ending in a lone 0xE2 promises 3 bytes, has 1, and is
            // escaped.
            ++i;
        } else if (length != 0 && !control && i + length <= path.size() && isWellFormedUtf8(path.substr(i, length))) {
            out.append(path.substr(i, length));
            i += length;
        } else {
            // Just one byte is consumed, so the next is judged afresh: 0xC3 followed by 'A'
            // becomes "\xC3A".
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
            ++i;
        }
    }
    return out;
}

std::string verificationFailureText(std::string_view rootPath, const std::string& errorText) {
    if (isWellFormedUtf8(rootPath)) return errorText;
    return "The folder " + escapedPathText(rootPath) +
           " has a name that is not valid UTF-8, so its verification cannot be recorded. Rename or move it to a "
           "UTF-8 name and verify again. (" +
           errorText + ")";
}

}  // namespace corvane
