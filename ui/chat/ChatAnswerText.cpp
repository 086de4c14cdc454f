#include "ui/chat/ChatAnswerText.hpp"

#include <QTextDocument>
#include <cmath>

namespace corvane {

ChatAnswerText::ChatAnswerText(QWidget* parent) : AnswerText(parent) {}

int ChatAnswerText::heightForWidth(int width) const {
    if (width > 0 && document()->textWidth() == width) {
        if (document()->isEmpty()) return 0;
        return static_cast<int>(std::ceil(document()->size().height()));
    }
    return AnswerText::heightForWidth(width);
}

QSize ChatAnswerText::sizeHint() const {
    const int w = width() > 0 ? width() : 400;
    return {w, heightForWidth(w)};
}

QSize ChatAnswerText::minimumSizeHint() const { return {0, heightForWidth(width() > 0 ? width() : 400)}; }

void ChatAnswerText::resizeEvent(QResizeEvent* event) {
    AnswerText::resizeEvent(event);
    // The document follows the viewport's width; the height for that width follows from it.
    if (document()->textWidth() != viewport()->width()) document()->setTextWidth(viewport()->width());
    updateGeometry();
}

}  // namespace corvane
