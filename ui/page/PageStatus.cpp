/*
 * Looks up everything a status tone needs (colours, spoken word, symbol) in pageStatusToneStyle
 * and builds the small status widgets from it. The three dot-and-text lines share one layout:
 * dotColumn sets the dot level with the text's first line, and the text takes the remaining width.
 * Widgets that paint look their colours up again in paintEvent and resolve them against
 * themselves, so no resolved colour is stored. Dots, symbols and separators are hidden from
 * accessibility; the status and row lines and the note speak through labels on the outer widget.
 */
#include "ui/page/PageStatus.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVContrast.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

// The note background is a field of its own because it doesn't always match the halo: ready has a
// success halo but an interactive note background, and idle, having no halo, uses the raised
// surface.
CVPageStatusToneStyle pageStatusToneStyle(CVPageStatusTone tone) {
    switch (tone) {
        case CVPageStatusTone::moving:
            return {CVColor::interactive, CVColor::interactiveWash(), QStringLiteral("in progress"),
                    QStringLiteral("info.circle"), CVColor::interactiveWash()};
        case CVPageStatusTone::ready:
            return {CVColor::success, CVColor::successWash(), QStringLiteral("ready"),
                    QStringLiteral("checkmark.circle"), CVColor::interactiveWash()};
        case CVPageStatusTone::idle:
            return {CVColor::inkTertiary, std::nullopt, QStringLiteral("not available"), QStringLiteral("info.circle"),
                    CVColor::surfaceRaised};
        case CVPageStatusTone::attention:
            return {CVColor::warning, CVColor::warningWash(), QStringLiteral("needs attention"),
                    QStringLiteral("exclamationmark.triangle"), CVColor::warningWash()};
    }
    // Reached only by a value outside the four enumerators. The nested call takes the idle case,
    // so it goes one level deep.
    return pageStatusToneStyle(CVPageStatusTone::idle);
}

// For ready this gives "status, ready".
QString pageStatusLabel(CVPageStatusTone tone) {
    return QStringLiteral("status, ") + pageStatusToneStyle(tone).spokenWord;
}

CVStatusDot::CVStatusDot(CVPageStatusTone tone, int diameter, QWidget* parent)
    : QWidget(parent), tone_(tone), diameter_(diameter) {
    // Leaves 3 px on each side for the halo: a dot of 8 makes a 14 by 14 widget. paintEvent relies
    // on the same 3.
    setFixedSize(diameter + 6, diameter + 6);
    // Clicks on the dot go to the widget beneath, so a row stays clickable there.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    CVAccessibility::hide(this);
}

void CVStatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const auto style = pageStatusToneStyle(tone_);
    // The halo fills the whole widget and must come first, or it would cover the dot.
    if (style.halo) {
        painter.setBrush(style.halo->resolved(this));
        painter.drawEllipse(QRectF(rect()));
    }
    painter.setBrush(style.dot.resolved(this));
    painter.drawEllipse(QRectF(3, 3, diameter_, diameter_));
}

namespace {

// The dot beside the first line of a text: its top placed so that it sits `baselineOffset` above the
// text's first baseline (the dot widget carries 3 px of halo on each side).
QWidget* dotColumn(CVPageStatusTone tone, int diameter, int baselineOffset, const QFont& textFont, QWidget* parent) {
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    const int ascent = QFontMetrics(textFont).ascent();
    // With an ascent of 14 and an offset of 7 the margin is 14 - 7 - 3 = 4; the dot starts 3 px
    // lower, at 7, which is 7 above the baseline. A small ascent would give a negative margin, so
    // it stops at 0.
    layout->setContentsMargins(0, std::max(0, ascent - baselineOffset - 3), 0, 0);
    layout->addWidget(new CVStatusDot(tone, diameter, column));
    // Takes up the extra height when the text wraps, keeping the dot at the first line.
    layout->addStretch(1);
    return column;
}

}  // namespace

CVStatusLine::CVStatusLine(CVPageStatusTone tone, const QString& sentence, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // The dot widget already ends in 3 px of halo room, so 5 more make a visible gap of 8.
    row->setSpacing(8 - 3);
    row->addWidget(dotColumn(tone, 8, 7, CVType::pageBody(), this));
    row->addWidget((new CVText(sentence, CVType::pageBody(), CVColor::inkSecondary, this))->wrapping(), 1);
    // The tone is the label and the sentence the value, so the status is still spoken though the
    // dot is hidden.
    CVAccessibility::setLabel(this, pageStatusLabel(tone));
    CVAccessibility::setValue(this, sentence);
}

// Stays on one line and elides a long phrase, where the other two lines wrap. It sets no label or
// value on itself.
CVReadinessLine::CVReadinessLine(CVPageStatusTone tone, const QString& phrase, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8 - 3);
    // A dot 7 high starting 6 above the baseline ends 1 below it, as does the status line's dot of
    // 8 starting at 7.
    row->addWidget(dotColumn(tone, 7, 6, CVType::pageBody(), this));
    row->addWidget(new CVElidedText(phrase, CVType::pageBody(), CVColor::inkSecondary, Qt::ElideRight, this), 1);
}

CVRowStatus::CVRowStatus(CVPageStatusTone tone, const QString& sentence, Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8 - 3);
    row->addWidget(dotColumn(tone, 7, 6, CVType::pageBody(), this));
    auto* text = (new CVText(sentence, CVType::pageBody(), CVColor::inkSecondary, this))->wrapping();
    // Aligns the text within its own column only; the dot keeps its place at the row's start.
    text->setAlignment(alignment);
    row->addWidget(text, 1);
    CVAccessibility::setLabel(this, pageStatusLabel(tone));
    CVAccessibility::setValue(this, sentence);
}

CVHairline::CVHairline(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    CVAccessibility::hide(this);
}

void CVHairline::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Asks for the current contrast at each paint, so a repaint is enough to pick up a change.
    painter.fillRect(rect(), CVContrast::current().hairline().resolved(this));
}

CVInlineNote::CVInlineNote(const QString& message, std::optional<QString> title, CVPageStatusTone tone,
                           std::optional<QString> systemImage, QWidget* parent)
    : QWidget(parent), tone_(tone) {
    const auto style = pageStatusToneStyle(tone);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    // A given image replaces only the tone's symbol; its colour and the note's background still
    // follow the tone.
    auto* symbol = new CVSymbolView(systemImage.value_or(style.noteSymbol).toStdString(), 14, style.dot, this);
    CVAccessibility::hide(symbol);
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    if (title) {
        QFont medium = CVType::pageBody();
        medium.setWeight(QFont::Medium);
        texts->addWidget((new CVText(*title, medium, CVColor::ink, this))->wrapping());
    }
    texts->addWidget((new CVText(message, CVType::pageBody(), CVColor::inkSecondary, this))->wrapping());
    row->addLayout(texts, 1);
    // Joins both texts into one label: "Storage" and "Almost full" read as "Storage, Almost full".
    // The tone's spoken word is not part of it.
    CVAccessibility::setLabel(this, title ? *title + QStringLiteral(", ") + message : message);
}

void CVInlineNote::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedPath(QRectF(rect()), CVRadius::card),
                     pageStatusToneStyle(tone_).noteBackground.resolved(this));
}

}  // namespace corvane
