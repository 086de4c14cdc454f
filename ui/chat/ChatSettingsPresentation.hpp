// What the chat settings panel shows, worked out without widgets: whether the chat's model is among
// the pickers' choices (a picker) or not (a menu, with its title), and the readiness line.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "ui/chat/ChatModel.hpp"
#include "ui/design/CVColor.hpp"

namespace corvane {

struct ModelChoicePresentation {
    // The chat's model is one of the choices: a picker; otherwise a menu.
    bool listed = false;
    // The menu's title: "No verified models" with no choices, else "Choose model".
    QString menuTitle;
    // The menu takes input only when there is something to choose.
    bool menuEnabled = false;
    // The choices that carry a model, in the order given (the others contribute nothing).
    std::vector<ChatModel::ModelPickerChoice> entries;

    static ModelChoicePresentation make(const std::vector<ChatModel::ModelPickerChoice>& choices,
                                        const ModelID& chatModel);
};

struct ReadinessPresentation {
    std::string symbol;
    QString status;
    CVDynamicColor color;
    std::optional<QString> detail;

    static ReadinessPresentation make(ChatModel::RunAvailability availability);
};

}  // namespace corvane
