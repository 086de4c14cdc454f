/*
 * Pins the design layer to exact results: colours for each appearance tested, font sizes, symbol
 * names and the pixels that the background helpers paint. Colour tokens are resolved either for a
 * named appearance or by way of a palette, and the tests hold both routes to the same values.
 * Painting is checked by reading single pixels back from an image or a widget grab, so no window
 * has to be shown.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "ui/design/CVColor.hpp"
#include "ui/design/CVContrast.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVTheme.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {
namespace {

TEST(DesignColors, HighContrastAppearancesUseTheirBaseValues) {
    EXPECT_EQ(CVColor::canvas.resolved(CVAppearance::highContrastDark), QColor(0x0B, 0x0D, 0x10));
    EXPECT_EQ(CVColor::canvas.resolved(CVAppearance::highContrastLight), QColor(0xF7, 0xF8, 0xFA));
    EXPECT_EQ(CVColor::interactive.resolved(CVAppearance::dark), QColor(0x6D, 0x8F, 0xF0));
}

TEST(DesignColors, EmeraldAndExpertsAlwaysAgree) {
    // The two tokens are separate names that must resolve to one colour; a change to either has to
    // be made in both.
    for (const auto appearance : {CVAppearance::light, CVAppearance::dark})
        EXPECT_EQ(CVColor::emerald.resolved(appearance), CVColor::experts.resolved(appearance));
}

TEST(DesignColors, WashesAreTheirTokenAtAnOpacity) {
    const QColor wash = CVColor::warningWash().resolved(CVAppearance::dark);
    // QColor::rgb() leaves out the alpha, so this compares the colour alone and the opacity is
    // checked by itself below.
    EXPECT_EQ(wash.rgb(), CVColor::warning.resolved(CVAppearance::dark).rgb());
    // Alpha is stored in whole steps, so it can't be compared exactly: in 8 bits, 0.12 x 255 =
    // 30.6 becomes 31, which reads back as about 0.1216.
    EXPECT_NEAR(wash.alphaF(), 0.12, 0.005);
    EXPECT_NEAR(CVColor::successWash().resolved(CVAppearance::light).alphaF(), 0.16, 0.005);
    EXPECT_NEAR(CVColor::interactiveWash().resolved(CVAppearance::light).alphaF(), 0.14, 0.005);
}

TEST(DesignColors, PaletteSwitchResolvesTheOtherValue) {
    const QPalette light = CVTheme::palette(CVAppearance::light);
    const QPalette dark = CVTheme::palette(CVAppearance::dark);
    // The appearance must be recoverable from the palette alone, since a widget's palette is what
    // a switch changes.
    EXPECT_EQ(appearanceOf(light), CVAppearance::light);
    EXPECT_EQ(appearanceOf(dark), CVAppearance::dark);
    EXPECT_EQ(light.color(QPalette::WindowText), CVColor::ink.resolved(CVAppearance::light));
    EXPECT_EQ(dark.color(QPalette::WindowText), CVColor::ink.resolved(CVAppearance::dark));
    EXPECT_EQ(dark.color(QPalette::Window), QColor(0x0B, 0x0D, 0x10));
}

TEST(DesignContrast, HairlineFollowsIncreasedContrast) {
    EXPECT_EQ(CVContrast{false}.hairline(), CVColor::hairline);
    EXPECT_EQ(CVContrast{true}.hairline(), CVColor::inkTertiary);
    // The fixed settings need a named object: a temporary would be gone before current() reads
    // them on the next line.
    ScopedAccessibilitySettings settings(std::make_shared<FixedAccessibilitySettings>(true, false));
    EXPECT_TRUE(CVContrast::current().increased);
}

TEST(DesignFonts, TextStylesHaveTheirPixelSizes) {
    EXPECT_EQ(CVType::title().pixelSize(), 17);
    EXPECT_EQ(CVType::pageTitle().pixelSize(), 22);
    EXPECT_EQ(CVType::pageHeadlineFigure().pixelSize(), 26);
    EXPECT_EQ(CVType::headline().pixelSize(), 13);
    EXPECT_EQ(CVType::headline().weight(), QFont::DemiBold);
    EXPECT_EQ(CVType::body().pixelSize(), 11);
    EXPECT_EQ(CVType::label().pixelSize(), 10);
    EXPECT_TRUE(CVType::bodyItalic().italic());
    // Comparing addresses shows that repeated calls return the same font object, not a fresh copy.
    EXPECT_EQ(&CVType::figure(), &CVType::figure());
}

// The card's 1-pixel stroke lies wholly inside the card: nothing is painted outside its bounds and
// the outermost pixel row of each edge's middle carries the stroke colour.
TEST(DesignCardBackground, StrokeStaysInsideTheBounds) {
    // The card of 30 x 20 at (5, 5) covers columns 5 to 34 and rows 5 to 24, which leaves a margin
    // of 5 pixels on each side where stray paint would show.
    QImage image(40, 30, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so the margin test would mean nothing without this
    // fill.
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixels are read.
        QPainter painter(&image);
        paintCardBackground(painter, QRectF(5, 5, 30, 20), Qt::white, QColor(255, 0, 0), 10);
    }
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (x < 5 || x >= 35 || y < 5 || y >= 25) {
                EXPECT_EQ(qAlpha(image.pixel(x, y)), 0) << x << "," << y;
            }
    // Column 20 is the middle of the card. Rows 5 and 24 are its first and last rows and carry the
    // stroke, while row 15 shows the fill.
    EXPECT_EQ(QColor(image.pixel(20, 5)), QColor(255, 0, 0));
    EXPECT_EQ(QColor(image.pixel(20, 24)), QColor(255, 0, 0));
    EXPECT_EQ(QColor(image.pixel(20, 15)), QColor(Qt::white));
}

TEST(DesignSymbols, EveryUsedNameResolves) {
    for (const char* name :
         {"info.circle", "clock", "checkmark.circle.fill", "exclamationmark.triangle.fill", "doc.on.doc", "checkmark",
          "folder", "chevron.right", "checkmark.circle", "exclamationmark.triangle", "text.bubble", "tray"}) {
        // A name has to be known and also give an outline that isn't empty; a known name with an
        // empty path would draw nothing.
        EXPECT_TRUE(CVSymbols::has(name)) << name;
        EXPECT_FALSE(CVSymbols::path(name, 16).isEmpty()) << name;
    }
    EXPECT_FALSE(CVSymbols::has("no.such.symbol"));
}

}  // namespace
}  // namespace corvane

#include <QListWidget>

#include "ui/design/CVBackgrounds.hpp"

namespace corvane {
namespace {

TEST(DesignBackgrounds, SurfaceFillFollowsTheAppearance) {
    QWidget widget;
    widget.resize(10, 10);
    // Set once, before either palette. The fill must therefore be resolved when the widget paints,
    // or the second grab would still show the dark colour.
    surfaceBackground(&widget);
    widget.setPalette(CVTheme::palette(CVAppearance::dark));
    const QImage dark = widget.grab().toImage();
    EXPECT_EQ(QColor(dark.pixel(5, 5)), CVColor::surface.resolved(CVAppearance::dark));
    widget.setPalette(CVTheme::palette(CVAppearance::light));
    const QImage light = widget.grab().toImage();
    EXPECT_EQ(QColor(light.pixel(5, 5)), CVColor::surface.resolved(CVAppearance::light));
}

TEST(DesignBackgrounds, SidebarListHasNoFrame) {
    QListWidget list;
    // A list widget has a frame by default, so its absence is the work of this call.
    sidebarListStyle(&list);
    EXPECT_EQ(list.frameShape(), QFrame::NoFrame);
}

}  // namespace
}  // namespace corvane
