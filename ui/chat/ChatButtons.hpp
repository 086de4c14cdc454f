// The chat screen's push buttons: small bordered ones and the prominent one tinted with a colour
// token (filled, white title), recoloured when the appearance changes.
#pragma once

#include <QPushButton>

#include "ui/design/CVColor.hpp"

namespace corvane {

class ChatButton : public QPushButton {
public:
    ChatButton(const QString& title, bool prominent, CVDynamicColor tint = CVColor::accent,
               QWidget* parent = nullptr);
    bool isProminent() const { return prominent_; }
    void setTint(CVDynamicColor tint);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyTint();
    bool prominent_;
    CVDynamicColor tint_;
};

}  // namespace corvane
