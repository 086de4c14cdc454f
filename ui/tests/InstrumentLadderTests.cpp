// The layer ladder: its progress texts, spoken value, cell tooltip, row and grid geometry (the
// narrow strip where cells must touch), pixels and the cell tooltip on hover.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QToolTip>

#include "ui/instruments/LayerLadder.hpp"

namespace corvane {
namespace {

// Numbers the cells in sequence from firstIndex, so a cell's index can differ from its position in
// the vector: with count 4 and firstIndex 2 the indices are 2 to 5.
std::vector<LayerCell> ladderCells(std::size_t count, LayerCell::Status status, std::int64_t firstIndex = 0) {
    std::vector<LayerCell> cells(count);
    for (std::size_t i = 0; i < count; ++i) {
        cells[i].index = firstIndex + static_cast<std::int64_t>(i);
        cells[i].status = status;
    }
    return cells;
}

// Positions 0 to 5 are done, 6 and 9 computing, 7 staged and the other 52 pending. With two
// computing cells and a staged one between them the texts have to choose, and position 6 must win.
std::vector<LayerCell> ladderMixed() {
    auto cells = ladderCells(61, LayerCell::Status::pending, 0);
    for (std::size_t i = 0; i < 6; ++i) cells[i].status = LayerCell::Status::done;
    cells[6].status = LayerCell::Status::computing;
    cells[9].status = LayerCell::Status::computing;
    cells[7].status = LayerCell::Status::staged;
    return cells;
}

struct LadderTextCase {
    const char* name;
    std::vector<LayerCell> cells;
    std::string progress;
    std::string spoken;
    // gtest finds this friend by argument lookup and prints the case's name in a failure instead
    // of the raw contents of the struct.
    friend void PrintTo(const LadderTextCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentLadderTexts : public ::testing::TestWithParam<LadderTextCase> {};

TEST_P(InstrumentLadderTexts, NameTheFirstComputingOrStagedCell) {
    EXPECT_EQ(layerProgressText(GetParam().cells), GetParam().progress);
    EXPECT_EQ(LayerLadder::accessibilitySummary(GetParam().cells), GetParam().spoken);
}

// Starts at index 2, so the first staged cell sits at position 2 but has index 4. That tells a
// text built from the index apart from one built from the position.
std::vector<LayerCell> ladderStagedOnly() {
    auto cells = ladderCells(4, LayerCell::Status::done, 2);
    cells[2].status = LayerCell::Status::staged;
    cells[3].status = LayerCell::Status::staged;
    return cells;
}

// The number in a spoken layer is the cell's index plus one, while the total is the count of
// cells. The staged case therefore reads "layer 5 of 4": index 4 plus one, out of four cells. Its
// progress text says nothing of staging, unlike the computing case, where both texts name layer 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstrumentLadderTexts,
    ::testing::Values(LadderTextCase{"empty", {}, "Not reported", "not reported"},
                      LadderTextCase{"twoComputingNamesTheEarlier", ladderMixed(), "layer 7 of 61, 6 done",
                                     "6 of 61 layers complete, layer 7 of 61 is computing"},
                      LadderTextCase{"allDone", ladderCells(61, LayerCell::Status::done), "61 of 61 layers done",
                                     "61 of 61 layers complete"},
                      LadderTextCase{"stagedIsSpokenNotShownAndIndexPlusOne", ladderStagedOnly(), "2 of 4 layers done",
                                     "2 of 4 layers complete, layer 5 of 4 is staged"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstrumentLadder, CellTooltipListsItsFacts) {
    LayerCell cell;
    cell.index = 11;
    cell.storedBytes = 1'520'000'000;
    cell.widenedBytes = 2'040'000'000;
    cell.wallSeconds = 0.187;
    cell.wasStaged = true;
    EXPECT_EQ(layerCellHelpText(cell), "layer 12, stored 1.52 GB, widened 2.04 GB, 0.187 s, staged");
    // An unset time drops out of the text altogether, while the NaN set below keeps its place and
    // shows a dash.
    cell.wallSeconds.reset();
    cell.wasStaged = false;
    EXPECT_EQ(layerCellHelpText(cell), "layer 12, stored 1.52 GB, widened 2.04 GB, serial");
    cell.wallSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(layerCellHelpText(cell), "layer 12, stored 1.52 GB, widened 2.04 GB, \u2014, serial");
}

// The row member holds the expected gap first and the expected cell width second.
struct LadderRowCase {
    const char* name;
    std::size_t count;
    double width;
    LayerLadderRow row;
    friend void PrintTo(const LadderRowCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentLadderRow : public ::testing::TestWithParam<LadderRowCase> {};

// The 3 is the widest a cell may get and the 18 is the strip's height. The last rect's right edge
// is a sum of many fractions, hence the small tolerance. A NaN width fails the comparison with
// zero, so that case skips the edge checks but must still return one rect per cell.
TEST_P(InstrumentLadderRow, FitsTheCellsToTheWidth) {
    const auto& c = GetParam();
    const auto row = LayerLadder::rowLayout(c.count, c.width, 3);
    EXPECT_DOUBLE_EQ(row.gap, c.row.gap);
    EXPECT_DOUBLE_EQ(row.cellWidth, c.row.cellWidth);
    const auto rects = LayerLadder::rowRects(c.count, c.width, 3, 18);
    ASSERT_EQ(rects.size(), c.count);
    if (c.count > 0 && c.width > 0) {
        EXPECT_LE(rects.back().right(), c.width + 1e-9) << "the row stays inside the strip";
        EXPECT_GT(rects.back().width(), 0) << "no cell vanishes";
    }
}

// At width 200, 60 gaps of 1 leave 140 for 61 cells, about 2.3 each. At 400 the share would be 340
// / 61, about 5.6, and is capped at 3. At 120 the gaps would leave 60 / 61, just under one point,
// so the gap becomes 0 and each cell gets 120 / 61.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstrumentLadderRow,
    ::testing::Values(LadderRowCase{"none", 0, 200, {0, 0}}, LadderRowCase{"oneCellIsCapped", 1, 200, {1, 3}},
                      LadderRowCase{"oneCellNarrowStrip", 1, 2, {1, 2}},
                      LadderRowCase{"sixtyOneAt200", 61, 200, {1, 140.0 / 61}},
                      LadderRowCase{"sixtyOneAt400", 61, 400, {1, 3}},
                      LadderRowCase{"sixtyOneAt50Touch", 61, 50, {0, 50.0 / 61}},
                      LadderRowCase{"justBelowOnePointEach", 61, 120, {0, 120.0 / 61}},
                      LadderRowCase{"nanWidth", 61, std::numeric_limits<double>::quiet_NaN(), {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// 61 cells make a row of 32 and a row of 29. Two rows of 9 with a gap of 2 fill the height of 20,
// which puts the second row at y 11. Columns are also 2 apart, so 31 gaps leave 138 for the first
// row and 28 gaps leave 144 for the second.
TEST(InstrumentLadder, GridCutsRowsOfThirtyTwo) {
    const auto rects = LayerLadder::gridRects(61, 200, 20);
    ASSERT_EQ(rects.size(), 61u);
    EXPECT_DOUBLE_EQ(rects[0].height(), 9);
    EXPECT_DOUBLE_EQ(rects[31].y(), 0);
    EXPECT_DOUBLE_EQ(rects[32].y(), 11);
    EXPECT_DOUBLE_EQ(rects[0].width(), (200 - 2 * 31) / 32.0);
    EXPECT_DOUBLE_EQ(rects[32].width(), (200 - 2 * 28) / 29.0) << "the shorter last row has wider cells";
    EXPECT_NEAR(rects[60].right(), 200, 1e-9);
    EXPECT_TRUE(LayerLadder::gridRects(0, 200, 20).empty());
}

TEST(InstrumentLadder, ManyCellsLayOutInOnePass) {
    // A hundred thousand cells: linear work, every rect finite.
    const auto rects = LayerLadder::rowRects(100'000, 300, 3, 18);
    EXPECT_EQ(rects.size(), 100'000u);
    // Gaps of 1 would need far more than 300, so the cells touch. QRectF stores its width
    // directly, which lets this comparison be exact.
    EXPECT_EQ(rects.back().width(), 300.0 / 100'000);
    EXPECT_EQ(layerProgressText(ladderCells(100'000, LayerCell::Status::done)), "100000 of 100000 layers done");
}

TEST(InstrumentLadder, CellsArePaintedFourPixelsApartAt400) {
    LayerLadder ladder(3, 18, false);
    ladder.setCells(ladderCells(61, LayerCell::Status::done));
    ladder.resize(400, 18);
    QImage image(ladder.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    // DrawChildren without DrawWindowBackground leaves the white fill in place, so a gap shows up
    // as white.
    ladder.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const QColor done = CVColor::inkTertiary.resolved(CVAppearance::light);
    // A 3 pixel cell and a 1 pixel gap repeat every 4 pixels. Cell 60 covers x 240 to 242, so x
    // 300 lies past the end of the row.
    for (const int i : {0, 1, 30, 60}) {
        for (int x = 4 * i; x <= 4 * i + 2; ++x) EXPECT_EQ(image.pixelColor(x, 9), done) << "cell " << i << " x " << x;
        EXPECT_EQ(image.pixelColor(4 * i + 3, 9), QColor(Qt::white)) << "gap after cell " << i;
    }
    EXPECT_EQ(image.pixelColor(300, 9), QColor(Qt::white)) << "the row ends before the strip does";
}

TEST(InstrumentLadder, OffersProgressAndCellTooltips) {
    LayerLadder ladder(3, 18, false);
    EXPECT_EQ(ladder.progressValue(), 0);
    // An empty ladder reports 0 of 1, so the range has a nonzero maximum before any cells arrive.
    EXPECT_EQ(ladder.progressMaximum(), 1);
    ladder.setCells(ladderMixed());
    EXPECT_EQ(ladder.progressValue(), 6);
    EXPECT_EQ(ladder.progressMaximum(), 61);
    ladder.resize(400, 18);
    ladder.show();
    EXPECT_EQ(ladder.cellAt({4 * 6 + 1, 9}), 6);
    // Cell 6 spans x 24 to 27 and the next starts at 28, so 27.5 falls in the gap.
    EXPECT_EQ(ladder.cellAt({4 * 6 + 3.5, 9}), -1) << "a gap has no cell";
    QHelpEvent help(QEvent::ToolTip, QPoint(4 * 6 + 1, 9), ladder.mapToGlobal(QPoint(4 * 6 + 1, 9)));
    // Sending the event directly avoids waiting for the hover delay.
    QApplication::sendEvent(&ladder, &help);
    EXPECT_EQ(QToolTip::text().toStdString(), layerCellHelpText(ladderMixed()[6]));
    // The tooltip is shared by the whole application, so it is taken down before the test goes on.
    QToolTip::hideText();
    // Qt keeps ownership of the interface, so the test must not delete it.
    auto* accessible = QAccessible::queryAccessibleInterface(&ladder);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::ProgressBar);
    EXPECT_EQ(accessible->text(QAccessible::Value).toStdString(),
              "6 of 61 layers complete, layer 7 of 61 is computing");
    ASSERT_NE(accessible->valueInterface(), nullptr);
    EXPECT_EQ(accessible->valueInterface()->currentValue().toInt(), 6);
    EXPECT_EQ(accessible->valueInterface()->maximumValue().toInt(), 61);
}

}  // namespace
}  // namespace corvane
