/*
 * Wraps Qt's Fusion style and replaces a few spacings, one icon size and the tooltip delay,
 * leaving other requests to the base class.
 */
#include "ui/design/CVStyle.hpp"

#include <QStyleFactory>

#include "ui/design/CVMetrics.hpp"

namespace corvane {

// QProxyStyle takes ownership of the style it is given, so nothing here deletes it.
CVStyle::CVStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

int CVStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    switch (metric) {
        case PM_LayoutHorizontalSpacing:
        case PM_LayoutVerticalSpacing:
            return CVSpace::s;
        case PM_ButtonMargin:
            return CVSpace::m;
        case PM_SmallIconSize:
            return 12;
        default:
            return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

int CVStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                       QStyleHintReturn* returnData) const {
    // In milliseconds: the pointer rests half a second before a tooltip appears.
    if (hint == SH_ToolTip_WakeUpDelay) return 500;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

}  // namespace corvane
