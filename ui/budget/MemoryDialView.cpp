/*
 * Lays the budget blocks out in one column and keeps them in step with a single plan. A budget
 * from a preset or the refusal card reaches the host through commit or commitPreset, one from the
 * dial goes straight to onChange_, and the plan shown changes only when the host calls setPlan.
 * That method stores the plan first, because refreshCards and the read-ahead refresh work from
 * plan_. The ceiling and refusal cards come and go with the plan, while the other blocks are built
 * once and updated in place.
 */
#include "ui/budget/MemoryDialView.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/budget/BudgetPresetsSection.hpp"
#include "ui/budget/MemoryDial.hpp"
#include "ui/budget/PlanFiguresPanel.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/cards/RefusalCard.hpp"
#include "ui/design/CVAnimation.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/HelpTip.hpp"

namespace corvane {

MemoryDialView::MemoryDialView(const BudgetPlan& plan, const CatalogEntry& entry, Role role, Presentation presentation,
                               bool readOnly, std::optional<ReadAheadDepthBinding> readAheadDepth, OnChange onChange,
                               QWidget* parent)
    : QWidget(parent),
      plan_(plan),
      entry_(entry),
      role_(role),
      presentation_(presentation),
      readOnly_(readOnly),
      onChange_(std::move(onChange)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(blockSpacing());

    auto* titleRow = new QHBoxLayout();
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(CVSpace::s);
    title_ = new CVText(memoryDialTitle(role_), CVType::headline(), CVColor::ink, this);
    helpTip_ = new HelpTip(memoryDialHelpText(role_), HelpTip::defaultAccessibilityLabel(memoryDialTitle(role_)), this);
    titleRow->addWidget(title_, 0, Qt::AlignVCenter);
    titleRow->addWidget(helpTip_, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    layout_->addLayout(titleRow);

    presets_ = new BudgetPresetsSection(
        presentation_, [this](BudgetPlan::Preset preset, std::uint64_t budget) { commitPreset(preset, budget); }, this);
    // Starts without a change function, so it is read-only until refreshReadOnly hands it one.
    dial_ = new MemoryDial(plan_, nullptr, this);
    figures_ = new PlanFiguresPanel(plan_, this);
    layout_->addWidget(presets_);
    layout_->addWidget(dial_);
    layout_->addWidget(figures_);
    if (readAheadDepth) {
        readAhead_ = new ReadAheadSection(std::move(*readAheadDepth), presentation_, this);
        layout_->addWidget(readAhead_);
    }
    lockLine_ = (new CVText(memoryDialLockLine, CVType::footnote(), CVColor::warning, this))->wrapping();
    layout_->addWidget(lockLine_);

    // The cards find their places from the title row and the figures panel, so both must be in the
    // layout by now. refreshReadOnly is called directly because setReadOnly returns early when the
    // flag has not changed.
    refreshCards();
    refreshReadOnly();
}

int MemoryDialView::blockSpacing() const { return presentation_ == Presentation::detailed ? CVSpace::xl : CVSpace::s; }

// committing_ is true only while the callback runs, so a host that calls setPlan from inside it
// gets the animated move, and one that answers later gets the new plan without it.
void MemoryDialView::commit(std::uint64_t budget) {
    if (!onChange_) return;
    committing_ = CVAnimation::allowed();
    onChange_(budget);
    committing_ = false;
}

// One press reaches one callback: with onPreset_ set, onChange_ is not called from here.
void MemoryDialView::commitPreset(BudgetPlan::Preset preset, std::uint64_t budget) {
    if (!onPreset_) return commit(budget);
    committing_ = CVAnimation::allowed();
    onPreset_(preset, budget);
    committing_ = false;
}

void MemoryDialView::setShowsRefusalCard(bool shows) {
    if (shows == showsRefusalCard_) return;
    showsRefusalCard_ = shows;
    // With the flag off refreshCards sees no refusal, so it retires the card and clears
    // shownRefusal_; turning it on again builds a card from the current plan_ if that is refused.
    refreshCards();
}

void MemoryDialView::setPlan(const BudgetPlan& plan) {
    plan_ = plan;
    dial_->setPlan(plan_, committing_);
    presets_->setPlan(plan_, readOnly_);
    figures_->setPlan(plan_);
    refreshCards();
    if (readAhead_ != nullptr) readAhead_->refresh(plan_, readOnly_);
}

void MemoryDialView::setReadOnly(bool readOnly) {
    if (readOnly == readOnly_) return;
    readOnly_ = readOnly;
    refreshReadOnly();
}

void MemoryDialView::refreshReadAhead() {
    if (readAhead_ != nullptr) readAhead_->refresh(plan_, readOnly_);
}

void MemoryDialView::refreshReadOnly() {
    // The dial bypasses commit, so committing_ stays false and the plans that answer a drag or a
    // key press are shown without the spring.
    dial_->setOnChange(readOnly_ ? MemoryDial::OnChange() : MemoryDial::OnChange([this](std::uint64_t budget) {
        if (onChange_) onChange_(budget);
    }));
    presets_->setPlan(plan_, readOnly_);
    if (refusalCard_ != nullptr && refusalCard_->raiseButton() != nullptr)
        refusalCard_->raiseButton()->setEnabled(!readOnly_);
    refreshReadAhead();
    lockLine_->setVisible(readOnly_);
}

void MemoryDialView::retire(QWidget* block) {
    if (block == nullptr) return;
    // Leaves the layout at once so that later index lookups no longer count it. It is still a
    // child of the view, so without hide it would stay visible at its old place until the deferred
    // deletion.
    layout_->removeWidget(block);
    block->hide();
    block->deleteLater();
}

void MemoryDialView::refreshCards() {
    // The ceiling card sits right under the title row.
    auto ceiling = ceilingCardWording(plan_, entry_.descriptor.displayName);
    // The wording holds the ceiling, the minimum and the names but not the budget, so a plan that
    // differs only in its budget leaves this card alone.
    if (ceiling != ceilingWording_ || (ceiling && ceilingCard_ == nullptr)) {
        retire(ceilingCard_);
        ceilingCard_ = nullptr;
        ceilingWording_ = ceiling;
        if (ceiling) {
            ceilingCard_ = new NamedErrorCard(ceiling->headline, ceiling->message, ceiling->namedError,
                                              StatusChipTone::refuse, {}, nullptr, this);
            // Index 0 is the title row's nested layout.
            layout_->insertWidget(1, ceilingCard_);
        }
    }
    // The refusal card follows the figures panel; it is built again only when the refusal changes.
    const auto refusal = showsRefusalCard_ ? plan_.refusal() : std::nullopt;
    if (refusal != shownRefusal_ || (refusal && refusalCard_ == nullptr)) {
        // The raise button may be the one that asked for this plan: the old card goes later.
        retire(refusalCard_);
        refusalCard_ = nullptr;
        shownRefusal_ = refusal;
        if (refusal) {
            refusalCard_ = new RefusalCard(
                plan_, [this](std::uint64_t budget) { commit(budget); }, !CVAnimation::allowed(), this);
            // The ceiling card shifts this place, so it is looked up: figures_ is at 3 without
            // that card and this goes to 4; with it, 4 and 5.
            layout_->insertWidget(layout_->indexOf(figures_) + 1, refusalCard_);
            // refreshReadOnly reaches only a card that exists when the lock changes, so one built
            // during a lock takes it here.
            if (refusalCard_->raiseButton() != nullptr) refusalCard_->raiseButton()->setEnabled(!readOnly_);
        }
    }
}

}  // namespace corvane
