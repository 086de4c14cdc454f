#include "ui/shell/ShellLines.hpp"

#include <QPainter>

#include "ui/design/CVContrast.hpp"

namespace corvane {
namespace {

// Painted in the hairline colour of the current contrast at every paint, so that a change of
// appearance or contrast recolours it.
class ShellDividerLine : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), CVContrast::current().hairline().resolved(this));
    }
};

}  // namespace

QFrame* shellDivider(QWidget* parent, QFrame::Shape shape) {
    auto* line = new ShellDividerLine(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Plain);
    if (shape == QFrame::VLine) {
        line->setFixedWidth(1);
    } else {
        line->setFixedHeight(1);
    }
    return line;
}

}  // namespace corvane
