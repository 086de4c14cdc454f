// The block that states a memory budget for one chat or for new chats: title and help, the ceiling
// card, presets, the memory dial, the plan figures, the refusal card (unless the host shows it),
// read-ahead and the lock line.
// It changes nothing itself: budgets leave through `onChange`, the read-ahead choice through the
// host's binding, and the host answers with a new plan through `setPlan`, shown in place.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "conversations/fixtures/CatalogEntry.hpp"
#include "conversations/plans/BudgetPlan.hpp"
#include "ui/budget/MemoryDialWording.hpp"
#include "ui/budget/ReadAheadSection.hpp"

class QVBoxLayout;

namespace corvane {

class BudgetPresetsSection;
class CVText;
class HelpTip;
class MemoryDial;
class NamedErrorCard;
class PlanFiguresPanel;
class RefusalCard;

class MemoryDialView : public QWidget {
public:
    using Role = MemoryDialRole;
    using Presentation = MemoryDialPresentation;
    using OnChange = std::function<void(std::uint64_t)>;

    MemoryDialView(const BudgetPlan& plan, const CatalogEntry& entry, Role role, Presentation presentation,
                   bool readOnly, std::optional<ReadAheadDepthBinding> readAheadDepth, OnChange onChange,
                   QWidget* parent = nullptr);

    // The host's new plan (after a budget or read-ahead change); updates every block in place.
    void setPlan(const BudgetPlan& plan);
    // The host's statement that a turn is running (true) or not.
    void setReadOnly(bool readOnly);
    // Re-reads the read-ahead binding (after the host changed it from elsewhere).
    void refreshReadAhead();
    // Hands a budget to `onChange` so that the host's new plan animates with the spring (at once
    // under reduce motion). The presets and the refusal card's raise go through here.
    void commit(std::uint64_t budget);
    // A host that keeps a pressed preset chosen (its figure worked out again as what it prices
    // changes) takes presets here; without one a preset is committed as its budget.
    using OnPreset = std::function<void(BudgetPlan::Preset, std::uint64_t)>;
    void setOnPreset(OnPreset onPreset) { onPreset_ = std::move(onPreset); }
    void commitPreset(BudgetPlan::Preset preset, std::uint64_t budget);
    // A host that shows a refused budget's card itself (a chat shows it beside its composer, for
    // what would be sent) turns the view's own card off, so that one refusal shows in one place.
    void setShowsRefusalCard(bool shows);

    const BudgetPlan& plan() const { return plan_; }
    bool isReadOnly() const { return readOnly_; }
    int blockSpacing() const;

    MemoryDial* dial() const { return dial_; }
    BudgetPresetsSection* presets() const { return presets_; }
    PlanFiguresPanel* figures() const { return figures_; }
    ReadAheadSection* readAhead() const { return readAhead_; }
    RefusalCard* refusalCard() const { return refusalCard_; }
    NamedErrorCard* ceilingCard() const { return ceilingCard_; }
    CVText* lockLine() const { return lockLine_; }
    HelpTip* helpTip() const { return helpTip_; }
    CVText* title() const { return title_; }

private:
    void refreshCards();
    // Takes a block out of the layout and deletes it once the current event is done.
    void retire(QWidget* block);
    void refreshReadOnly();

    BudgetPlan plan_;
    CatalogEntry entry_;
    Role role_;
    Presentation presentation_;
    bool readOnly_;
    OnChange onChange_;
    OnPreset onPreset_;
    bool committing_ = false;
    bool showsRefusalCard_ = true;

    QVBoxLayout* layout_ = nullptr;
    CVText* title_ = nullptr;
    HelpTip* helpTip_ = nullptr;
    NamedErrorCard* ceilingCard_ = nullptr;
    std::optional<CeilingCardWording> ceilingWording_;
    BudgetPresetsSection* presets_ = nullptr;
    MemoryDial* dial_ = nullptr;
    PlanFiguresPanel* figures_ = nullptr;
    RefusalCard* refusalCard_ = nullptr;
    std::optional<BudgetPlan::Refusal> shownRefusal_;
    ReadAheadSection* readAhead_ = nullptr;
    CVText* lockLine_ = nullptr;
};

}  // namespace corvane
