// A reply's markdown text whose height, at the width it is laid out at, comes from its own document
// layout (which lays out only what changed), so a reply that grows token by token is measured in
// time proportional to the change rather than to the whole reply.
#pragma once

#include <string_view>

#include "ui/markdown/AnswerText.hpp"

namespace corvane {

class ChatAnswerText : public AnswerText {
public:
    // Words longer than this many bytes can never fit a line: a text holding one wraps anywhere,
    // since breaking such a word at word boundaries takes time quadratic in its length.
    static constexpr std::size_t overlongWordBytes = 512;

    explicit ChatAnswerText(QWidget* parent = nullptr);
    // Shows a reply: chooses the wrapping, then renders from the previous last block.
    void setReply(const std::string& source);
    static bool hasOverlongWord(std::string_view text);
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace corvane
