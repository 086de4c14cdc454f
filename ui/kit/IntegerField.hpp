// A compact field for one whole number inside a closed range: non-numerals are dropped as typed;
// Return or leaving the field commits the number, clamped into the range.
#pragma once

#include <QLineEdit>
#include <cstdint>
#include <functional>
#include <optional>

namespace corvane {

class IntegerField : public QLineEdit {
public:
    IntegerField(std::int64_t value, std::int64_t lower, std::int64_t upper, const QString& accessibilityLabel,
                 std::optional<int> width, std::function<void(std::int64_t)> store, QWidget* parent = nullptr);

    // The host's value changed; the text follows only while the field is not being edited.
    void setValue(std::int64_t value);
    std::int64_t value() const { return value_; }

    // Empty text: the current value. Otherwise an optional sign and ASCII digits read as signed 64-bit
    // (anything else, or out of range: the current value), then clamped into [lower, upper].
    static std::int64_t parsedValue(const QString& text, std::int64_t lower, std::int64_t upper, std::int64_t current);
    // Characters that are not numerals removed.
    static QString filtered(const QString& text);
    // max(72, ceil(digit width × widest bound's characters + 20)).
    static int defaultWidth(std::int64_t lower, std::int64_t upper, qreal digitWidth);
    static qreal digitWidth();

    void commit();

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    std::int64_t value_;
    std::int64_t lower_;
    std::int64_t upper_;
    std::function<void(std::int64_t)> store_;
};

}  // namespace corvane
