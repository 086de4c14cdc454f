// The chat's refusal of a model folder, naming the file and the rule, and the check that the
// folder's path is UTF-8 (the run records and the chat's JSON are UTF-8 text).
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

class ChatModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ChatModelFileError "the model path <path, bad bytes shown as \xNN> is not valid UTF-8" when
// `path` is not.
void requireUtf8ModelPath(const std::string& path);

}  // namespace corvane
