#include "ui/chat/ChatSettingsPresentation.hpp"

namespace corvane {

ModelChoicePresentation ModelChoicePresentation::make(const std::vector<ChatModel::ModelPickerChoice>& choices,
                                                      const ModelID& chatModel) {
    ModelChoicePresentation out;
    for (const auto& choice : choices) {
        if (!choice.modelID) continue;
        out.entries.push_back(choice);
        if (*choice.modelID == chatModel) out.listed = true;
    }
    out.menuTitle = choices.empty() ? QStringLiteral("No verified models") : QStringLiteral("Choose model");
    out.menuEnabled = !choices.empty();
    return out;
}

ReadinessPresentation ReadinessPresentation::make(ChatModel::RunAvailability availability) {
    if (availability == ChatModel::RunAvailability::available)
        return {"checkmark.circle.fill", QStringLiteral("Ready"), CVColor::success, std::nullopt};
    const auto detail = runUnavailableText(availability);
    return {"exclamationmark.circle.fill", QStringLiteral("Unavailable"), CVColor::warning,
            detail ? std::optional<QString>(QString::fromStdString(*detail)) : std::nullopt};
}

}  // namespace corvane
