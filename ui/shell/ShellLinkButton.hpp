// A text link of the window shell with a symbol before or after its title: the settings' "Back to
// app" and the General page's memory-budget figure. Its whole padded rectangle takes the click.
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <string>

#include "ui/design/CVColor.hpp"

namespace corvane {

class ShellLinkButton : public QAbstractButton {
public:
    enum class SymbolSide { leading, trailing };

    ShellLinkButton(const QString& title, std::string symbol, SymbolSide side, const QFont& font, CVDynamicColor color,
                    QMargins padding, QWidget* parent = nullptr);

    CVDynamicColor color() const { return color_; }
    const std::string& symbol() const { return symbol_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int symbolSpacing = 8;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int symbolSize() const;

    std::string symbol_;
    SymbolSide side_;
    QFont font_;
    CVDynamicColor color_;
    QMargins padding_;
};

}  // namespace corvane
