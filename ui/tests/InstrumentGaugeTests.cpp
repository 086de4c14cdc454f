// The budget gauge: its values from telemetry, breach, spare, figures, spoken sentences, bar
// geometry and pixels, and the placeholder line.
#include <gtest/gtest.h>

#include <QImage>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/instruments/BudgetGauge.hpp"
#include "ui/testing/InstrumentSnapshots.hpp"

namespace corvane {
namespace {

// A decimal gigabyte, so that 2 * gaugeGB is worded as exactly "2.00 GB".
constexpr std::uint64_t gaugeGB = 1'000'000'000;

// All amounts are bytes. The entry is what the process already held before the run, and nullopt
// means it is not known; terminal marks a sample taken after the run.
RunTelemetry gaugeTelemetry(std::uint64_t footprint, std::uint64_t peak, std::uint64_t budget,
                            std::optional<std::uint64_t> entry, bool terminal) {
    return InstrumentSnapshots::footprint(footprint, peak, budget, entry, terminal);
}

// The latched flag reports a breach apart from the sample's own numbers. Either source is enough
// for the "budget was exceeded" sentence: a peak of 5 GB against 4 GB without the flag, or the
// flag with a peak of only 3 GB.
struct GaugeCase {
    const char* name;
    RunTelemetry telemetry;
    bool latched;
    std::string title;
    std::vector<std::string> primary;
    std::vector<std::string> secondary;
    std::string spoken;
    friend void PrintTo(const GaugeCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentGauge : public ::testing::TestWithParam<GaugeCase> {};

TEST_P(InstrumentGauge, FiguresAndSentenceFollowTheSample) {
    const auto& c = GetParam();
    const auto gauge = BudgetGauge::from(c.telemetry, c.latched);
    EXPECT_EQ(gauge.title(), c.title);
    EXPECT_EQ(gauge.primaryFigures(), c.primary);
    EXPECT_EQ(gauge.secondaryFigures(), c.secondary);
    EXPECT_EQ(gauge.accessibilityValue(), c.spoken);
}

// With a known entry the main figure is footprint minus entry: 3 GB - 1 GB shows 2.00 GB. An entry
// above the footprint gives 0 MB, since unsigned subtraction would wrap. Peak is shown without
// deducting the entry, and spare is budget minus peak, with 0 as its floor. After the run the peak
// takes the first place and the process size moves to the second row.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstrumentGauge,
    ::testing::Values(
        GaugeCase{"peakEqualsBudget",
                  gaugeTelemetry(2 * gaugeGB, 4 * gaugeGB, 4 * gaugeGB, std::nullopt, false),
                  false,
                  "Footprint",
                  {"2.00 GB of 4.00 GB", "peak 4.00 GB", "0 MB spare"},
                  {},
                  "2.00 GB of 4.00 GB stated, peak 4.00 GB, 0 MB spare"},
        GaugeCase{"peakAboveBudgetBreachesUnlatched",
                  gaugeTelemetry(2 * gaugeGB, 5 * gaugeGB, 4 * gaugeGB, std::nullopt, false),
                  false,
                  "Footprint",
                  {"2.00 GB of 4.00 GB", "peak 5.00 GB", "0 MB spare"},
                  {},
                  "2.00 GB of 4.00 GB stated, peak 5.00 GB, 0 MB spare, the stated budget was exceeded"},
        GaugeCase{"liveWithEntry",
                  gaugeTelemetry(3 * gaugeGB, 3 * gaugeGB, 4 * gaugeGB, gaugeGB, false),
                  false,
                  "Footprint added",
                  {"2.00 GB of 4.00 GB", "peak 3.00 GB", "1.00 GB spare"},
                  {"Process 3.00 GB", "1.00 GB before this run"},
                  "2.00 GB of 4.00 GB stated, peak 3.00 GB, 1.00 GB spare, the process holds 3.00 GB of which 1.00 GB "
                  "was already held before this run"},
        GaugeCase{"entryAboveFootprintAddsNothing",
                  gaugeTelemetry(gaugeGB, 3 * gaugeGB, 4 * gaugeGB, 2 * gaugeGB, false),
                  false,
                  "Footprint added",
                  {"0 MB of 4.00 GB", "peak 3.00 GB", "1.00 GB spare"},
                  {"Process 1.00 GB", "2.00 GB before this run"},
                  "0 MB of 4.00 GB stated, peak 3.00 GB, 1.00 GB spare, the process holds 1.00 GB of which 2.00 GB was "
                  "already held before this run"},
        GaugeCase{"terminalWithoutEntry",
                  gaugeTelemetry(2 * gaugeGB, 3 * gaugeGB, 4 * gaugeGB, std::nullopt, true),
                  true,
                  "Footprint",
                  {"peak 3.00 GB of 4.00 GB", "1.00 GB spare"},
                  {"Process 2.00 GB after the run"},
                  "peak 3.00 GB of 4.00 GB stated, 1.00 GB spare, the process holds 2.00 GB after the run, the stated "
                  "budget was exceeded"},
        GaugeCase{"terminalWithEntry",
                  gaugeTelemetry(2 * gaugeGB, 3 * gaugeGB, 4 * gaugeGB, gaugeGB, true),
                  false,
                  "Footprint added",
                  {"peak 3.00 GB of 4.00 GB", "1.00 GB spare"},
                  {"Process 2.00 GB after the run", "1.00 GB before this run"},
                  "peak 3.00 GB of 4.00 GB stated, 1.00 GB spare, the process holds 2.00 GB after the run and held "
                  "1.00 GB before it began"}),
    [](const auto& info) { return std::string(info.param.name); });

// Geometry holds the fill width, the peak marker and the budget marker, in that order. At width
// 200 with a 4 GB scale, 2 GB fills 100 and the 3 GB peak falls at 150. Markers sit one less than
// their scaled position, hence 149 and 199, and never below 0. A peak of 8 GB becomes the scale
// itself and moves the 4 GB budget to 99.
TEST(InstrumentGaugeGeometry, ScalesToTheLargerOfBudgetAndPeak) {
    const auto within =
        BudgetGauge::from(gaugeTelemetry(2 * gaugeGB, 3 * gaugeGB, 4 * gaugeGB, std::nullopt, false), false);
    EXPECT_EQ(within.geometry(200), (BudgetGauge::Geometry{100, 149, 199}));
    const auto over =
        BudgetGauge::from(gaugeTelemetry(2 * gaugeGB, 8 * gaugeGB, 4 * gaugeGB, std::nullopt, false), false);
    EXPECT_EQ(over.geometry(200), (BudgetGauge::Geometry{50, 199, 99}));
    // Budget and peak are both zero here, so the scale needs a floor to avoid dividing by zero.
    const auto zero = BudgetGauge::from(gaugeTelemetry(1, 0, 0, std::nullopt, false), false);
    EXPECT_EQ(zero.geometry(200), (BudgetGauge::Geometry{200, 0, 0})) << "a 1-byte scale";
    const auto terminal =
        BudgetGauge::from(gaugeTelemetry(gaugeGB, 3 * gaugeGB, 4 * gaugeGB, std::nullopt, true), false);
    // The peak of 3 GB on a 4 GB scale gives 150; the footprint of 1 GB would give 50.
    EXPECT_EQ(terminal.geometry(200).fillWidth, 150) << "the terminal fill shows the peak";
    // The largest possible values must still scale without overflow.
    const auto huge = BudgetGauge::from(gaugeTelemetry(UINT64_MAX, UINT64_MAX, UINT64_MAX, std::nullopt, false), false);
    EXPECT_EQ(huge.geometry(200), (BudgetGauge::Geometry{200, 199, 199}));
    // A width that is not a number gives an empty bar instead of spreading into the positions.
    EXPECT_EQ(within.geometry(std::numeric_limits<double>::quiet_NaN()), (BudgetGauge::Geometry{0, 0, 0}));
}

// Renders at width 200 so that pixel columns match the positions from geometry(200). Only children
// are drawn, without the window background, over white.
QImage gaugeImage(BudgetGaugeView& view) {
    view.resize(200, view.heightForWidth(200));
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Finds the bar by the first row whose column 170 has the track colour, then steps nine rows down
// into it. Column 170 is bare track only while fill and markers stay clear of it, as with the 2, 3
// and 4 GB sample used below. It returns -1 when no row matches, so callers check before reading
// pixels.
int gaugeBarMiddle(const QImage& image) {
    const QColor track = CVColor::track.resolved(CVAppearance::light);
    for (int y = 0; y < image.height(); ++y) {
        if (image.pixelColor(170, y) == track) return y + 9;
    }
    return -1;
}

TEST(InstrumentGaugeView, PaintsFillAndMarkers) {
    BudgetGaugeView view;
    view.setGauge(BudgetGauge::from(gaugeTelemetry(2 * gaugeGB, 3 * gaugeGB, 4 * gaugeGB, std::nullopt, false), false));
    EXPECT_FALSE(view.showsBreachChip());
    EXPECT_EQ(view.accessibleName().toStdString(), "footprint against stated budget");
    const QImage image = gaugeImage(view);
    const int y = gaugeBarMiddle(image);
    ASSERT_GE(y, 0);
    // Column 50 lies inside the 100-wide fill, 149 and 150 are both covered by the peak marker,
    // and 199 is the budget marker.
    EXPECT_EQ(image.pixelColor(50, y), CVColor::accent.resolved(CVAppearance::light));
    EXPECT_EQ(image.pixelColor(149, y), CVColor::ink.resolved(CVAppearance::light));
    EXPECT_EQ(image.pixelColor(150, y), CVColor::ink.resolved(CVAppearance::light));
    EXPECT_EQ(image.pixelColor(199, y), CVColor::inkTertiary.resolved(CVAppearance::light));
}

TEST(InstrumentGaugeView, ABreachPaintsDangerAndShowsTheChip) {
    BudgetGaugeView view;
    // The peak of 3 GB is within the 4 GB budget, so the danger colour and the chip come from the
    // latched flag alone.
    view.setGauge(BudgetGauge::from(gaugeTelemetry(2 * gaugeGB, 3 * gaugeGB, 4 * gaugeGB, std::nullopt, false), true));
    EXPECT_TRUE(view.showsBreachChip());
    const QImage image = gaugeImage(view);
    const int y = gaugeBarMiddle(image);
    ASSERT_GE(y, 0);
    EXPECT_EQ(image.pixelColor(50, y), CVColor::danger.resolved(CVAppearance::light));
    EXPECT_EQ(image.pixelColor(199, y), CVColor::danger.resolved(CVAppearance::light));
}

TEST(InstrumentGaugePlaceholder, NamesTheAcceptedBudget) {
    EXPECT_EQ(budgetPlaceholderLine(std::nullopt), "Not reported");
    RunAcceptance acceptance;
    // Amounts keep three significant digits, so 12 GB reads "12.0 GB" where 2 GB reads "2.00 GB".
    acceptance.declaredBudgetBytes = 12 * gaugeGB;
    EXPECT_EQ(budgetPlaceholderLine(acceptance), "Budget 12.0 GB");
    // Without an acceptance the placeholder speaks the same phrase in lower case.
    BudgetGaugePlaceholder placeholder;
    EXPECT_EQ(CVAccessibility::value(&placeholder).toStdString(), "not reported");
}

}  // namespace
}  // namespace corvane
