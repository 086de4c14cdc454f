// The page that states the default memory budget of new chats for one model: its own column header
// (with the way back), then the memory dial view in its new-chat role. Each move writes the model's
// default budget through the state, and the page plans again on every change of the defaults, so
// the dial always shows the stored budget.
#pragma once

#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/state/AppModel.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "conversations/plans/BudgetPlan.hpp"

namespace corvane {

class MacColumnHeader;
class MemoryDialView;
class NamedErrorCard;

class DefaultBudgetPage : public QWidget {
public:
    // `back` (when set) shows the header's back button and runs on its click.
    DefaultBudgetPage(std::shared_ptr<AppModel> model, const BudgetPlan& plan, const CatalogEntry& entry,
                      std::function<void()> back = nullptr, QWidget* parent = nullptr);
    ~DefaultBudgetPage() override;

    static constexpr int maximumDialWidth = 720;
    static constexpr const char* title = "Memory budget";

    MacColumnHeader* header() const { return header_; }
    MemoryDialView* dialView() const { return dialView_; }
    // The card above the dial that says why the last entered default was refused; null when none was.
    NamedErrorCard* entryRefusalCard() const { return entryRefusalCard_; }

private:
    void replan();
    void refreshEntryRefusal();

    std::shared_ptr<AppModel> model_;
    ModelID modelID_;
    MacColumnHeader* header_ = nullptr;
    MemoryDialView* dialView_ = nullptr;
    std::uint64_t defaultsObserver_ = 0;
    std::uint64_t stateObserver_ = 0;
    QVBoxLayout* column_ = nullptr;
    NamedErrorCard* entryRefusalCard_ = nullptr;
    std::optional<std::string> shownEntryRefusal_;
};

}  // namespace corvane
