// The rate and progress readouts: prefill rate and progress, decode rate and data per token, the
// split and read-so-far lines, and what hiding the byte accounting hides.
#include <gtest/gtest.h>

#include <QApplication>
#include <QList>
#include <limits>

#include "ui/instruments/RateReadouts.hpp"

namespace corvane {
namespace {

// The total and elapsed time are fixed and independent of the rate passed in, so a test can vary
// the rate while the line below it stays "2.50 GB read in 1:15". No ladder is set, so layer
// progress starts out unreported.
RunSnapshot readoutPrefill(std::optional<double> rate, std::optional<bool> accounting = std::nullopt) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::running();
    snapshot.phase = RunPhase{"prefill", RunGenerationStage::prefill, std::nullopt, "", std::nullopt, std::nullopt};
    snapshot.telemetry = RunTelemetry{};
    snapshot.telemetry->generationStage = RunGenerationStage::prefill;
    snapshot.telemetry->bytesPerSecond = rate;
    snapshot.telemetry->bytes.totalBytesRead = 2'500'000'000;
    snapshot.telemetry->elapsed = 75;
    // An empty value and true both let byte figures show; false hides them.
    snapshot.telemetry->byteAccountingReported = accounting;
    return snapshot;
}

// The token count is the one variable. tokensPerSecond is set on its own and is not 37 / 134, so
// the tests show that the reported rate is displayed rather than one recomputed from tokens and
// seconds.
RunSnapshot readoutDecode(std::int64_t tokens) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::running();
    snapshot.telemetry = RunTelemetry{};
    snapshot.telemetry->generationStage = RunGenerationStage::decode;
    snapshot.telemetry->decodeTokensCompleted = tokens;
    snapshot.telemetry->decodeSeconds = 134;
    snapshot.telemetry->tokensPerSecond = 2.5;
    // The three byte records are running totals taken at successive moments, and in each the two
    // parts add up to the first number. Completed decode tokens account for 110 - 100 = 10 bytes,
    // split 6 and 4, and the token in progress for 3,000,110 - 110 = 3,000,000 bytes. Changing one
    // number shifts the figures expected in several tests.
    snapshot.telemetry->prefillBytes = ByteAccounting{100, 60, 40};
    snapshot.telemetry->completedTokenBytes = ByteAccounting{110, 66, 44};
    snapshot.telemetry->bytes = ByteAccounting{3'000'110, 1'000'066, 2'000'044};
    return snapshot;
}

struct PrefillRateCase {
    const char* name;
    std::optional<double> rate;
    std::optional<bool> accounting;
    std::string value;
    std::optional<std::string> provenance;
    std::string spoken;
    friend void PrintTo(const PrefillRateCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentPrefillRate : public ::testing::TestWithParam<PrefillRateCase> {};

TEST_P(InstrumentPrefillRate, ShowsTheReadRate) {
    const auto& c = GetParam();
    // Index 0 holds the rate and index 1 the layer progress during prefill; in decode, index 1
    // holds the data per token.
    const auto readout = RateReadouts::of(readoutPrefill(c.rate, c.accounting)).readouts[0];
    EXPECT_EQ(readout.label, "Prefill read rate");
    EXPECT_EQ(readout.value, c.value);
    EXPECT_EQ(readout.provenance, c.provenance);
    EXPECT_EQ(readout.spokenValue, c.spoken);
}

// Units are decimal: 2,500,000,000 bytes are 2.50 GB, and 75 s are 1:15.
const std::string readoutProvenance = "2.50 GB read in 1:15";

// Rates below a gigabyte read in whole megabytes, and 1.5e9 reads in gigabytes with two decimals.
// Zero, negative, infinite, NaN and missing rates give a dash on screen and "not reported" in
// speech, while the line about bytes read stays because it does not depend on the rate. With
// accounting false that line goes too, though the rate itself is usable.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstrumentPrefillRate,
    ::testing::Values(
        PrefillRateCase{"megabytes", 950e6, std::nullopt, "950 MB/s", readoutProvenance, "950 MB/s of model data read"},
        PrefillRateCase{"gigabytes", 1.5e9, true, "1.50 GB/s", readoutProvenance, "1.50 GB/s of model data read"},
        PrefillRateCase{"zero", 0.0, std::nullopt, "\u2014", readoutProvenance, "not reported"},
        PrefillRateCase{"negative", -5.0, std::nullopt, "\u2014", readoutProvenance, "not reported"},
        PrefillRateCase{"infinite", std::numeric_limits<double>::infinity(), std::nullopt, "\u2014", readoutProvenance,
                        "not reported"},
        PrefillRateCase{"nan", std::numeric_limits<double>::quiet_NaN(), std::nullopt, "\u2014", readoutProvenance,
                        "not reported"},
        PrefillRateCase{"missing", std::nullopt, std::nullopt, "\u2014", readoutProvenance, "not reported"},
        PrefillRateCase{"accountingFalseHidesBytes", 950e6, false, "\u2014", std::nullopt, "not reported"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstrumentReadouts, PrefillProgressCountsDoneLayersAndEstimates) {
    RunSnapshot snapshot = readoutPrefill(1e9);
    // The readout is taken anew after each change to the snapshot, since an earlier result does
    // not follow it.
    auto progress = RateReadouts::of(snapshot).readouts[1];
    EXPECT_EQ(progress.value, "\u2014");
    EXPECT_EQ(progress.provenance, std::nullopt);
    EXPECT_EQ(progress.spokenValue, "not reported");
    snapshot.ladder = std::vector<LayerCell>(4);
    snapshot.ladder[0].status = LayerCell::Status::done;
    // A staged layer is not yet counted, so the value is 1 of 4. With a single layer done there is
    // no time estimate either, and the plain description takes its place.
    snapshot.ladder[1].status = LayerCell::Status::staged;
    progress = RateReadouts::of(snapshot).readouts[1];
    EXPECT_EQ(progress.value, "1 / 4");
    EXPECT_EQ(progress.provenance, "layers read this pass");
    EXPECT_EQ(progress.spokenValue, "1 of 4 layers read this pass");
    // Two layers done in 75 s leave two to go: 75 / 2 * 2 = 75 s, shown as 1:15. The estimate
    // replaces the description on screen but is added to it in speech.
    snapshot.ladder[1].status = LayerCell::Status::done;
    progress = RateReadouts::of(snapshot).readouts[1];
    EXPECT_EQ(progress.value, "2 / 4");
    EXPECT_EQ(progress.provenance, "\u2248 1:15 left, estimated");
    EXPECT_EQ(progress.spokenValue, "2 of 4 layers read this pass, an estimated 1:15 remaining");
    snapshot.telemetry->byteAccountingReported = false;
    EXPECT_EQ(RateReadouts::of(snapshot).readouts[1].value, "2 / 4") << "layer progress is not a byte figure";
}

TEST(InstrumentReadouts, DecodeRateAndItsTokenCount) {
    auto readouts = RateReadouts::of(readoutDecode(37));
    EXPECT_EQ(readouts.readouts[0].label, "Decode rate");
    EXPECT_EQ(readouts.readouts[0].value, "2.5 tok/s");
    EXPECT_EQ(readouts.readouts[0].provenance, "37 tokens done in 2:14 of decode");
    EXPECT_EQ(readouts.readouts[0].spokenValue, "2.5 tokens per second");
    // The noun is singular for exactly one token; zero takes the plural and still gets its line,
    // as the 134 s are usable.
    EXPECT_EQ(RateReadouts::of(readoutDecode(1)).readouts[0].provenance, "1 token done in 2:14 of decode");
    EXPECT_EQ(RateReadouts::of(readoutDecode(0)).readouts[0].provenance, "0 tokens done in 2:14 of decode");
    auto noSeconds = readoutDecode(3);
    // Without usable decode seconds the whole count line is dropped, rather than shown with a
    // broken time.
    noSeconds.telemetry->decodeSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(RateReadouts::of(noSeconds).readouts[0].provenance, std::nullopt);
}

// The rate says which read path its figure came from, as the run's log names it.
TEST(InstrumentReadouts, TheRateNamesTheReadPathOfItsFigure) {
    // The path is found even when its log line is not the first, and the detail in brackets is cut
    // off. A log that names no path leaves the count line without a suffix.
    const struct {
        const char* name;
        std::vector<std::string> log;
        std::optional<std::string> provenance;
    } cases[] = {
        {"Uncached",
         {"budget: 512 MiB declared",
          "reads: around the page cache (O_DIRECT where aligned, else dropped from the "
          "page cache after the read)"},
         "37 tokens done in 2:14 of decode; reads around the page cache"},
        {"PageCache",
         {"reads: through the page cache"},
         "37 tokens done in 2:14 of decode; reads through the page cache"},
        {"NotNamed", {"budget: 512 MiB declared"}, "37 tokens done in 2:14 of decode"},
    };
    for (const auto& c : cases) {
        auto snapshot = readoutDecode(37);
        snapshot.log = c.log;
        EXPECT_EQ(RateReadouts::of(snapshot).readouts[0].provenance, c.provenance) << c.name;
    }
    // With no count line to follow, the read path stands alone and has no leading separator.
    auto noSeconds = readoutDecode(3);
    noSeconds.telemetry->decodeSeconds = std::numeric_limits<double>::quiet_NaN();
    noSeconds.log = {"reads: through the page cache"};
    EXPECT_EQ(RateReadouts::of(noSeconds).readouts[0].provenance, "reads through the page cache");
}

// In a panel narrower than the rate's line (the read path makes it long), the readouts stack and
// the line wraps inside the panel instead of running past its edge.
TEST(InstrumentReadouts, ALongRateLineWrapsInsideTheView) {
    auto snapshot = readoutDecode(63);
    snapshot.log = {"reads: around the page cache (O_DIRECT where aligned)"};
    RateReadoutsView view;
    // The snapshot must be set before any size is asked for, because the width and height hints
    // depend on the text.
    view.setSnapshot(snapshot);
    const QList<InstrumentReadoutView*> readouts = view.findChildren<InstrumentReadoutView*>();
    // The checks below index both readouts, so a different number has to stop the test here.
    ASSERT_EQ(readouts.size(), 2u);
    const int natural = readouts[0]->sizeHint().width();
    // Half the preferred width of one readout cannot hold its line unbroken, nor two readouts next
    // to each other.
    const int narrow = natural / 2;
    view.resize(narrow, view.heightForWidth(narrow));
    view.show();
    // Showing the view and handling the pending events lets the layout place the children; before
    // that their geometry would not reflect the new size.
    QApplication::processEvents();
    EXPECT_FALSE(view.showsSideBySide());
    for (const InstrumentReadoutView* readout : readouts) {
        // QRect::right() is x + width - 1, so the last column inside the panel is narrow - 1. The
        // same offset explains the + 1 after bottom() further down.
        EXPECT_LE(readout->geometry().right(), narrow - 1) << readout->readout().label;
        EXPECT_GE(readout->height(), readout->heightForWidth(readout->width())) << readout->readout().label;
    }
    EXPECT_GT(readouts[0]->height(), readouts[0]->heightForWidth(natural)) << "the line takes more lines";
    // Four times the preferred width of the first readout serves as the roomy comparison, where
    // the view needs less height than it does when narrow.
    EXPECT_GT(view.heightForWidth(narrow), view.heightForWidth(4 * natural));
    EXPECT_GE(view.height(), readouts[1]->geometry().bottom() + 1) << "the stacked readouts fit the view";
}

TEST(InstrumentReadouts, DataPerTokenPrefersTheReportedFigure) {
    auto snapshot = readoutDecode(3);
    auto data = RateReadouts::of(snapshot).readouts[1];
    EXPECT_EQ(data.label, "Decode data / token");
    // The 10 bytes of completed decode tokens are divided by 3, and the 3,000,000 of the
    // unfinished token are left out. A small non-zero result reads as a bound rather than as 0 MB.
    EXPECT_EQ(data.value, "<1 MB") << "10 bytes over 3 tokens are 3 bytes";
    EXPECT_EQ(data.spokenValue, "<1 MB per decode token");
    // A reported figure wins over the computed 3 bytes.
    snapshot.telemetry->bytesPerToken = 2'000'000'000;
    EXPECT_EQ(RateReadouts::of(snapshot).readouts[1].value, "2.00 GB");
    // With no completed token there is nothing to divide by, so the value is a dash, and the
    // spoken form keeps its suffix.
    EXPECT_EQ(RateReadouts::of(readoutDecode(0)).readouts[1].value, "\u2014");
    EXPECT_EQ(RateReadouts::of(readoutDecode(0)).readouts[1].spokenValue, "\u2014 per decode token");
    // The accounting flag outranks even the reported 2 GB figure.
    snapshot.telemetry->byteAccountingReported = false;
    EXPECT_EQ(RateReadouts::of(snapshot).readouts[1].value, "\u2014");
}

TEST(InstrumentReadouts, SplitAndReadSoFarLines) {
    auto snapshot = readoutDecode(2);
    auto readouts = RateReadouts::of(snapshot);
    // Both parts come from the growth between the prefill and completed records, 6 and 4 bytes, so
    // each falls under the 1 MB bound.
    EXPECT_EQ(readouts.splitLine, "model layers <1 MB, experts <1 MB");
    EXPECT_EQ(readouts.readSoFarLine, "3.00 MB read so far for this token");
    // The split needs the parts of the prefill record as a base to subtract; those of the
    // completed record do not suffice.
    snapshot.telemetry->prefillBytes = ByteAccounting{100, std::nullopt, std::nullopt};
    EXPECT_EQ(RateReadouts::of(snapshot).splitLine, std::nullopt) << "no split without both parts";
    snapshot.telemetry->byteAccountingReported = false;
    readouts = RateReadouts::of(snapshot);
    EXPECT_EQ(readouts.readSoFarLine, std::nullopt);
    EXPECT_EQ(readouts.readouts[0].value, "2.5 tok/s") << "the decode rate stays";
    auto prefill = readoutPrefill(1e9);
    // The snapshot now has both a total and a completed record, so a difference could be computed;
    // it is the prefill stage that keeps the line away.
    prefill.telemetry->completedTokenBytes = ByteAccounting{10, std::nullopt, std::nullopt};
    EXPECT_EQ(RateReadouts::of(prefill).readSoFarLine, std::nullopt) << "never during prefill";
}

}  // namespace
}  // namespace corvane
