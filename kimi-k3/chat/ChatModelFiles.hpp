// Reading the K3 configuration the chat needs of a model folder with messages that name the file:
// its path must be UTF-8 (chat/ChatModelPath.hpp) and its "config.json" must be JSON that is a K3
// configuration; each refusal says which file and why.
#pragma once

#include <string>

#include "chat/ChatModelPath.hpp"
#include "model-config/k3/TinyK3Config.hpp"

namespace corvane {

// The K3 configuration of "<directory>/config.json". Throws ChatModelFileError
// "<file>: not valid JSON (...)", "<file> cannot be used as a tiny-K3 configuration: ..." or
// "<file>: <the reading error>".
TinyK3Config readChatModelConfig(const std::string& directory);

}  // namespace corvane
