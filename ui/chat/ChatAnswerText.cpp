#include "ui/chat/ChatAnswerText.hpp"

#include <QTextDocument>
#include <cmath>

namespace corvane {

ChatAnswerText::ChatAnswerText(QWidget* parent) : AnswerText(parent) {}

bool ChatAnswerText::hasOverlongWord(std::string_view text) {
    std::size_t run = 0;
    for (const char c : text) {
        run = (c == ' ' || c == '\n' || c == '\t' || c == '\r') ? 0 : run + 1;
        if (run > overlongWordBytes) return true;
    }
    return false;
}

void ChatAnswerText::setReply(const std::string& source) {
    const auto mode = hasOverlongWord(source) ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere;
    if (wordWrapMode() != mode) setWordWrapMode(mode);
    setSource(source);
}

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

// The height comes from heightForWidth; a minimum measured at a stale width (a widget not yet laid
// out is 100 pixels wide) would hold the transcript far taller than its rows.
QSize ChatAnswerText::minimumSizeHint() const { return {0, document()->isEmpty() ? 0 : fontMetrics().lineSpacing()}; }

void ChatAnswerText::resizeEvent(QResizeEvent* event) {
    AnswerText::resizeEvent(event);
    // The document follows the viewport's width; the height for that width follows from it.
    if (document()->textWidth() != viewport()->width()) document()->setTextWidth(viewport()->width());
    updateGeometry();
}

}  // namespace corvane
