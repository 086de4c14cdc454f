/*
 * Builds a scrolling page around one memory dial and keeps it in step with the state. A move of
 * the dial writes the default budget, the change comes back through the defaults observer, and
 * replan() hands the dial a fresh plan. A second observer follows the stored refusal and puts a
 * card above the dial or takes it away. The destructor removes both observers.
 */
#include "ui/shell/DefaultBudgetPage.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/budget/MemoryDialView.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/shell/ColumnHeaders.hpp"
#include "ui/shell/ShellLines.hpp"

namespace corvane {

namespace {
class DefaultBudgetCanvas : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The colour is resolved at paint time against this widget, so a repaint picks up the
        // colours then in force.
        painter.fillRect(rect(), CVColor::canvas.resolved(this));
    }
};
}  // namespace

DefaultBudgetPage::DefaultBudgetPage(std::shared_ptr<AppModel> model, const BudgetPlan& plan, const CatalogEntry& entry,
                                     std::function<void()> back, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), modelID_(entry.descriptor.id) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    header_ = new MacColumnHeader(QString::fromUtf8(title), false, std::move(back), nullptr, this);
    page->addWidget(header_);
    page->addWidget(shellDivider(this, QFrame::HLine));
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page->addWidget(scroll, 1);
    auto* canvas = new DefaultBudgetCanvas;
    auto* column = new QVBoxLayout(canvas);
    column->setContentsMargins(16, 16, 16, 16);

    std::optional<ReadAheadDepthBinding> readAhead;
    // Only a residency plan gets a read-ahead binding; otherwise it stays empty. The setter copies
    // the current defaults and changes one field, so the other defaults survive the write.
    if (plan.strategy == BudgetPlan::Strategy::residency) {
        AppModel* state = model_.get();
        readAhead =
            ReadAheadDepthBinding{[state] { return state->defaults().deterministicReadAheadLayers; },
                                  [state](std::optional<std::int64_t> depth) {
                                      NewChatDefaults defaults = state->defaults();
                                      defaults.deterministicReadAheadLayers = depth;
                                      state->setDefaults(std::move(defaults));  // stores, tells observers and persists
                                  }};
    }
    AppModel* state = model_.get();
    const ModelID id = modelID_;
    dialView_ = new MemoryDialView(
        plan, entry, MemoryDialRole::defaultForNewChats, MemoryDialPresentation::detailed, false, std::move(readAhead),
        [state, id](std::uint64_t budget) { state->setDefaultBudget(budget, id); }, canvas);
    dialView_->setMaximumWidth(maximumDialWidth);
    // Up to 720 wide at the leading edge; what a wider column has left over stays canvas.
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    // The 1000 to 1 stretch gives the dial nearly the whole row until its maximum stops it: in a
    // row 968 wide it gets 720, and the remaining 248 go to the stretch.
    row->addWidget(dialView_, 1000, Qt::AlignTop);
    row->addStretch(1);
    column_ = column;
    column->addLayout(row);
    column->addStretch(1);
    // The canvas was created without a parent and passes to the scroll area here, after its layout
    // is in place.
    scroll->setWidget(canvas);

    // The guarded pointer turns a late observer call into a no-op once the page is gone.
    QPointer<DefaultBudgetPage> self(this);
    defaultsObserver_ = model_->defaultsObservation().addObserver([self] {
        if (self) self->replan();
    });
    stateObserver_ = model_->observation().addObserver([self] {
        if (self) self->refreshEntryRefusal();
    });
    // Shows a refusal stored before the page opened, without waiting for a change.
    refreshEntryRefusal();
}

DefaultBudgetPage::~DefaultBudgetPage() {
    model_->defaultsObservation().removeObserver(defaultsObserver_);
    model_->observation().removeObserver(stateObserver_);
}

void DefaultBudgetPage::refreshEntryRefusal() {
    const std::optional<std::string> refusal = model_->defaultsEntryRefusal.get();
    // The state observer also runs for changes that leave the refusal alone; an equal text keeps
    // the present card. At construction the shown value is empty, so having no refusal returns
    // here too.
    if (refusal == shownEntryRefusal_) return;
    shownEntryRefusal_ = refusal;
    if (entryRefusalCard_ != nullptr) {
        column_->removeWidget(entryRefusalCard_);
        entryRefusalCard_->hide();
        // Deletion waits for the event loop, so the card is hidden first and its pointer cleared
        // for the accessor.
        entryRefusalCard_->deleteLater();
        entryRefusalCard_ = nullptr;
    }
    if (!refusal) return;
    entryRefusalCard_ =
        new NamedErrorCard(QStringLiteral("This default was not saved."), QString::fromStdString(*refusal),
                           std::nullopt, StatusChipTone::refuse, {}, nullptr, column_->parentWidget());
    entryRefusalCard_->setObjectName(QStringLiteral("default-entry-refusal"));
    entryRefusalCard_->setMaximumWidth(maximumDialWidth);
    column_->insertWidget(0, entryRefusalCard_);
    // A layout shows a widget added to a visible page only on the next event loop turn; the refusal
    // is shown as it is stored.
    entryRefusalCard_->show();
}

// If no plan can be made for the model, the dial keeps the last one.
void DefaultBudgetPage::replan() {
    if (auto plan = model_->makeBudgetPlan(modelID_)) {
        dialView_->setPlan(*plan);
        dialView_->refreshReadAhead();
    }
}

}  // namespace corvane
