/*
 * Shows the stored read-ahead depth as a picker and a caution card, and passes clicks back through
 * the host's binding. The constructor builds the lasting widgets once; refresh then reads the
 * binding, runs readAheadState and applies the result, so it must run before the section shows a
 * selection or a help tip. Clicks go through write, which does not refresh: the card and the tip
 * stay as they are until refresh is called again.
 */
#include "ui/budget/ReadAheadSection.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/HelpTip.hpp"
#include "ui/shell/ShellSegment.hpp"

namespace corvane {

namespace {

// The ids tie the buttons to the group: autoButton and offButton look them up, and the click
// handler maps them to a mode.
constexpr int readAheadAutoId = 0;
constexpr int readAheadOffId = 1;

// The card's frame: raised fill, caution border at half opacity.
class ReadAheadCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const CVAppearance appearance = appearanceOf(this);
        paintCardBackground(painter, QRectF(rect()), CVColor::surfaceRaised.resolved(appearance),
                            CVColor::warning.withOpacity(0.5).resolved(appearance), CVRadius::card);
    }
};

// The segments of the window's other pickers: the chosen one reads clearly in both appearances.
QAbstractButton* readAheadSegment(const QString& title, QWidget* parent) { return new ShellSegment(title, parent); }

}  // namespace

ReadAheadSection::ReadAheadSection(ReadAheadDepthBinding binding, MemoryDialPresentation presentation, QWidget* parent)
    : QWidget(parent), binding_(std::move(binding)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(CVSpace::s);

    auto* control = new QHBoxLayout();
    control->setContentsMargins(0, 0, 0, 0);
    control->setSpacing(CVSpace::s);
    labelRow_ = new QHBoxLayout();
    labelRow_->setSpacing(CVSpace::s);
    labelRow_->addWidget(makeEyebrow(QStringLiteral("Read-ahead"), CVColor::inkTertiary, this), 0, Qt::AlignVCenter);
    control->addLayout(labelRow_);
    // In the compact presentation this stretch takes the spare width and the picker stays at most
    // 170 wide; otherwise the picker itself stretches.
    if (presentation == MemoryDialPresentation::compact) control->addStretch(1);

    picker_ = new QWidget(this);
    auto* segments = new QHBoxLayout(picker_);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(4);
    group_ = new QButtonGroup(picker_);
    group_->setExclusive(true);
    auto* automatic = readAheadSegment(QStringLiteral("Auto"), picker_);
    auto* off = readAheadSegment(QStringLiteral("Off"), picker_);
    group_->addButton(automatic, readAheadAutoId);
    group_->addButton(off, readAheadOffId);
    segments->addWidget(automatic, 1);
    segments->addWidget(off, 1);
    CVAccessibility::setLabel(picker_, QStringLiteral("Read-ahead"));
    if (presentation == MemoryDialPresentation::compact) picker_->setMaximumWidth(170);
    // idClicked reports clicks and not setChecked, so showing a stored depth does not write it
    // back. With a stored depth of 1, clicking the Auto segment writes an absent depth, although
    // Auto already looks chosen.
    QObject::connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
        write(readAheadDepth(id == readAheadOffId ? ReadAheadMode::off : ReadAheadMode::automatic));
    });
    control->addWidget(picker_, presentation == MemoryDialPresentation::compact ? 0 : 1);
    layout->addLayout(control);

    card_ = new ReadAheadCard(this);
    auto* cardLayout = new QVBoxLayout(card_);
    cardLayout->setContentsMargins(CVSpace::m, CVSpace::m, CVSpace::m, CVSpace::m);
    cardLayout->setSpacing(CVSpace::s);
    auto* heading = new QHBoxLayout();
    heading->setSpacing(CVSpace::xs);
    heading->addWidget(new CVSymbolView("exclamationmark.triangle.fill", 12, CVColor::warning, card_), 0,
                       Qt::AlignVCenter);
    heading->addWidget(
        new CVText(QStringLiteral("Choose a supported read-ahead mode"), CVType::body(), CVColor::warning, card_), 1);
    cardLayout->addLayout(heading);
    cardMessage_ = (new CVText(QString(), CVType::footnote(), CVColor::inkSecondary, card_))->wrapping();
    cardLayout->addWidget(cardMessage_);
    auto* actions = new QHBoxLayout();
    actions->setSpacing(CVSpace::s);
    useAuto_ = new QPushButton(QStringLiteral("Use Auto"), card_);
    useAuto_->setDefault(true);
    turnOff_ = new QPushButton(QStringLiteral("Turn Off"), card_);
    QObject::connect(useAuto_, &QPushButton::clicked, this, [this] { write(std::nullopt); });
    QObject::connect(turnOff_, &QPushButton::clicked, this, [this] { write(0); });
    actions->addWidget(useAuto_);
    actions->addWidget(turnOff_);
    actions->addStretch(1);
    cardLayout->addLayout(actions);
    layout->addWidget(card_);
    // Stays hidden until a refresh finds a card message.
    card_->hide();
}

QAbstractButton* ReadAheadSection::autoButton() const { return group_->button(readAheadAutoId); }
QAbstractButton* ReadAheadSection::offButton() const { return group_->button(readAheadOffId); }

void ReadAheadSection::write(std::optional<std::int64_t> depth) {
    if (binding_.set) binding_.set(depth);
}

void ReadAheadSection::refresh(const BudgetPlan& plan, bool readOnly) {
    // A binding without a getter reads as Auto.
    const std::optional<std::int64_t> stored = binding_.get ? binding_.get() : std::nullopt;
    const ReadAheadState next = readAheadState(stored, plan);
    // The tip is given its text at construction, so a changed text means a new widget. Deleting
    // the old one also takes it out of labelRow_, and the null test covers the first call.
    if (helpTip_ == nullptr || next.helpText != state_.helpText) {
        delete helpTip_;
        helpTip_ = new HelpTip(next.helpText, HelpTip::defaultAccessibilityLabel(QStringLiteral("read-ahead")), this);
        labelRow_->addWidget(helpTip_, 0, Qt::AlignVCenter);
    }
    // Stored after the comparison above, which needs the previous text.
    state_ = next;
    picker_->setVisible(state_.pickerPresent);
    // Read-only disables the controls without hiding them, so the choice can still be read.
    picker_->setEnabled(!readOnly);
    {
        // The blocker keeps the group silent while the selection is set from code; checking one
        // button unchecks the other, as the group is exclusive.
        const QSignalBlocker blocker(group_);
        (state_.selection == ReadAheadMode::off ? offButton() : autoButton())->setChecked(true);
    }
    card_->setVisible(state_.cardMessage.has_value());
    card_->setEnabled(!readOnly);
    // Without a message the label keeps its old text, which the hidden card does not show.
    if (state_.cardMessage) cardMessage_->setText(*state_.cardMessage);
}

}  // namespace corvane
