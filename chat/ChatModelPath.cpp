/*
 * Refuses a path that is not well-formed UTF-8, with the path escaped so that the message itself
 * stays printable ASCII.
 */
#include "chat/ChatModelPath.hpp"

#include <cstdio>

#include "platform/text/Utf8Validity.hpp"

namespace corvane {

namespace {

// The path with every byte outside printable ASCII written as \xNN.
std::string escapedPath(const std::string& path) {
    std::string text;
    for (const char c : path) {
        // A plain char may be signed, and a byte such as 0xE9 would then be negative in the
        // comparison and the formatting.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            text += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        }
    }
    return text;
}

}  // namespace

void requireUtf8ModelPath(const std::string& path) {
    if (!isWellFormedUtf8(path)) {
        throw ChatModelFileError("the model path " + escapedPath(path) + " is not valid UTF-8");
    }
}

}  // namespace corvane
