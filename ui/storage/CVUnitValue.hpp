// A measured figure: its number (monospaced digits, ink) beside its unit (secondary), or the whole
// text when it does not split, with an optional detail line under it; read as one element.
#pragma once

#include <QWidget>
#include <optional>

namespace corvane {

class CVUnitValue : public QWidget {
public:
    CVUnitValue(const QString& text, std::optional<QString> detail, QWidget* parent = nullptr);
};

}  // namespace corvane
