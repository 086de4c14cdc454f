#include "kimi-k3/chat/ChatModelFiles.hpp"

#include <cstdio>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/text/Utf8Validity.hpp"

namespace corvane {

namespace {

// The path with every byte outside printable ASCII written as \xNN.
std::string escapedPath(const std::string& path) {
    std::string text;
    for (const char c : path) {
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

TinyK3Config readChatModelConfig(const std::string& directory) {
    requireUtf8ModelPath(directory);
    const std::string file = directory + "/config.json";
    try {
        return TinyK3Config::fromDirectory(directory);
    } catch (const StrictReadError& error) {
        std::string detail = error.what();
        if (detail.starts_with("$: ")) detail.erase(0, 3);
        throw ChatModelFileError(file + ": " + detail);
    } catch (const TinyK3Error& error) {
        if (const auto* configuration = std::get_if<TinyK3Error::Configuration>(&error.errorCase())) {
            throw ChatModelFileError(file + " cannot be used as a tiny-K3 configuration: " + configuration->detail);
        }
        throw ChatModelFileError(file + ": " + error.what());
    }
}

}  // namespace corvane
