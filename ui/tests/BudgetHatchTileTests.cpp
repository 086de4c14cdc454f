// The tiled hatch against the stroked lines it stands in for: the same pixels (to within blending
// rounding) at whole and fractional anchors, under clips and offsets, and the painters it refuses.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>

#include "ui/budget/HatchTile.hpp"
#include "ui/kit/Hatch.hpp"

namespace corvane {
namespace {

// Both renderings share this size, so they can be compared pixel by pixel. The widest case, 240
// from the left edge, fills it exactly.
constexpr int hatchTileImageWidth = 240;
constexpr int hatchTileImageHeight = 40;

// The hatch as the bar strokes it: lines anchored at the rect's top left, clipped to the rect.
QImage hatchTileStroked(const QRectF& rect, QColor color, double spacing, const QRectF& clip) {
    QImage image(hatchTileImageWidth, hatchTileImageHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(250, 248, 240));
    QPainter painter(&image);
    painter.setClipRect(clip);
    // Intersecting keeps the caller's clip as well. A plain second setClipRect would replace the
    // first, and the span case would paint its whole rect.
    painter.setClipRect(rect, Qt::IntersectClip);
    painter.setRenderHint(QPainter::Antialiasing);
    // The width of 1.5 has to equal the one handed to HatchTile::fill, or the two images would
    // differ by design.
    painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    // The move comes after clipping, because Qt fixes a clip in the coordinates current when it is
    // set. The path starts at its own origin and needs the shift, while the clips are already in
    // image coordinates.
    painter.translate(rect.x(), rect.y());
    painter.drawPath(Hatch::diagonalPath(rect.width(), rect.height(), spacing));
    painter.end();
    return image;
}

// The tiled counterpart, with the same background and clips. There is no translate, since the fill
// takes the rect where it stands. The fill's answer goes out through the pointer, because a
// refused fill leaves a plain background that looks like any other image.
QImage hatchTileTiled(const QRectF& rect, QColor color, double spacing, const QRectF& clip, bool* filled) {
    QImage image(hatchTileImageWidth, hatchTileImageHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(250, 248, 240));
    QPainter painter(&image);
    painter.setClipRect(clip);
    painter.setClipRect(rect, Qt::IntersectClip);
    *filled = HatchTile::fill(painter, rect, color, spacing, 1.5);
    painter.end();
    return image;
}

// The largest difference of any channel of any pixel.
int hatchTileWorstDifference(const QImage& a, const QImage& b) {
    // The maximum is kept rather than a mean, so one misplaced line can't be averaged away. Red
    // 200 against 197 with the other channels equal gives 3. The second image must be at least as
    // large as the first, whose size drives the loops.
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            worst = std::max({worst, std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                              std::abs(p.blue() - q.blue()), std::abs(p.alpha() - q.alpha())});
        }
    }
    return worst;
}

TEST(BudgetHatchTile, PaintsTheStrokedLinesPixels) {
    struct Case {
        const char* name;
        QRectF rect;
        QColor color;
        QRectF clip;
    };
    const QRectF all(0, 0, hatchTileImageWidth, hatchTileImageHeight);
    // The spacing stays at 5 while the anchor, width, colour and clip vary. Left edges and widths
    // may be fractional, but tops and heights are whole, as the fill requires. The narrow case
    // covers 101.6 to 104.8, less than one period.
    const Case cases[] = {
        {"whole anchor", QRectF(20, 5, 180, 30), QColor(200, 30, 40, 140), all},
        {"fractional anchor", QRectF(37.3, 5, 150.4, 30), QColor(200, 30, 40, 140), all},
        {"anchor just under a whole pixel", QRectF(12.999, 0, 200, 30), QColor(20, 20, 20, 120), all},
        {"anchor at the left edge", QRectF(0, 5, 240, 30), QColor(90, 90, 120, 200), all},
        {"narrower than one period", QRectF(101.6, 5, 3.2, 30), QColor(200, 30, 40, 255), all},
        {"clipped to a span", QRectF(30.7, 5, 200, 30), QColor(200, 30, 40, 140), QRectF(90, 0, 40, 40)},
        {"opaque colour", QRectF(44.5, 10, 120, 20), QColor(0, 0, 0), all},
    };
    for (const auto& c : cases) {
        bool filled = false;
        const QImage tiled = hatchTileTiled(c.rect, c.color, 5, c.clip, &filled);
        ASSERT_TRUE(filled) << c.name;
        const QImage stroked = hatchTileStroked(c.rect, c.color, 5, c.clip);
        // Up to 4 of 255 per channel is put down to rounding in the blending. A line shifted by a
        // good part of a pixel would differ by far more at these opacities.
        EXPECT_LE(hatchTileWorstDifference(tiled, stroked), 4) << c.name;
    }
}

// Row 20 runs through the rect, which spans 5 to 35 down, while rows 2 and 37 lie just outside it.
TEST(BudgetHatchTile, DrawsLinesAndNothingOutsideTheRect) {
    bool filled = false;
    const QRectF rect(50.5, 5, 100, 30);
    const QImage image = hatchTileTiled(rect, QColor(0, 0, 0), 5, QRectF(0, 0, 240, 40), &filled);
    ASSERT_TRUE(filled);
    const QColor background(250, 248, 240);
    int marked = 0;
    for (int x = 0; x < hatchTileImageWidth; ++x) {
        if (image.pixelColor(x, 20) != background) ++marked;
        EXPECT_EQ(image.pixelColor(x, 2), background) << "above the rect at " << x;
        EXPECT_EQ(image.pixelColor(x, 37), background) << "below the rect at " << x;
    }
    // Lines 1.5 wide every 5 pixels: a good part of the row, never all of it.
    EXPECT_GT(marked, 30);
    // A solid fill would mark at least 100 columns of the 100-pixel span and fail here, while a
    // blank one fails the lower bound.
    EXPECT_LT(marked, 100);
    EXPECT_EQ(image.pixelColor(45, 20), background);
    EXPECT_EQ(image.pixelColor(160, 20), background);
}

TEST(BudgetHatchTile, RefusesWhatTilesCannotMatch) {
    struct Case {
        const char* name;
        QTransform transform;
        QRectF rect;
        double spacing;
    };
    // Each case breaks a single condition and keeps the rest acceptable, so a refusal points at
    // that condition alone.
    const Case cases[] = {
        {"scaled painter", QTransform::fromScale(2, 2), QRectF(10, 0, 50, 10), 5},
        {"painter off the pixel grid", QTransform::fromTranslate(0.5, 0), QRectF(10, 0, 50, 30), 5},
        {"fractional spacing", QTransform(), QRectF(10, 0, 50, 30), 4.5},
        {"fractional height", QTransform(), QRectF(10, 0, 50, 29.5), 5},
        {"fractional top", QTransform(), QRectF(10, 0.25, 50, 30), 5},
    };
    for (const auto& c : cases) {
        QImage image(hatchTileImageWidth, hatchTileImageHeight, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setTransform(c.transform);
        EXPECT_FALSE(HatchTile::fill(painter, c.rect, Qt::black, c.spacing, 1.5)) << c.name;
        painter.end();
        // This pixel lies inside the painted area of each case. The scaled rect, for one, lands on
        // 20 to 120 across and 0 to 20 down.
        EXPECT_EQ(image.pixelColor(40, 10), QColor(Qt::white)) << c.name << " drew something";
    }
}

}  // namespace
}  // namespace corvane
