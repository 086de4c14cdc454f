// A reply's markdown text whose height, at the width it is laid out at, comes from its own document
// layout (which lays out only what changed), so a reply that grows token by token is measured in
// time proportional to the change rather than to the whole reply.
#pragma once

#include "ui/markdown/AnswerText.hpp"

namespace corvane {

class ChatAnswerText : public AnswerText {
public:
    explicit ChatAnswerText(QWidget* parent = nullptr);
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace corvane
