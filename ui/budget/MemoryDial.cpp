/*
 * Shows a plan's budget as a draggable bar with its figures, and offers the same control to the
 * keyboard and to assistive technologies. Pointer, arrow keys and accessibility actions all end in
 * propose, which calls the owner's callback and leaves the plan as it is; the dial moves when the
 * owner answers with setPlan. That call updates the texts and passes the plan to the track, which
 * repaints the spans that differ from its last recorded frame. During an animation the track
 * blends the old and new plans by a progress value.
 */
#include "ui/budget/MemoryDial.hpp"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "display-text/CVFormat.hpp"
#include "ui/budget/BudgetFigures.hpp"
#include "ui/budget/DialMath.hpp"
#include "ui/budget/MemoryDialWording.hpp"
#include "ui/budget/TierBar.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVAnimation.hpp"
#include "ui/design/CVContrast.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

QString memoryDialBytes(std::uint64_t count) { return QString::fromStdString(CVFormat::bytes(count)); }

void setChangedText(CVText* label, const QString& text, CVDynamicColor color) {
    if (label->text() != text) label->setText(text);
    if (label->color() != color) label->setColor(color);
}

// The dial as assistive technologies meet it: a slider while editable, a text while read-only.
class MemoryDialAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit MemoryDialAccessible(MemoryDial* dial)
        : QAccessibleWidget(dial, dial->isEditable() ? QAccessible::Slider : QAccessible::StaticText) {}

    MemoryDial* dial() const { return static_cast<MemoryDial*>(widget()); }

    // Asked afresh on each query, so the answer follows the dial's present state rather than the
    // role given to the base class at construction.
    QAccessible::Role role() const override {
        return dial()->isEditable() ? QAccessible::Slider : QAccessible::StaticText;
    }
    QString text(QAccessible::Text kind) const override {
        // A read-only dial has no value to report, so its name carries the whole statement.
        if (kind == QAccessible::Name)
            return dial()->isEditable() ? QStringLiteral("memory budget") : memoryDialReadOnlyText(dial()->plan());
        if (kind == QAccessible::Value) return dial()->isEditable() ? dial()->accessibleValueText() : QString();
        return QAccessibleWidget::text(kind);
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        // Withheld while read-only, so that a client does not find an adjustable value on a static
        // text.
        if (dial()->isEditable() && type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // A double holds whole byte counts exactly up to 2^53; beyond that the reported value is
    // rounded.
    QVariant currentValue() const override { return static_cast<double>(dial()->plan().budgetBytes); }
    void setCurrentValue(const QVariant& value) override { dial()->setSliderValue(value.toDouble()); }
    QVariant maximumValue() const override {
        return static_cast<double>(DialMath::sliderMaximum(dial()->plan().deviceCeilingBytes));
    }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override {
        return static_cast<double>(DialMath::keyStep(dial()->plan().deviceCeilingBytes));
    }

    QStringList actionNames() const override {
        if (!dial()->isEditable()) return QAccessibleWidget::actionNames();
        return {QAccessibleActionInterface::increaseAction(), QAccessibleActionInterface::decreaseAction()};
    }
    // Editability is not checked here because stepBy does it, so a request that arrives after the
    // dial became read-only has no effect.
    void doAction(const QString& name) override {
        if (name == QAccessibleActionInterface::increaseAction()) return dial()->stepBy(true);
        if (name == QAccessibleActionInterface::decreaseAction()) return dial()->stepBy(false);
        QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface* memoryDialAccessibleFactory(const QString&, QObject* object) {
    // Qt offers the factory objects of other classes too; returning null leaves those to the other
    // factories.
    if (auto* dial = dynamic_cast<MemoryDial*>(object)) return new MemoryDialAccessible(dial);
    return nullptr;
}

void installMemoryDialAccessibility() {
    // The static's initializer runs once per process, so creating several dials registers the
    // factory a single time.
    static const bool installed = [] {
        QAccessible::installFactory(memoryDialAccessibleFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace

MemoryDialTrack::MemoryDialTrack(const BudgetPlan& plan, QWidget* parent) : QWidget(parent), plan_(plan) {
    setFixedHeight(static_cast<int>(DialMath::thumbHeight));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(40);
}

void MemoryDialTrack::setPlan(const BudgetPlan& plan, std::optional<BudgetPlan> from) {
    plan_ = plan;
    from_ = std::move(from);
    // With a starting plan the track begins at the old state (0); without one it shows the new
    // plan at once (1).
    progress_ = from_ ? 0 : 1;
    updateChanged();
}

void MemoryDialTrack::setProgress(double progress) {
    progress_ = progress;
    // Dropping the starting plan at the end lets later frames skip the second layout and the
    // interpolation.
    if (progress_ >= 1) from_.reset();
    updateChanged();
}

DialTrackFrame MemoryDialTrack::frame() const {
    const double w = width();
    // Both layouts are built at the current width, so a resize during an animation still blends
    // matching geometry.
    TierBarLayout layout(plan_, w, true);
    if (from_) layout = TierBarLayout::interpolated(TierBarLayout(*from_, w, true), layout, progress_);
    return {std::move(layout), thumbOffset()};
}

void MemoryDialTrack::updateChanged() {
    DialTrackFrame next = frame();
    // Without a previous frame of the same width there is nothing to compare with, so the whole
    // track is repainted.
    if (!shown_ || shownWidth_ != width()) {
        update();
    } else {
        for (const auto& span : dialTrackDamage(*shown_, next, width()))
            update(span.begin, 0, span.end - span.begin, height());
    }
    // Recorded now rather than at paint time: Qt merges pending update regions, so several changes
    // before one paint still add up to the full damage, and the paint draws the latest frame.
    shown_ = std::move(next);
    shownWidth_ = width();
}

QRectF MemoryDialTrack::barRect() const {
    // Centres the bar in the taller track: (40 - 30) / 2 leaves 5 above and below, where the thumb
    // sticks out.
    return {0, (DialMath::thumbHeight - DialMath::barHeight) / 2, static_cast<double>(width()), DialMath::barHeight};
}

double MemoryDialTrack::thumbOffset() const {
    const double to = DialMath::thumbOffset(plan_.budgetBytes, plan_.deviceCeilingBytes, width());
    if (!from_) return to;
    const double from = DialMath::thumbOffset(from_->budgetBytes, from_->deviceCeilingBytes, width());
    // Blends linearly: from 20 to 60 at progress 0.25 gives 30.
    return from + (to - from) * progress_;
}

void MemoryDialTrack::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const CVAppearance appearance = appearanceOf(this);
    // A resize does not pass through updateChanged, so the stale frame is rebuilt here before
    // drawing.
    if (!shown_ || shownWidth_ != width()) {
        shown_ = frame();
        shownWidth_ = width();
    }
    TierBar::paint(painter, barRect(), shown_->layout, appearance, CVContrast::current().increased);
    // Taken from the new plan, not the blended layout, so the thumb changes colour at the start of
    // an animation.
    const QColor fill = (plan_.isRunnable() ? CVColor::ink : CVColor::danger).resolved(appearance);
    painter.setRenderHint(QPainter::Antialiasing);
    // The thumb's shadow: black at 0.33, no radius or offset, so it hugs the thumb's outline.
    const QRectF thumb(shown_->thumbOffset, 0, DialMath::thumbWidth, DialMath::thumbHeight);
    painter.fillPath(roundedPath(thumb.adjusted(-0.5, -0.5, 0.5, 0.5), 3.5), QColor(0, 0, 0, 84));
    painter.fillPath(roundedPath(thumb, 3), fill);
}

void MemoryDialTrack::mousePressEvent(QMouseEvent* event) {
    // An ignored press goes on to the parent widget.
    if (!onPointer || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    onPointer(event->position().x());
}

void MemoryDialTrack::mouseMoveEvent(QMouseEvent* event) {
    // Move events report no single button, hence the test of the held buttons.
    if (!onPointer || !(event->buttons() & Qt::LeftButton)) {
        event->ignore();
        return;
    }
    // Qt keeps sending moves to the pressed widget when the pointer leaves it, so x may be
    // negative or past the width; dragProposal clamps it.
    onPointer(event->position().x());
}

MemoryDial::MemoryDial(const BudgetPlan& plan, OnChange onChange, QWidget* parent)
    : QWidget(parent), plan_(plan), onChange_(std::move(onChange)) {
    installMemoryDialAccessibility();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(CVSpace::m);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(makeEyebrow(QStringLiteral("Memory budget"), CVColor::inkSecondary, this), 0, Qt::AlignBaseline);
    header->addStretch(1);
    budget_ = new CVText(QString(), CVType::figure(), CVColor::ink, this);
    header->addWidget(budget_, 0, Qt::AlignBaseline);
    statedAtStart_ =
        new CVText(QStringLiteral("\u2014 stated at start"), CVType::figureSmall(), CVColor::inkTertiary, this);
    header->addWidget(statedAtStart_, 0, Qt::AlignBaseline);
    layout->addLayout(header);

    track_ = new MemoryDialTrack(plan_, this);
    track_->onPointer = [this](double x) {
        if (!isEditable()) return;
        // Reads the width and ceiling at event time, so resizes and new plans need no
        // reconnecting. A track without a width yields no proposal.
        if (const auto proposed = DialMath::dragProposal(x, track_->width(), plan_.deviceCeilingBytes))
            propose(*proposed);
    };
    layout->addWidget(track_);

    auto* scale = new QHBoxLayout();
    scale->setContentsMargins(0, 0, 0, 0);
    scale->setSpacing(CVSpace::m);
    scale->addWidget(new CVText(QStringLiteral("0"), CVType::figureSmall(), CVColor::inkTertiary, this), 0,
                     Qt::AlignTop);
    scale->addStretch(1);
    auto* limit = new QVBoxLayout();
    limit->setSpacing(1);
    limit->addWidget(makeEyebrow(QStringLiteral("Device limit"), CVColor::inkTertiary, this), 0, Qt::AlignRight);
    ceiling_ = new CVText(QString(), CVType::figureSmall(), CVColor::inkTertiary, this);
    limit->addWidget(ceiling_, 0, Qt::AlignRight);
    scale->addLayout(limit);
    layout->addLayout(scale);

    minimum_ = (new CVText(QString(), CVType::figureSmall(), CVColor::inkTertiary, this))->wrapping();
    layout->addWidget(minimum_);

    animation_ = CVAnimation::make(this, CVMotion::springResponse, CVAnimation::easeOut());
    QObject::connect(animation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& value) { track_->setProgress(value.toDouble()); });
    // The callback is already stored; this call applies what depends on it, such as focus policy,
    // cursor and the read-only label. It must come after statedAtStart_ and track_ exist, because
    // it uses both.
    setOnChange(onChange_);
    refreshTexts();
}

void MemoryDial::setOnChange(OnChange onChange) {
    // Has to be read before the callback is replaced, or the change of editability below could not
    // be detected.
    const bool wasEditable = isEditable();
    onChange_ = std::move(onChange);
    setFocusPolicy(isEditable() ? Qt::StrongFocus : Qt::NoFocus);
    // Setting the policy to NoFocus does not take away focus the dial already holds.
    if (!isEditable() && hasFocus()) clearFocus();
    statedAtStart_->setVisible(!isEditable());
    track_->setCursor(isEditable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (wasEditable != isEditable()) {
        // The role changes with editability: let the next query build the interface afresh.
        if (auto* existing = QAccessible::queryAccessibleInterface(this))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
    }
}

void MemoryDial::setPlan(const BudgetPlan& plan, bool animated) {
    // Compared before plan_ is overwritten. A plan with the same budget is applied without
    // animation, even if its other figures differ.
    const bool moves = animated && CVAnimation::allowed() && plan.budgetBytes != plan_.budgetBytes;
    std::optional<BudgetPlan> from;
    if (moves) from = plan_;
    // Stopped before the track gets the new plan, so a running animation cannot feed its old
    // progress into it. The restart comes after track_->setPlan, when the starting plan is in
    // place.
    animation_->stop();
    plan_ = plan;
    track_->setPlan(plan_, std::move(from));
    if (moves) animation_->start();
    refreshTexts();
}

void MemoryDial::refreshTexts() {
    // Only what changed: an unchanged text or colour would still repaint its label on every drag move.
    const bool runnable = plan_.isRunnable();
    setChangedText(budget_, memoryDialBytes(plan_.budgetBytes), runnable ? CVColor::ink : CVColor::danger);
    setChangedText(ceiling_, memoryDialBytes(plan_.deviceCeilingBytes), CVColor::inkTertiary);
    setChangedText(minimum_, QStringLiteral("Minimum to run ") + memoryDialBytes(plan_.profile.planMinimumBytes()),
                   runnable ? CVColor::inkTertiary : CVColor::danger.withOpacity(0.8));
    // Skips building the event when no assistive technology is listening, which matters during a
    // drag.
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, static_cast<double>(plan_.budgetBytes));
        QAccessible::updateAccessibility(&event);
    }
}

void MemoryDial::propose(std::uint64_t budget) {
    if (onChange_) onChange_(budget);
}

void MemoryDial::setSliderValue(double value) {
    if (!isEditable()) return;
    // A client can pass any number: -5 becomes 0, and a value past the ceiling becomes the
    // slider's maximum.
    propose(DialMath::sliderProposal(value, plan_.deviceCeilingBytes));
}

void MemoryDial::stepBy(bool increase) {
    if (!isEditable()) return;
    // With a ceiling of 1000 the step is 5, so stepping up from 998 proposes 1000, not 1003.
    propose(DialMath::keyProposal(plan_.budgetBytes, plan_.deviceCeilingBytes, increase));
}

QString MemoryDial::accessibleValueText() const { return memoryDialAccessibilityValue(plan_); }

void MemoryDial::keyPressEvent(QKeyEvent* event) {
    const bool left = event->key() == Qt::Key_Left;
    const bool right = event->key() == Qt::Key_Right;
    // Other keys, and both arrows while read-only, are left for the parent widget to handle.
    if (!isEditable() || (!left && !right)) {
        event->ignore();
        return;
    }
    // Past the guard the key is either left or right, so right alone gives the direction.
    stepBy(right);
    event->accept();
}

}  // namespace corvane
