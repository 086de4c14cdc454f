// The page that states the default memory budget of new chats for one model: the memory dial view
// in its new-chat role. Each move writes the model's default budget through the state, and the page
// plans again on every change of the defaults, so the dial always shows the stored budget.
#pragma once

#include <QScrollArea>
#include <cstdint>
#include <memory>

#include "app/state/AppModel.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "conversations/plans/BudgetPlan.hpp"

namespace corvane {

class MemoryDialView;

class DefaultBudgetPage : public QScrollArea {
public:
    DefaultBudgetPage(std::shared_ptr<AppModel> model, const BudgetPlan& plan, const CatalogEntry& entry,
                      QWidget* parent = nullptr);
    ~DefaultBudgetPage() override;

    static constexpr int maximumDialWidth = 720;

    MemoryDialView* dialView() const { return dialView_; }

private:
    void replan();

    std::shared_ptr<AppModel> model_;
    ModelID modelID_;
    MemoryDialView* dialView_ = nullptr;
    std::uint64_t defaultsObserver_ = 0;
};

}  // namespace corvane
