// A model's reply drawn as light markdown in a read-only text view, with an optional caret after
// the last character. A new source re-renders only from the previous last block onwards, so a
// reply that streams in changes the document only at its end.
#pragma once

#include <QTextCharFormat>
#include <QTextEdit>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "answer-markdown/CVAnswerMarkdown.hpp"
#include "answer-markdown/StreamingMarkdown.hpp"

namespace corvane {

class AnswerText : public QTextEdit {
public:
    explicit AnswerText(QWidget* parent = nullptr);

    void setSource(const std::string& source);
    void setCaret(std::optional<QString> caret);
    const std::string& source() const { return source_; }
    const std::vector<CVAnswerMarkdown::Block>& blocks() const { return blocks_; }
    // Document positions where the rendered blocks start.
    const std::vector<int>& blockStarts() const { return blockStarts_; }
    // Where the last render started rewriting the document.
    int lastRenderStart() const { return lastRenderStart_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    // The caret's own colour, drawn with it; none draws it in its block's text colour.
    virtual std::optional<QColor> caretForeground() const { return std::nullopt; }
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void render(std::size_t firstBlock);
    void insertBlock(const CVAnswerMarkdown::Block& block, bool last, bool first);
    void insertCaret(bool codeBlock);
    QTextCharFormat caretFormat(QTextCharFormat format) const;
    QTextCharFormat blockBaseFormat(const CVAnswerMarkdown::Block& block) const;
    QTextCharFormat runFormat(const QTextCharFormat& base, const markdown::InlineRun& run) const;
    // Draws the growth of the last block by appending to it, when it only grew at its end.
    bool appendToLastBlock(const CVAnswerMarkdown::Block& previous);
    std::string source_;
    StreamingMarkdown reader_;
    std::optional<QString> caret_;
    std::vector<CVAnswerMarkdown::Block> blocks_;
    // Document position where each rendered block starts.
    std::vector<int> blockStarts_;
    int lastRenderStart_ = 0;
    // The inline runs drawn in the last block; empty when it is code or nothing is drawn.
    std::vector<markdown::InlineRun> lastRuns_;
    // Heights measured at other widths than the document's own, until the document or font changes.
    mutable std::map<int, int> heightsByWidth_;
};

}  // namespace corvane
