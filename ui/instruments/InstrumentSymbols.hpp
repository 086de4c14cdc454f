// The symbols the instrument panel names that the design system does not draw yet (empty states,
// the share button), as our own paths; the design system's own drawing wins once it has the name.
#pragma once

#include <QPainterPath>
#include <QWidget>
#include <string>
#include <string_view>

#include "ui/design/CVColor.hpp"

namespace corvane {

struct InstrumentSymbols {
    static bool has(std::string_view name);
    static QPainterPath path(std::string_view name, qreal size);
};

// A symbol in a square of `size` pixels in a colour token; hidden from assistive technologies.
class InstrumentSymbolView : public QWidget {
public:
    InstrumentSymbolView(std::string name, int size, CVDynamicColor color, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    int size_;
    CVDynamicColor color_;
};

}  // namespace corvane
