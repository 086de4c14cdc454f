// Reading what the chat needs of a model folder with messages that name the file: its path must be
// UTF-8 (the run records and the chat's JSON are UTF-8 text), and its "config.json" must be JSON that
// is a K3 configuration; each refusal says which file and why.
#pragma once

#include <stdexcept>
#include <string>

#include "model-config/k3/TinyK3Config.hpp"

namespace corvane {

class ChatModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ChatModelFileError "the model path <path, bad bytes shown as \xNN> is not valid UTF-8" when
// `path` is not.
void requireUtf8ModelPath(const std::string& path);

// The K3 configuration of "<directory>/config.json". Throws ChatModelFileError
// "<file>: not valid JSON (...)", "<file> cannot be used as a tiny-K3 configuration: ..." or
// "<file>: <the reading error>".
TinyK3Config readChatModelConfig(const std::string& directory);

}  // namespace corvane
