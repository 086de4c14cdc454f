/*
 * Draws parsed markdown blocks into a text document and keeps that document in step with a growing
 * source. A new source goes through the streaming reader, is compared with the blocks already
 * drawn, and is then either appended to the last block or redrawn from the first changed one. The
 * block list, the block start positions, the runs of the last block and the caret text all
 * describe what the document holds, so code that edits the document must update them together.
 * Each content change also empties the height cache that the size hints rely on.
 */
#include "ui/markdown/AnswerText.hpp"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <algorithm>

#include "ui/design/CVColor.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

using Kind = CVAnswerMarkdown::Block::Kind;

// Text blocks of quotes carry this state, so the bar at their leading edge can be painted.
constexpr int answerQuoteState = 1;

// Line breaks inside a block stay inside its one text block.
QString answerLines(const std::string& text) {
    // QTextCursor::insertText starts a new text block at a newline. That would split a quote into
    // several blocks, while the state that draws its bar is set on one block only.
    QString out = QString::fromStdString(text);
    out.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
    return out;
}

QTextCharFormat answerBaseFormat(const QFont& font, const QColor& color) {
    QTextCharFormat format;
    format.setFont(font);
    format.setForeground(color);
    return format;
}

}  // namespace

AnswerText::AnswerText(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFont(CVType::body());
    // Without a margin the document's height is the height of the text alone, which heightForWidth
    // returns as the view's height.
    document()->setDocumentMargin(0);
    // A read-only view keeps no undo history of its renders.
    document()->setUndoRedoEnabled(false);
    // Appending, redrawing and moving the caret all end in this signal, so none of them has to
    // clear the heights itself.
    connect(document(), &QTextDocument::contentsChanged, this, [this] { heightsByWidth_.clear(); });
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void AnswerText::setSource(const std::string& source) {
    // The reader keeps the blocks closed before this growth; only the rest is compared.
    const auto& next = reader_.read(source);
    // Blocks before the previous last one keep their place; the rest is drawn again.
    const std::size_t keepable = blocks_.empty() ? 0 : blocks_.size() - 1;
    // Comparing starts at the blocks the reader vouches for. With 5 blocks drawn and 3 kept by the
    // reader, the loop below starts at index 3 and stops at 4 at the latest, so the last drawn
    // block is always handled as changed.
    std::size_t first = std::min({reader_.keptBlocks(), keepable, next.size()});
    while (first < keepable && first < next.size() && next[first] == blocks_[first]) ++first;
    const bool onlyLastChanged = !blocks_.empty() && first == keepable && next.size() == blocks_.size();
    // Copied before blocks_ is overwritten below, since appending needs the old block's kind and
    // indent.
    const std::optional<CVAnswerMarkdown::Block> previousLast =
        onlyLastChanged ? std::optional(blocks_.back()) : std::nullopt;
    // Only the blocks from here on are copied from the reader; the ones before it are the same in
    // both lists.
    const std::size_t same = std::min({reader_.keptBlocks(), blocks_.size(), next.size()});
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(same), blocks_.end());
    blocks_.insert(blocks_.end(), next.begin() + static_cast<std::ptrdiff_t>(same), next.end());
    source_ = source;
    // Both paths read blocks_, so it has to hold the new blocks by now. A refused append has not
    // touched the document, and render can start from its usual state.
    if (previousLast && appendToLastBlock(*previousLast)) return;
    render(first);
}

bool AnswerText::appendToLastBlock(const CVAnswerMarkdown::Block& previous) {
    const auto& block = blocks_.back();
    // Code is never appended to: its text lies inside a frame, while the append below writes at
    // the end of the document, which is behind that frame. Without recorded runs there is nothing
    // to compare the new text with.
    if (block.kind != previous.kind || block.indent != previous.indent ||
        std::holds_alternative<Kind::Code>(block.kind.value) || lastRuns_.empty()) {
        return false;
    }
    // The block only grew at its end when every run drawn but the last is unchanged and the last
    // drawn run, in the same style, begins the new one.
    auto runs = CVAnswerMarkdown::inlineText(block.text);
    const std::size_t open = lastRuns_.size() - 1;
    // Fewer runs than were drawn means that drawn text changed its meaning, for instance when a
    // closing marker arrives, and text at the end cannot mend that.
    if (runs.size() < lastRuns_.size()) return false;
    for (std::size_t i = 0; i < open; ++i) {
        if (runs[i] != lastRuns_[i]) return false;
    }
    if (runs[open].style != lastRuns_[open].style || runs[open].link != lastRuns_[open].link ||
        !runs[open].text.starts_with(lastRuns_[open].text)) {
        return false;
    }

    const QTextCharFormat base = blockBaseFormat(block);
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (caret_) {
        // The caret is ordinary text at the end of the document, so it is taken out first and put
        // back after the new text. This counts on caret_ being exactly what was drawn last.
        cursor.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor, static_cast<int>(caret_->size()));
        cursor.removeSelectedText();
    }
    lastRenderStart_ = cursor.position();
    // Only the new tail of the open run is inserted: with "Hel" drawn and "Hello" read, this adds
    // "lo". Runs that follow it are new and go in whole.
    cursor.insertText(answerLines(runs[open].text.substr(lastRuns_[open].text.size())), runFormat(base, runs[open]));
    for (std::size_t i = open + 1; i < runs.size(); ++i)
        cursor.insertText(answerLines(runs[i].text), runFormat(base, runs[i]));
    if (caret_) cursor.insertText(*caret_, caretFormat(base));
    cursor.endEditBlock();
    lastRuns_ = std::move(runs);
    updateGeometry();
    return true;
}

// Appending and full drawing both take their base format from here, so text added later looks like
// the text before it.
QTextCharFormat AnswerText::blockBaseFormat(const CVAnswerMarkdown::Block& block) const {
    const CVAppearance appearance = appearanceOf(this);
    QTextCharFormat base = answerBaseFormat(CVType::body(), CVColor::ink.resolved(appearance));
    if (std::holds_alternative<Kind::Heading>(block.kind.value)) base.setFont(CVType::headline());
    if (std::holds_alternative<Kind::Quote>(block.kind.value)) {
        base.setForeground(CVColor::inkSecondary.resolved(appearance));
    }
    return base;
}

QTextCharFormat AnswerText::runFormat(const QTextCharFormat& base, const markdown::InlineRun& run) const {
    QTextCharFormat format = base;
    if (run.style.emphasis) format.setFontItalic(true);
    if (run.style.strong) format.setFontWeight(QFont::Bold);
    if (run.style.strikethrough) format.setFontStrikeOut(true);
    if (run.style.code) {
        // setFont replaces all font properties, including the italic, bold and strike-out set
        // above, so a code run looks the same whatever other styles it carries.
        format.setFont(CVType::make(CVType::subheadlineSize, CVType::Design::monospaced, QFont::Normal));
        format.setBackground(CVColor::hairline.withOpacity(0.55).resolved(appearanceOf(this)));
    }
    return format;
}

void AnswerText::setCaret(std::optional<QString> caret) {
    caret_ = std::move(caret);
    // Redrawing the last block at once removes the old caret and draws the new one, which keeps
    // caret_ in step with the document for the next append.
    render(blocks_.empty() ? 0 : blocks_.size() - 1);
}

void AnswerText::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) heightsByWidth_.clear();
    // Colours are resolved when a block is drawn: a new appearance draws every block again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        // The flag keeps a palette change that arrives during this redraw from starting another
        // one inside it.
        static thread_local bool rendering = false;
        if (!rendering) {
            rendering = true;
            render(0);
            rendering = false;
        }
    }
}

void AnswerText::render(std::size_t firstBlock) {
    // One edit: the document lays out the changed blocks once, when the edit ends.
    QTextCursor edit(document());
    // Edit blocks belong to the document, so the insertions that insertBlock and insertCaret make
    // through their own cursors count as part of this edit.
    edit.beginEditBlock();
    lastRuns_.clear();
    // Starting at block 0, or at a block with no recorded position, means drawing the whole
    // document again.
    if (firstBlock == 0 || firstBlock >= blockStarts_.size()) {
        document()->clear();
        blockStarts_.clear();
        lastRenderStart_ = 0;
        firstBlock = 0;
    } else {
        // For any block but the first this position is the end of the block before it, so the
        // removal takes the separator between them too, and findBlock(start) finds the kept block.
        const int start = blockStarts_[firstBlock];
        // Removing the redrawn blocks joins the last kept block with the first removed one, which
        // would hand it the removed block's state (a quote's bar): the kept block keeps its own.
        const int keptState = document()->findBlock(start).userState();
        QTextCursor cursor(document());
        cursor.setPosition(start);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        document()->findBlock(start).setUserState(keptState);
        blockStarts_.resize(firstBlock);
        lastRenderStart_ = start;
    }
    for (std::size_t i = firstBlock; i < blocks_.size(); ++i) {
        // characterCount() includes the final paragraph separator, so this is the end position
        // before the block goes in. After a first block "Hello" the count is 6 and the next start
        // is 5; the text itself begins at 6, behind the new separator.
        blockStarts_.push_back(document()->characterCount() - 1);
        insertBlock(blocks_[i], i + 1 == blocks_.size(), i == 0);
    }
    // With no blocks there is no last block to draw the caret, so it stands alone in the empty
    // document.
    if (blocks_.empty() && caret_) insertCaret(false);
    edit.endEditBlock();
    // The size hints follow the document's height, so the layout has to ask for them again.
    updateGeometry();
}

QTextCharFormat AnswerText::caretFormat(QTextCharFormat format) const {
    if (const auto colour = caretForeground()) format.setForeground(*colour);
    return format;
}

void AnswerText::insertCaret(bool codeBlock) {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    const CVAppearance appearance = appearanceOf(this);
    cursor.insertText(*caret_, caretFormat(answerBaseFormat(codeBlock ? CVType::pagePath() : CVType::body(),
                                                            CVColor::ink.resolved(appearance))));
}

void AnswerText::insertBlock(const CVAnswerMarkdown::Block& block, bool last, bool first) {
    const CVAppearance appearance = appearanceOf(this);
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    QTextBlockFormat blockFormat;
    blockFormat.setTopMargin(first ? 0 : CVSpace::s);
    const QColor ink = CVColor::ink.resolved(appearance);
    const QTextCharFormat base = blockBaseFormat(block);
    const bool isCode = std::holds_alternative<Kind::Code>(block.kind.value);
    if (std::holds_alternative<Kind::Quote>(block.kind.value)) blockFormat.setLeftMargin(12);
    const bool isListItem = std::holds_alternative<Kind::Ordered>(block.kind.value) ||
                            std::holds_alternative<Kind::Bullet>(block.kind.value);
    if (isListItem) blockFormat.setLeftMargin(block.indent * 16);

    // An empty document already holds one text block. The first block reuses it; inserting another
    // would leave an empty line at the top.
    if (!first) {
        cursor.insertBlock(blockFormat, base);
    } else {
        cursor.setBlockFormat(blockFormat);
        cursor.setBlockCharFormat(base);
    }
    // This state is what paintEvent looks for; -1 is Qt's value for a block with no state.
    cursor.block().setUserState(std::holds_alternative<Kind::Quote>(block.kind.value) ? answerQuoteState : -1);

    if (isCode) {
        QTextFrameFormat frame;
        frame.setBackground(CVColor::hairline.withOpacity(0.45).resolved(appearance));
        frame.setPadding(12);
        frame.setBorder(0);
        frame.setTopMargin(first ? 0 : CVSpace::s);
        QTextFrame* box = cursor.insertFrame(frame);
        QTextCursor inside = box->firstCursorPosition();
        const auto& language = std::get<Kind::Code>(block.kind.value).language;
        if (language) {
            QTextCharFormat eyebrowFormat =
                answerBaseFormat(CVType::label(), CVColor::inkTertiary.resolved(appearance));
            eyebrowFormat.setFontLetterSpacingType(QFont::AbsoluteSpacing);
            eyebrowFormat.setFontLetterSpacing(0.6);
            eyebrowFormat.setFontCapitalization(QFont::AllUppercase);
            inside.insertText(QString::fromStdString(*language), eyebrowFormat);
            // The language name gets a paragraph of its own, and the code starts in a second one
            // inside the same frame.
            QTextBlockFormat codeLine;
            codeLine.setTopMargin(4);
            inside.insertBlock(codeLine);
        }
        inside.insertText(answerLines(block.text), answerBaseFormat(CVType::pagePath(), ink));
        if (last && caret_) inside.insertText(*caret_, caretFormat(answerBaseFormat(CVType::pagePath(), ink)));
        // Empty runs make the next append refuse, so a growing code block is redrawn whole each
        // time.
        if (last) lastRuns_.clear();
        return;
    }

    if (isListItem) {
        QString marker = QStringLiteral("\u2022");
        if (const auto* ordered = std::get_if<Kind::Ordered>(&block.kind.value)) {
            marker = QString::number(ordered->number) + QStringLiteral(".");
        }
        QTextCharFormat markerFormat = base;
        markerFormat.setForeground(CVColor::inkSecondary.resolved(appearance));
        // The marker is not part of the recorded runs, so the comparison for an append sees only
        // the item's text. Item 3 of an ordered list gets "3." and two spaces.
        cursor.insertText(marker + QStringLiteral("  "), markerFormat);
    }
    auto runs = CVAnswerMarkdown::inlineText(block.text);
    for (const auto& run : runs) cursor.insertText(answerLines(run.text), runFormat(base, run));
    if (last) lastRuns_ = std::move(runs);
    if (last && caret_) cursor.insertText(*caret_, caretFormat(base));
}

void AnswerText::paintEvent(QPaintEvent* event) {
    QTextEdit::paintEvent(event);
    QPainter painter(viewport());
    const QColor bar = CVColor::hairline.resolved(this);
    const QPointF offset(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (block.userState() != answerQuoteState) continue;
        // A quote is one text block however many lines it has, so one bar from the top of its
        // first line to the bottom of its last covers it all. The 12 taken from the line's left
        // edge matches the left margin that insertBlock gives quotes.
        const QTextLayout* layout = block.layout();
        if (layout == nullptr || layout->lineCount() == 0) continue;
        const QPointF origin = layout->position() + offset;
        const qreal top = origin.y() + layout->lineAt(0).y();
        const qreal bottom = origin.y() + layout->lineAt(layout->lineCount() - 1).rect().bottom();
        const qreal left = origin.x() + layout->lineAt(0).x() - 12;
        painter.fillRect(QRectF(std::max<qreal>(0, left), top, 2, bottom - top), bar);
    }
}

QSize AnswerText::sizeHint() const {
    // Before the view has been given a width, the height is worked out for 400 pixels.
    return {QTextEdit::sizeHint().width(), heightForWidth(width() > 0 ? width() : 400)};
}

QSize AnswerText::minimumSizeHint() const { return {0, blocks_.empty() && !caret_ ? 0 : heightForWidth(width())}; }

int AnswerText::heightForWidth(int width) const {
    if (blocks_.empty() && !caret_) return 0;
    if (const auto found = heightsByWidth_.find(width); found != heightsByWidth_.end()) return found->second;
    // The height is measured on a copy, because setting a text width on the shown document would
    // lay it out anew. Copying costs time on long replies, which is why results are kept per
    // width.
    QTextDocument* copy = document()->clone();
    copy->setTextWidth(width);
    // Rounded up, so that a height of 41.2 gives 42 and the last line is not cut.
    const int height = static_cast<int>(std::ceil(copy->size().height()));
    delete copy;
    // A few widths come up while a layout settles; more than that means the width keeps moving.
    if (heightsByWidth_.size() >= 8) heightsByWidth_.clear();
    heightsByWidth_.emplace(width, height);
    return height;
}

}  // namespace corvane
