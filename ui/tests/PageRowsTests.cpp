// The page kit's list rows and notes as widgets: the list row's wide and stacked arrangements at
// their threshold (positions, heights, the trailing content at the right edge), the quiet row's
// first fit, the inline note's symbol, lines and tint per tone, and the row identity's lines.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLayout>
#include <QRegularExpression>
#include <QTest>

#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/page/PageBlocks.hpp"
#include "ui/page/PageLayouts.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {
namespace {

// A box of fixed size, so that a layout can move it but not stretch it, and the expected positions
// follow from plain sums. It has no parent until a row takes it in.
QWidget* pageRowsBox(int width, int height) {
    auto* box = new QWidget();
    box->setFixedSize(width, height);
    return box;
}

// The widget's top-left corner in `row`'s coordinates.
QPoint pageRowsOrigin(const QWidget* child, const QWidget* row) { return child->mapTo(row, QPoint(0, 0)); }

// A row that turns wide at 400 and has a trailing column 150 wide. The boxes are declared before
// the row because members are initialized in that order and the row's initializer uses them.
struct ListRowRig {
    QWidget* leading = pageRowsBox(100, 40);
    QWidget* first = pageRowsBox(60, 10);
    QWidget* second = pageRowsBox(30, 20);
    CVListRow row{400, 150, leading, {first, second}};

    // Shown, so the trailing column's own layout hears its resize (a hidden widget's resize is
    // held back until it is shown).
    void layOut(int width) {
        row.show();
        // The row gets the very height it asks for at this width, so no spare height can shift the
        // contents.
        row.resize(width, row.heightForWidth(width));
        QApplication::processEvents();
    }
};

TEST(CVListRowWidget, AtTheMinimumWideWidthTheColumnsSitSideBySide) {
    ListRowRig rig;
    rig.layOut(400);
    // Leading column 400 - 16 - 150 = 234 wide; trailing column at 234 + 16.
    EXPECT_EQ(pageRowsOrigin(rig.leading, &rig.row), QPoint(0, 12));
    EXPECT_EQ(pageRowsOrigin(rig.first, &rig.row).y(), 12);
    EXPECT_EQ(pageRowsOrigin(rig.first, &rig.row).x() + rig.first->width(), 400) << "right edge of the trailing column";
    EXPECT_EQ(pageRowsOrigin(rig.second, &rig.row).x() + rig.second->width(), 400);
    EXPECT_EQ(pageRowsOrigin(rig.second, &rig.row).y(), 12 + 10 + 4) << "4 between trailing views";
    // The first box is 60 wide and ends at 400, so it starts at 340, well inside the column that
    // begins at 250.
    EXPECT_GE(pageRowsOrigin(rig.first, &rig.row).x(), 234 + 16);
    // The taller of leading (40) and trailing (10 + 4 + 20), padded 12 above and below.
    EXPECT_EQ(rig.row.heightForWidth(400), 40 + 24);
}

TEST(CVListRowWidget, OnePointNarrowerTheTrailingColumnStacksUnderTheLeadingAtTheRightEdge) {
    ListRowRig rig;
    rig.layOut(399);
    EXPECT_EQ(pageRowsOrigin(rig.leading, &rig.row), QPoint(0, 12));
    EXPECT_EQ(pageRowsOrigin(rig.first, &rig.row).y(), 12 + 40 + 8) << "8 below the leading content";
    EXPECT_EQ(pageRowsOrigin(rig.first, &rig.row).x() + rig.first->width(), 399);
    EXPECT_EQ(pageRowsOrigin(rig.second, &rig.row).x() + rig.second->width(), 399);
    // Stacked, the heights add up instead of the taller side winning: 40 + 8 + 34 + 24 = 106,
    // against 64 one point wider.
    EXPECT_EQ(rig.row.heightForWidth(399), 40 + 8 + (10 + 4 + 20) + 24);
}

TEST(CVListRowWidget, AWideRowNarrowerThanItsTrailingColumnGivesTheLeadingNoWidth) {
    QWidget* leading = new QWidget();
    QWidget* trailing = pageRowsBox(20, 10);
    // The threshold of 50 keeps the row wide at 100, although its trailing column asks for 300.
    // The leading width would be 100 - 16 - 300 = -216, which must be held at 0.
    CVListRow row(50, 300, leading, {trailing});
    row.resize(100, row.heightForWidth(100));
    // The row is never shown, so its layout is run directly; a resize alone would not place the
    // children yet.
    row.layout()->setGeometry(QRect(0, 0, 100, row.heightForWidth(100)));
    EXPECT_EQ(leading->width(), 0);
    // The box's parent is the trailing column, whose start is measured here: leading width 0 plus
    // the gap of 16.
    EXPECT_EQ(trailing->parentWidget()->mapTo(&row, QPoint(0, 0)).x(), 16) << "the trailing column starts 16 in";
}

TEST(CVQuietRowWidget, BothSidesOnOneLineWhenTheyFitElseStacked) {
    // The row is given functions that make new widgets on each call, not the widgets themselves,
    // so it can build a side more than once.
    CVQuietRow row([] { return pageRowsBox(120, 20); }, [] { return std::vector<QWidget*>{pageRowsBox(50, 20)}; });
    const int wideHeight = row.heightForWidth(400);
    row.show();
    const auto settleAt = [&](int width) {
        row.resize(width, row.heightForWidth(width));
        QApplication::processEvents();
    };
    settleAt(400);
    EXPECT_TRUE(row.firstFit()->showsWide());
    settleAt(150);
    EXPECT_FALSE(row.firstFit()->showsWide()) << "120 + 16 + 12 + 50 does not fit in 150";
    EXPECT_GT(row.heightForWidth(150), wideHeight) << "stacked, the row grows";
    // Going back to 400 shows that the choice is made anew at each width and does not stick once
    // the row has stacked.
    settleAt(400);
    EXPECT_TRUE(row.firstFit()->showsWide()) << "wide again once it fits";
}

// The texts come in the order the child search finds them, so the expected lists also fix the
// order of the title and the message.
std::vector<QString> pageRowsTexts(const QWidget& widget) {
    std::vector<QString> texts;
    for (const CVText* text : widget.findChildren<CVText*>()) texts.push_back(text->text());
    return texts;
}

TEST(CVInlineNoteWidget, ShowsTheTitleOnlyWhenGivenAndPaintsTheTonesBackground) {
    const CVInlineNote plain(QStringLiteral("The drive is slow."), std::nullopt, CVPageStatusTone::attention,
                             std::nullopt);
    EXPECT_EQ(pageRowsTexts(plain), std::vector<QString>{QStringLiteral("The drive is slow.")});
    EXPECT_EQ(plain.accessibleName(), QStringLiteral("The drive is slow."));

    CVInlineNote titled(QStringLiteral("Reads stay slow."), QStringLiteral("USB drive"), CVPageStatusTone::idle,
                        QStringLiteral("externaldrive"));
    EXPECT_EQ(pageRowsTexts(titled),
              (std::vector<QString>{QStringLiteral("USB drive"), QStringLiteral("Reads stay slow.")}));
    EXPECT_EQ(titled.accessibleName(), QStringLiteral("USB drive, Reads stay slow."));

    // The tone's tint (a wash, so partly transparent) fills the note away from its text and its
    // rounded corners, drawn on a transparent image.
    for (const CVPageStatusTone tone :
         {CVPageStatusTone::moving, CVPageStatusTone::ready, CVPageStatusTone::idle, CVPageStatusTone::attention}) {
        CVInlineNote note(QStringLiteral("m"), std::nullopt, tone, std::nullopt);
        note.resize(200, 60);
        QImage image(note.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // Passing only DrawChildren leaves out the window background, so the sampled pixel holds
        // nothing but what the note itself paints.
        note.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Compared premultiplied, as the image stores it, so a faint wash loses no precision.
        const QRgb expected = qPremultiply(pageStatusToneStyle(tone).noteBackground.resolved(&note).rgba());
        // Samples row 30, column 180 of the 200 by 60 image. The scan line is read directly
        // because QImage::pixel() would convert the value back from its premultiplied form.
        const QRgb shown = reinterpret_cast<const QRgb*>(image.constScanLine(image.height() / 2))[image.width() - 20];
        // One step of difference per channel is allowed for rounding in the blending.
        EXPECT_NEAR(qAlpha(shown), qAlpha(expected), 1) << static_cast<int>(tone);
        EXPECT_NEAR(qRed(shown), qRed(expected), 1) << static_cast<int>(tone);
        EXPECT_NEAR(qGreen(shown), qGreen(expected), 1) << static_cast<int>(tone);
        EXPECT_NEAR(qBlue(shown), qBlue(expected), 1) << static_cast<int>(tone);
    }
    EXPECT_EQ(pageStatusToneStyle(CVPageStatusTone::ready).noteBackground,
              pageStatusToneStyle(CVPageStatusTone::moving).noteBackground)
        << "ready is tinted like moving, not with the success wash";
}

TEST(CVInlineNoteWidget, ALongMessageWrapsAndTheNoteGrowsWithTheSymbolAtTheTop) {
    // Puts a space after every ninth letter: 400 letters give 44 groups of nine and 4 left over,
    // so the text has places to wrap.
    CVInlineNote note(
        QString(400, QLatin1Char('w')).replace(QRegularExpression(QStringLiteral("(w{9})")), QStringLiteral("\\1 ")),
        std::nullopt, CVPageStatusTone::moving, std::nullopt);
    const int narrow = note.heightForWidth(200);
    const int wide = note.heightForWidth(800);
    EXPECT_GT(narrow, wide);
    note.resize(200, narrow);
    note.layout()->setGeometry(QRect(0, 0, 200, narrow));
    // The symbol view has no meta-object of its own, so it is told from the texts by its C++ type.
    std::vector<const CVSymbolView*> symbols;
    for (const QWidget* child : note.findChildren<QWidget*>())
        if (const auto* symbol = dynamic_cast<const CVSymbolView*>(child)) symbols.push_back(symbol);
    // Exactly one symbol is expected even though the note was given no symbol name. Asserted, as
    // front() on an empty list is undefined.
    ASSERT_EQ(symbols.size(), 1U);
    EXPECT_EQ(symbols.front()->mapTo(&note, QPoint(0, 0)).y(), 12) << "top-aligned inside the 12 of padding";
}

TEST(CVRowIdentityWidget, ShowsOnlyTheLinesItIsGivenBesideATopAlignedMark) {
    QWidget* mark = pageRowsBox(24, 24);
    CVRowIdentity alone(QStringLiteral("Kimi K3"), std::nullopt, std::nullopt, CVColor::warning, mark);
    EXPECT_EQ(pageRowsTexts(alone), std::vector<QString>{QStringLiteral("Kimi K3")});
    // heightForWidth() gives -1 when the height does not depend on the width, and then the size
    // hint's height is used.
    alone.resize(300, alone.heightForWidth(300) > 0 ? alone.heightForWidth(300) : alone.sizeHint().height());
    alone.layout()->setGeometry(QRect(QPoint(0, 0), alone.size()));
    EXPECT_EQ(mark->mapTo(&alone, QPoint(0, 0)).y(), 0) << "the mark is top-aligned with the title";

    CVRowIdentity full(QStringLiteral("Kimi K3"), QStringLiteral("moonshotai"), QStringLiteral("Needs checking"),
                       CVColor::warning, pageRowsBox(24, 24));
    const auto texts = full.findChildren<CVText*>();
    // Asserted before the texts are indexed. Their order is title, second line, note, and only the
    // note may take the colour passed in.
    ASSERT_EQ(texts.size(), 3);
    EXPECT_EQ(texts[0]->text(), QStringLiteral("Kimi K3"));
    EXPECT_EQ(texts[0]->color(), CVColor::ink);
    EXPECT_EQ(texts[1]->text(), QStringLiteral("moonshotai"));
    EXPECT_EQ(texts[1]->color(), CVColor::inkSecondary);
    EXPECT_EQ(texts[2]->text(), QStringLiteral("Needs checking"));
    EXPECT_EQ(texts[2]->color(), CVColor::warning) << "the note takes the caller's colour";
}

}  // namespace
}  // namespace corvane
