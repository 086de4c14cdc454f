/*
 * Lets the user edit a chat's response limit and reports committed changes through a callback.
 * value_ holds the number last given or committed, and a commit is compared with it before
 * anything is stored. refresh brings in outside values: it updates the field in place while the
 * ceiling stays the same, and replaces it through buildField when the ceiling changes.
 */
#include "ui/chat/ResponseLimitControl.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/IntegerField.hpp"

namespace corvane {

ResponseLimitControl::ResponseLimitControl(std::int64_t value, std::int64_t ceiling, bool isDisabled,
                                           std::function<void(std::int64_t)> store, QWidget* parent)
    : QWidget(parent), value_(value), ceiling_(ceiling), store_(std::move(store)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    stack->addWidget(makeEyebrow(QStringLiteral("Generation"), CVColor::inkSecondary, this));

    fieldRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(fieldRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(
        (new CVText(QStringLiteral("Response limit (tokens)"), CVType::body(), CVColor::ink, fieldRow_))->wrapping(), 1,
        Qt::AlignVCenter);
    row->addSpacing(8);
    stack->addWidget(fieldRow_);
    buildField(value);

    caption_ = new CVText(caption(ceiling, value), CVType::figureSmall(), CVColor::inkTertiary, this);
    stack->addWidget(caption_);
    field_->setEnabled(!isDisabled);
}

// The bounds are given to the field when it is made, so a new ceiling means a new field. A pointer
// obtained earlier from field() must not be kept across such a refresh.
void ResponseLimitControl::buildField(std::int64_t value) {
    auto* row = static_cast<QHBoxLayout*>(fieldRow_->layout());
    if (field_ != nullptr) {
        row->removeWidget(field_);
        // The old field may be the one whose commit led here: let it finish before it goes.
        field_->hide();
        field_->deleteLater();
    }
    field_ = new IntegerField(
        value, 1, upperBound(ceiling_), QStringLiteral("response limit in tokens"), std::nullopt,
        [this](std::int64_t committed) {
            if (committed == value_) return;
            // Recorded before the callback runs, because storing may lead straight back into
            // refresh, which sets value_ itself.
            value_ = committed;
            if (store_) store_(committed);
        },
        fieldRow_);
    row->addWidget(field_, 0, Qt::AlignVCenter);
}

void ResponseLimitControl::refresh(std::int64_t value, std::int64_t ceiling, bool isDisabled) {
    // Set before the field is touched, so a commit of this same number is taken as no change and
    // is not stored.
    value_ = value;
    if (ceiling != ceiling_) {
        ceiling_ = ceiling;
        buildField(value);
    } else {
        field_->setValue(value);
    }
    caption_->setText(caption(ceiling, value));
    // Applied last because buildField may just have made a new field, which does not carry over
    // the old one's enabled state.
    field_->setEnabled(!isDisabled);
}

// Keeps the field's range from being empty: a ceiling of 0 or -5 gives 1, and 200 stays 200.
std::int64_t ResponseLimitControl::upperBound(std::int64_t ceiling) { return std::max<std::int64_t>(ceiling, 1); }

QString ResponseLimitControl::caption(std::int64_t ceiling) {
    return QStringLiteral("1 to ") + QString::fromStdString(CVFormat::integer(upperBound(ceiling))) +
           QStringLiteral(" tokens");
}

// With a ceiling of 200, a value of 150 gives "1 to 200 tokens", while 300 gives "1 to 200 tokens
// fit now; this chat asks for 300".
QString ResponseLimitControl::caption(std::int64_t ceiling, std::int64_t value) {
    if (value <= upperBound(ceiling)) return caption(ceiling);
    return QStringLiteral("1 to ") + QString::fromStdString(CVFormat::integer(upperBound(ceiling))) +
           QStringLiteral(" tokens fit now; this chat asks for ") + QString::fromStdString(CVFormat::integer(value));
}

QString ResponseLimitControl::captionText() const { return caption_->text(); }

}  // namespace corvane
