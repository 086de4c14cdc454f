// Figures that say where they come from (measured, declared, projected) in look and in speech:
// ValueText, the instrument readout (label over figure) and the metric row (label left, value right).
#pragma once

#include <QWidget>
#include <optional>

#include "ui/design/CVColor.hpp"
#include "ui/design/CVText.hpp"

namespace corvane {

enum class ValueProvenance { measured, declared, projected };

struct ValueTextWording {
    // The text shown: "≈ " before a projected figure.
    static QString shownText(const QString& text, ValueProvenance provenance);
    // The spoken label: ", declared, not yet checked against files" or "approximately …, a projection".
    static QString spokenText(const QString& text, ValueProvenance provenance);
};

class ValueText : public CVText {
public:
    ValueText(const QString& text, ValueProvenance provenance, std::optional<QFont> font = std::nullopt,
              std::optional<CVDynamicColor> color = std::nullopt, QWidget* parent = nullptr);
    static const QFont& defaultFont(ValueProvenance provenance);
    static CVDynamicColor defaultColor(ValueProvenance provenance);
};

class MetricReadout : public QWidget {
public:
    MetricReadout(const QString& label, const QString& value, std::optional<QString> unit,
                  std::optional<QString> provenance, CVDynamicColor valueColor, std::optional<QString> spokenValue,
                  QWidget* parent = nullptr);
    static QString accessibilityValue(const QString& value, const std::optional<QString>& unit,
                                      const std::optional<QString>& spokenValue);
};

class MetricRow : public QWidget {
public:
    MetricRow(const QString& label, const QString& value, ValueProvenance provenance,
              std::optional<CVDynamicColor> valueColor, std::optional<QString> detail, QWidget* parent = nullptr);
    // The value on one line, its middle elided when space runs short.
    CVElidedText* valueText() const { return value_; }

private:
    CVElidedText* value_ = nullptr;
};

}  // namespace corvane
