/*
 * Strips each edit with filtered() but settles the number only when editing finishes. Then
 * commit() has parsedValue() read and clamp the text, keeps the result in value_, passes it to
 * store_ and writes it back into the field. Text that can't be read gives the current value, so
 * the field ends up showing a number again.
 */
#include "ui/kit/IntegerField.hpp"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QTimer>
#include <cmath>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

IntegerField::IntegerField(std::int64_t value, std::int64_t lower, std::int64_t upper,
                           const QString& accessibilityLabel, std::optional<int> width,
                           std::function<void(std::int64_t)> store, QWidget* parent)
    : QLineEdit(parent), value_(value), lower_(lower), upper_(upper), store_(std::move(store)) {
    setFont(CVType::figure());
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setFrame(false);
    setTextMargins(8, 4, 8, 4);
    setFixedWidth(width.value_or(defaultWidth(lower, upper, digitWidth())));
    setMinimumHeight(24);
    setText(QString::number(value));
    setStyleSheet(
        QStringLiteral("QLineEdit { border: 1px solid palette(mid); border-radius: 6px; "
                       "background: palette(base); }"));
    CVAccessibility::setLabel(this, accessibilityLabel);
    connect(this, &QLineEdit::textEdited, this, [this](const QString& edited) {
        const QString kept = filtered(edited);
        // textEdited comes from user edits alone, so this setText() doesn't call the handler
        // again.
        if (kept != edited) setText(kept);
    });
    connect(this, &QLineEdit::editingFinished, this, [this] { commit(); });
}

void IntegerField::setValue(std::int64_t value) {
    value_ = value;
    // value_ changes even while the field has focus, so an emptied field then commits the new
    // value.
    if (!hasFocus()) setText(QString::number(value));
}

std::int64_t IntegerField::parsedValue(const QString& text, std::int64_t lower, std::int64_t upper,
                                       std::int64_t current) {
    if (text.isEmpty()) return current;
    const QString trimmedSign = text.startsWith('+') || text.startsWith('-') ? text.mid(1) : text;
    if (trimmedSign.isEmpty()) return current;
    for (const QChar c : trimmedSign)
        if (c < '0' || c > '9') return current;
    bool ok = false;
    const qlonglong read = text.toLongLong(&ok, 10);
    // Digits beyond 64 bits, such as 9223372036854775808, end here and are not clamped to the
    // upper bound.
    if (!ok) return current;
    std::int64_t number = read;
    if (number < lower) number = lower;
    if (number > upper) number = upper;
    return number;
}

QString IntegerField::filtered(const QString& text) {
    QString out;
    // isNumber() also lets through numerals other than 0 to 9, such as a superscript two;
    // parsedValue() then keeps the current value.
    for (const QChar c : text)
        if (c.isNumber()) out += c;
    return out;
}

qreal IntegerField::digitWidth() {
    return QFontMetricsF(CVType::make(CVType::subheadlineSize, CVType::Design::monospaced, QFont::Normal))
        .horizontalAdvance(QLatin1Char('0'));
}

int IntegerField::defaultWidth(std::int64_t lower, std::int64_t upper, qreal digitWidth) {
    const auto characters = std::max(QString::number(lower).size(), QString::number(upper).size());
    // The 16 matches the left and right text margins of 8. Bounds 0 and 1000000 at 8 px a digit
    // give 7 × 8 + 20 = 76; with 100000 the sum is 68 and the floor of 72 applies.
    const qreal width = std::ceil(digitWidth * static_cast<qreal>(characters) + 16 + 4);
    return std::max(72, static_cast<int>(width));
}

void IntegerField::commit() {
    const std::int64_t result = parsedValue(text(), lower_, upper_, value_);
    // Set before store_ runs, so a callback that reads value() gets the new number.
    value_ = result;
    if (store_) store_(result);
    setText(QString::number(result));
}

void IntegerField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Queued, so it runs after the focus change has settled (a mouse press would otherwise place the
    // cursor over the selection).
    QTimer::singleShot(0, this, [this] { selectAll(); });
}

}  // namespace corvane
