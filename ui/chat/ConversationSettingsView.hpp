// The panel beside a chat in which the user edits the settings its turns run under: model, memory
// budget (the memory dial), response limit, thinking (Qwen4 only) and the expert knobs its runtime
// accepts; everything read-only, under a notice, while a turn of the chat runs. It keeps no state:
// every change goes through the chat model, and each of the model's changes redraws it.
#pragma once

#include <QScrollArea>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/Uuid.hpp"
#include "ui/chat/ChatModel.hpp"

class QComboBox;
class QPushButton;
class QVBoxLayout;

namespace corvane {

class EmptyStateView;
class ExpertKnobRow;
class MemoryDialView;
class ResponseLimitControl;
class ThinkingControl;

class ConversationSettingsView : public QScrollArea {
public:
    ConversationSettingsView(ChatModel& model, const Uuid& conversationID, QWidget* parent = nullptr);

    static constexpr int maximumContentWidth = 720;

    // The panel's parts as drawn now (null when not shown).
    EmptyStateView* emptyState() const { return emptyState_; }
    QWidget* lockNotice() const { return lockNotice_; }
    QComboBox* modelPicker() const { return picker_; }
    QPushButton* modelMenu() const { return menu_; }
    QWidget* readinessLine() const { return readiness_; }
    MemoryDialView* memoryDial() const { return dial_; }
    ResponseLimitControl* responseLimit() const { return responseLimit_; }
    ThinkingControl* thinking() const { return thinking_; }
    QWidget* expertKnobs() const { return expertStack_; }
    const std::vector<ExpertKnobRow*>& expertRows() const { return expertRows_; }
    // The content stack's children, top to bottom.
    std::vector<QWidget*> contentOrder() const;
    // How many dividers the generation card holds.
    int generationDividers() const { return generationDividers_; }

private:
    struct Shape {
        bool exists = false;
        bool running = false;
        ModelID model;
        std::vector<ChatModel::ModelPickerChoice> choices;
        ChatModel::RunAvailability availability = ChatModel::RunAvailability::available;
        bool showsDial = false;
        std::vector<std::string> knobs;
        bool operator==(const Shape&) const = default;
    };

    Shape currentShape() const;
    void refresh();
    void rebuild(const Shape& shape);
    void refreshValues(const Conversation& chat);
    QWidget* buildModelCard(const Shape& shape, const Conversation& chat, QWidget* parent);
    QWidget* buildGenerationCard(const Shape& shape, const Conversation& chat, QWidget* parent);

    ChatModel& model_;
    Uuid conversationID_;
    std::optional<Shape> shape_;
    QVBoxLayout* stack_ = nullptr;
    EmptyStateView* emptyState_ = nullptr;
    QWidget* lockNotice_ = nullptr;
    QComboBox* picker_ = nullptr;
    QPushButton* menu_ = nullptr;
    QWidget* readiness_ = nullptr;
    MemoryDialView* dial_ = nullptr;
    ResponseLimitControl* responseLimit_ = nullptr;
    ThinkingControl* thinking_ = nullptr;
    QWidget* expertStack_ = nullptr;
    std::vector<ExpertKnobRow*> expertRows_;
    int generationDividers_ = 0;
};

}  // namespace corvane
