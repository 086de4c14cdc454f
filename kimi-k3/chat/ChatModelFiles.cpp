/*
 * Reads a model folder's config.json and rewrites its strict-reading and tiny-K3 errors as
 * ChatModelFileError, with the file's path in front.
 */
#include "kimi-k3/chat/ChatModelFiles.hpp"

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

TinyK3Config readChatModelConfig(const std::string& directory) {
    requireUtf8ModelPath(directory);
    const std::string file = directory + "/config.json";
    try {
        return TinyK3Config::fromDirectory(directory);
    } catch (const StrictReadError& error) {
        std::string detail = error.what();
        // The file path takes the place of a leading "$: "; a message that starts with a deeper
        // path keeps it.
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
