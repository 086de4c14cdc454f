// The actions the chat screen's regions share, each one call on the chat model (verifying the model
// files first looks for an installed copy).
#pragma once

#include <functional>

namespace corvane {

struct ChatScreenActions {
    std::function<void()> openChatSettings;
    std::function<void()> openModelsSettings;
    std::function<void()> openStorageSettings;
    std::function<void()> retryTurn;
    std::function<void()> verifyModelFiles;
};

}  // namespace corvane
