/*
 * Both backdrops cover the widget's whole rectangle and resolve their colour tokens against the
 * widget at each paint, so no resolved colour is kept that could go stale.
 */
#include "ui/chat/ChatSurfaces.hpp"

#include <QPainter>

#include "ui/design/CVContrast.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"

namespace corvane {

void ChatBubble::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintCardBackground(painter, rect(), CVColor::accent.withOpacity(0.13).resolved(this),
                        CVColor::accent.withOpacity(0.25).resolved(this), CVRadius::card);
}

void ChatCardPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Fill and radius stay as constructed; the outline follows the contrast in force at this
    // paint.
    paintCardBackground(painter, rect(), fill_.resolved(this), CVContrast::current().hairline().resolved(this), radius_);
}

}  // namespace corvane
