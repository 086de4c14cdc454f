// The chat screen's symbols: the shared set, turned by an angle (the disclosure chevrons), plus the
// three only this screen draws ("stop.circle", "slider.horizontal.3", "chevron.down").
#pragma once

#include <QWidget>
#include <string>

#include "ui/design/CVColor.hpp"

namespace corvane {

class ChatSymbol : public QWidget {
public:
    ChatSymbol(std::string name, int size, CVDynamicColor color, QWidget* parent = nullptr);
    void setName(std::string name);
    const std::string& name() const { return name_; }
    // Clockwise, in degrees, about the centre.
    void setRotation(qreal degrees);
    qreal rotation() const { return rotation_; }
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    int size_;
    CVDynamicColor color_;
    qreal rotation_ = 0;
};

}  // namespace corvane
