// The painted backdrops of the chat screen: the prompt bubble (accent wash with an accent outline)
// and the card panel (a fill token with a hairline stroke), both with rounded corners.
#pragma once

#include <QWidget>

#include "ui/design/CVColor.hpp"

namespace corvane {

class ChatBubble : public QWidget {
public:
    explicit ChatBubble(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ChatCardPanel : public QWidget {
public:
    ChatCardPanel(CVDynamicColor fill, double radius, QWidget* parent = nullptr)
        : QWidget(parent), fill_(fill), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CVDynamicColor fill_;
    double radius_;
};

}  // namespace corvane
