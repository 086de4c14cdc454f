// The General settings page: appearance, software updates, what new chats start with (model, memory
// budget, instruments) and where conversations are kept. Every control writes straight through to
// the state or the updater; the page redraws after every change of what it reads.
#pragma once

#include <QScrollArea>
#include <functional>
#include <optional>

#include "ui/shell/ShellServices.hpp"

class QAbstractButton;
class QComboBox;
class QPushButton;
class QVBoxLayout;

namespace corvane {

class SoftwareUpdateSection;

// What the new-chats rows show, derived from the state each time the page is drawn.
struct GeneralNewChatFacts {
    // The ready model, else the stored default.
    ModelID defaultModel;
    ModelRunAvailability availability = ModelRunAvailability::available;
    bool inChoices = false;
    // Choices with a model id, in their order.
    std::vector<ModelPickerChoice> options;

    static GeneralNewChatFacts of(const AppModel& model);
    // "No verified models" without choices, "Choose model" with choices the default is not among.
    std::string menuTitle() const;
};

class GeneralSettingsView : public QScrollArea {
public:
    // `openBudgetPage` shows the default budget page for a plan and entry (the settings' stack).
    GeneralSettingsView(ShellServices services,
                        std::function<void(const BudgetPlan&, const CatalogEntry&)> openBudgetPage,
                        QWidget* parent = nullptr);
    ~GeneralSettingsView() override;

    // Draws the page again from the state (what every observed change does, coalesced).
    void rebuild();

    QAbstractButton* appearanceSegment(AppAppearance appearance) const;
    QComboBox* modelPicker() const { return modelPicker_; }
    QPushButton* modelMenu() const { return modelMenu_; }
    QAbstractButton* budgetLink() const { return budgetLink_; }
    QAbstractButton* instrumentsSwitch() const { return instrumentsSwitch_; }
    QAbstractButton* revealButton() const { return reveal_; }
    SoftwareUpdateSection* updateSection() const { return updates_; }
    // The texts of the notes shown, in order (title, then message).
    std::vector<std::pair<std::string, std::string>> noteTexts() const { return notes_; }

private:
    void scheduleRebuild();
    QWidget* appearanceSection(QWidget* parent);
    QWidget* newChatsSection(QWidget* parent);
    QWidget* conversationsSection(QWidget* parent);

    ShellServices services_;
    std::function<void(const BudgetPlan&, const CatalogEntry&)> openBudgetPage_;
    QWidget* page_ = nullptr;
    std::vector<QAbstractButton*> appearanceSegments_;
    QComboBox* modelPicker_ = nullptr;
    QPushButton* modelMenu_ = nullptr;
    QAbstractButton* budgetLink_ = nullptr;
    QAbstractButton* instrumentsSwitch_ = nullptr;
    QAbstractButton* reveal_ = nullptr;
    SoftwareUpdateSection* updates_ = nullptr;
    std::vector<std::pair<std::string, std::string>> notes_;
    bool rebuildPending_ = false;
    std::uint64_t observer_ = 0;
    std::uint64_t defaultsObserver_ = 0;
    std::uint64_t appearanceObserver_ = 0;
    std::optional<std::uint64_t> installedObserver_;
};

}  // namespace corvane
