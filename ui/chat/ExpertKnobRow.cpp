/*
 * Describes two whole-number run settings, works out what one click of a stepper would store, and
 * builds the row that shows and edits one of them. The row does not change its own number on a
 * click: the click hands the proposed value to the `store` callback, and the display moves when
 * the owner calls refresh() with the new value. The click handlers and the enabled state of the
 * buttons both go through stepped(), so they agree on where the range ends. An absent value means
 * automatic throughout.
 */
#include "ui/chat/ExpertKnobRow.hpp"

#include <QHBoxLayout>
#include <QToolButton>
#include <algorithm>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/HelpTip.hpp"

namespace corvane {

// The function-local static lives until the program ends, so the returned reference and the
// pointers offered() takes stay valid. The string views point at literals and need no owner.
const ExpertKnob& ExpertKnob::readAhead() {
    static const ExpertKnob knob{"expertReadAhead", "Expert read-ahead",
                                 "How many expert requests may be prepared ahead of use. Auto uses the model's "
                                 "recommended setting.",
                                 0, 4};
    return knob;
}

const ExpertKnob& ExpertKnob::poolSlots() {
    static const ExpertKnob knob{"expertPoolSlots", "Expert pool slots",
                                 "The maximum number of expert weights kept ready for this chat. Auto uses the model's "
                                 "recommended setting.",
                                 1, 64};
    return knob;
}

// Names that match neither knob are ignored, and an empty set gives an empty list. The order comes
// from the list in the loop, not from the set's sorting.
std::vector<ExpertKnob> ExpertKnob::offered(const std::set<std::string>& supportedKnobs) {
    std::vector<ExpertKnob> out;
    for (const ExpertKnob* knob : {&readAhead(), &poolSlots()})
        if (supportedKnobs.contains(std::string(knob->name))) out.push_back(*knob);
    return out;
}

QString ExpertKnob::valueText(std::optional<std::int64_t> stored) {
    return stored ? QString::number(*stored) : QStringLiteral("Auto");
}

std::int64_t ExpertKnob::stepperValue(std::optional<std::int64_t> stored) const { return stored.value_or(lower); }

// With a range of 0 to 4, an absent value counts as 0: up gives 1 and down gives none. A stored 9
// is first clamped to 4, so down gives 3 and up gives none. From automatic, the lower bound itself
// is reached by stepping up and then down again.
std::optional<std::int64_t> ExpertKnob::stepped(std::optional<std::int64_t> stored, bool up) const {
    // A stored number outside the range (an older document) steps back into it.
    const std::int64_t at = std::clamp(stepperValue(stored), lower, upper);
    if (up) {
        if (at >= upper) return std::nullopt;
        return at + 1;
    }
    if (at <= lower) return std::nullopt;
    return at - 1;
}

namespace {

QToolButton* expertKnobStepButton(const QString& text, const QString& spoken, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setFont(CVType::figure());
    button->setFixedSize(22, 22);
    CVAccessibility::setLabel(button, spoken);
    return button;
}

}  // namespace

ExpertKnobRow::ExpertKnobRow(const ExpertKnob& knob, std::optional<std::int64_t> stored,
                             std::function<void(std::optional<std::int64_t>)> store, QWidget* parent)
    : QWidget(parent), knob_(knob), stored_(stored) {
    // The size is passed along because a string_view does not promise a terminating null.
    const QString title = QString::fromUtf8(knob.title.data(), static_cast<qsizetype>(knob.title.size()));
    const QString help = QString::fromUtf8(knob.help.data(), static_cast<qsizetype>(knob.help.size()));
    setObjectName(QString::fromUtf8(knob.name.data(), static_cast<qsizetype>(knob.name.size())));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget((new CVText(title, CVType::body(), CVColor::ink, this))->wrapping(), 0, Qt::AlignVCenter);
    row->addWidget(new HelpTip(help, HelpTip::moreInformationLabel(help), this), 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addSpacing(8);
    // Stays empty until the refresh() at the end of the constructor fills it.
    value_ = new CVText(QString(), CVType::figure(), CVColor::ink, this);
    row->addWidget(value_, 0, Qt::AlignVCenter);
    // The stepper: its label is hidden, each half speaks its direction.
    down_ = expertKnobStepButton(QStringLiteral("−"), QStringLiteral("decrease ") + title.toLower(), this);
    up_ = expertKnobStepButton(QStringLiteral("+"), QStringLiteral("increase ") + title.toLower(), this);
    row->addWidget(down_);
    row->addWidget(up_);
    reset_ = new QToolButton(this);
    reset_->setAutoRaise(true);
    reset_->setToolTip(QStringLiteral("Use automatic value"));
    CVAccessibility::setLabel(reset_, QStringLiteral("use automatic value"));
    auto* inner = new QHBoxLayout(reset_);
    inner->setContentsMargins(2, 2, 2, 2);
    inner->addWidget(new CVSymbolView("arrow.counterclockwise", 12, CVColor::inkSecondary, reset_));
    reset_->setFixedSize(18, 18);
    row->addWidget(reset_);

    // Writes come only from clicks, never from a refresh.
    connect(down_, &QToolButton::clicked, this, [this, store] {
        // Reads stored_ at the time of the click, so the step starts from the last refreshed value
        // and not from the one given at construction.
        if (const auto next = knob_.stepped(stored_, false); next && store) store(next);
    });
    connect(up_, &QToolButton::clicked, this, [this, store] {
        if (const auto next = knob_.stepped(stored_, true); next && store) store(next);
    });
    connect(reset_, &QToolButton::clicked, this, [store] {
        if (store) store(std::nullopt);
    });
    // Must come last, since it uses value_ and all three buttons.
    refresh(stored);
}

// Only displays: it does not call `store`, so an owner may call it from within its own store
// callback without causing a loop.
void ExpertKnobRow::refresh(std::optional<std::int64_t> stored) {
    stored_ = stored;
    value_->setText(ExpertKnob::valueText(stored));
    down_->setEnabled(knob_.stepped(stored, false).has_value());
    up_->setEnabled(knob_.stepped(stored, true).has_value());
    reset_->setVisible(stored.has_value());
}

QString ExpertKnobRow::valueShown() const { return value_->text(); }

}  // namespace corvane
