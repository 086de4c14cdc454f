// The application's widget style: Fusion, with the design system's control metrics and focus ring.
#pragma once

#include <QProxyStyle>

namespace corvane {

class CVStyle : public QProxyStyle {
public:
    CVStyle();
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};

}  // namespace corvane
