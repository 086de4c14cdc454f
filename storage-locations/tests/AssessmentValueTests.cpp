/*
 * Checks the values a volume assessment is made of: whether a model fits, how long a token takes,
 * what kind of link the volume has, and how these read as text. Fit and link rules run from
 * tables, one named row per boundary, and each result must also survive a trip through JSON. A
 * sample report then combines real fit and link results, and the last tests check its sentences
 * and store it in both ledgers. Times are fixed and storage is in memory, so nothing depends on
 * the clock or the disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "storage-locations/assessment/VolumeAssessmentReport.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t assessmentU64max = std::numeric_limits<std::uint64_t>::max();
const ModelID assessmentK3{"kimi-k3"};

// One row: the bytes needed, the bytes already on disk if the model is there, the capacity the
// volume reported, and the margin to keep free. The capacity is signed because a volume may report
// a negative one, which must be told apart from zero.
struct FitCase {
    std::string name;
    std::uint64_t required;
    std::optional<std::uint64_t> onDisk;
    std::optional<std::int64_t> available;
    std::uint64_t margin;
    FitVerdict expected;
};
// Lets the test framework print a failing row by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const FitCase& c) { return out << c.name; }

class FitRule : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitRule, JudgesTheNeedAgainstTheCapacity) {
    const auto& c = GetParam();
    const auto fit = FitCheck::check(assessmentK3, "Kimi K3", c.required, c.onDisk, c.available, c.margin);
    EXPECT_EQ(fit.verdict, c.expected);
    EXPECT_EQ(fit.requiredIsMeasured, c.onDisk.has_value());
    // Bytes found on disk replace the stated need: with 1234 on disk and 600 required, the check
    // reports 1234 and marks the figure as measured.
    EXPECT_EQ(fit.requiredBytes, c.onDisk.value_or(c.required));
    EXPECT_EQ(fit.availableBytes, c.available);
    EXPECT_EQ(fit.marginBytes, c.margin);
    // Being there already counts as a fit, even where the free space is unknown.
    EXPECT_EQ(fit.isFit(), std::holds_alternative<FitVerdict::Fits>(c.expected.value) ||
                               std::holds_alternative<FitVerdict::AlreadyHere>(c.expected.value));
    // Null for any other verdict, in which case no shortfall may be given at all, not even zero.
    const auto* missing = std::get_if<FitVerdict::Short>(&c.expected.value);
    EXPECT_EQ(fit.shortfallBytes(), missing ? std::optional<std::uint64_t>(missing->byBytes) : std::nullopt);
    const nlohmann::json json = fit;
    EXPECT_EQ(FitCheck::decode(StrictReader(json)), fit);
    // An unknown capacity is left out of the JSON rather than written as null or zero.
    EXPECT_EQ(json.contains("availableBytes"), c.available.has_value());
}

// Three different reasons for the same undecided verdict. Where a row meets two of them at once,
// it expects the capacity problem and not the overflow.
const FitVerdict noCapacity{
    FitVerdict::Unknown{"the volume reported no available capacity, so its free space is not known"}};
const FitVerdict negative{FitVerdict::Unknown{"the volume reported a negative available capacity"}};
const FitVerdict overflow{FitVerdict::Unknown{"the model bytes plus the required margin overflow UInt64"}};

// The rule is capacity minus need minus margin: 1000 − 600 − 400 leaves 0 and still fits, while
// 999 is 1 short. Order matters too: a model on disk is settled before capacity is looked at, and
// capacity before the sum. The largest value plus 1 does not fit in 64 bits and gives no number;
// one less plus 1 is exactly the largest value and is compared as usual, 10 bytes of capacity
// leaving it short by the rest.
INSTANTIATE_TEST_SUITE_P(
    Checks, FitRule,
    ::testing::Values(FitCase{"ExactFit", 600, std::nullopt, 1000, 400, {FitVerdict::Fits{0}}},
                      FitCase{"OneByteShort", 600, std::nullopt, 999, 400, {FitVerdict::Short{1}}},
                      FitCase{"AllZero", 0, std::nullopt, 0, 0, {FitVerdict::Fits{0}}},
                      FitCase{"Spare", 100, std::nullopt, 1000, 400, {FitVerdict::Fits{500}}},
                      FitCase{"HereWithoutCapacity", 600, 1234, std::nullopt, 400, {FitVerdict::AlreadyHere{1234}}},
                      FitCase{"HereWithNegativeCapacity", 600, 5, -3, 400, {FitVerdict::AlreadyHere{5}}},
                      FitCase{"NoCapacityBeatsOverflow", assessmentU64max, std::nullopt, std::nullopt, 1, noCapacity},
                      FitCase{"NegativeBeatsOverflow", assessmentU64max, std::nullopt, -1, 1, negative},
                      FitCase{"SumOfTwoToThe64Overflows", assessmentU64max, std::nullopt, 10, 1, overflow},
                      FitCase{"SumJustBelowIsCompared",
                              assessmentU64max - 1,
                              std::nullopt,
                              10,
                              1,
                              {FitVerdict::Short{assessmentU64max - 10}}}),
    [](const auto& info) { return info.param.name; });

TEST(FitVerdicts, ExactlyOneCaseMemberIsRead) {
    EXPECT_EQ(nlohmann::json(FitVerdict{FitVerdict::Fits{5}}).dump(), R"({"fits":{"spareBytes":5}})");
    // Unknown keys are passed over at both levels; only the known case names are counted, and here
    // there is one.
    EXPECT_EQ(FitVerdict::decode(StrictReader::parse(R"({"short":{"byBytes":3,"x":1},"other":2})")),
              (FitVerdict{FitVerdict::Short{3}}));
    // Two known cases and none at all end in the same error.
    for (const char* text : {R"({"fits":{"spareBytes":5},"short":{"byBytes":1}})", R"({"other":1})"}) {
        try {
            FitVerdict::decode(StrictReader::parse(text));
            // Reached only when decoding did not throw. It records the failure and lets the loop
            // go on to the next text.
            ADD_FAILURE() << text;
        } catch (const StrictReadError& error) {
            EXPECT_NE(std::string(error.what()).find("Invalid number of keys found, expected one."), std::string::npos);
        }
    }
    // Naming the case is not enough: its number is required as well.
    EXPECT_THROW(FitVerdict::decode(StrictReader::parse(R"({"fits":{}})")), StrictReadError);
}

TEST(TokenTimes, ProjectSeriallyOrWithTheDenseReadHidden) {
    // At 2 GB/s the dense 2 GB take 1.0 s. Half of the 1 GB of expert bytes is cached, so the rest
    // takes 0.25 s, and computing takes 0.05 s. One after the other that makes 1.3 s.
    TokenWorkload workload{2'000'000'000, 1'000'000'000, 0.05, 0.5, false};
    const auto serial = *TokenTimeProjector::project(workload, 2e9);
    EXPECT_DOUBLE_EQ(serial.mid, 1.3);
    // The range is 12% either side of the middle value, here 1.144 s to 1.456 s.
    EXPECT_DOUBLE_EQ(serial.secondsPerTokenLow, 0.88 * 1.3);
    EXPECT_DOUBLE_EQ(serial.secondsPerTokenHigh, 1.12 * 1.3);
    EXPECT_FALSE(serial.deterministicHidden);
    // With overlap, the expert read and the computing (0.3 s) run beside the dense read (1.0 s),
    // and the longer of the two remains.
    workload.deterministicOverlapsCompute = true;
    const auto hidden = *TokenTimeProjector::project(workload, 2e9);
    EXPECT_DOUBLE_EQ(hidden.mid, 1.0);
    EXPECT_TRUE(hidden.deterministicHidden);
    EXPECT_EQ(hidden.bytesPerSecond, 2e9);

    // The cached share is held between 0 and 1: 1.5 acts as fully cached and leaves nothing to
    // read, while −1 and NaN act as nothing cached and cost the full second.
    workload = {0, 1'000'000'000, 0, 1.5, false};
    EXPECT_EQ(TokenTimeProjector::project(workload, 1e9)->mid, 0);
    workload.expertCacheFraction = -1;
    EXPECT_EQ(TokenTimeProjector::project(workload, 1e9)->mid, 1.0);
    workload.expertCacheFraction = std::nan("");
    EXPECT_EQ(TokenTimeProjector::project(workload, 1e9)->mid, 1.0);
    // A rate that is absent, zero, negative, infinite or NaN gives no projection, so no division
    // by it can reach the user as a time.
    for (std::optional<double> rate : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-1.0),
                                       std::optional<double>(INFINITY), std::optional<double>(std::nan(""))})
        EXPECT_FALSE(TokenTimeProjector::project(workload, rate));
    // A workload without any work is still a valid projection of zero seconds, unlike the missing
    // result for a bad rate.
    EXPECT_EQ(TokenTimeProjector::project(TokenWorkload{}, 5.0), (ProjectedTokenTime{0, 0, 0, 5.0, false}));
}

// One row: a measured rate, whether the system's facts are passed along, and the expected result.
// An empty explanation means the text is not compared for that row.
struct LinkCase {
    std::string name;
    std::optional<double> rate;
    bool facts;
    LinkClass linkClass;
    LinkProvenance provenance;
    std::optional<double> multiple;
    std::string explanation;
};
std::ostream& operator<<(std::ostream& out, const LinkCase& c) { return out << c.name; }

class LinkClasses : public ::testing::TestWithParam<LinkCase> {};

const HardwareLinkFacts internalNvme{"PCI-Express", "Internal", "nvme0n1p2"};

TEST_P(LinkClasses, FollowTheMeasuredRate) {
    const auto& c = GetParam();
    const auto link = LinkClassifier::classify(c.rate, c.facts ? std::optional(internalNvme) : std::nullopt);
    EXPECT_EQ(link.linkClass, c.linkClass);
    EXPECT_EQ(link.provenance, c.provenance);
    // Fatal on a mismatch, so the dereference below is reached only when both hold a value.
    ASSERT_EQ(link.fasterTierMultiple.has_value(), c.multiple.has_value());
    if (c.multiple) {
        // The table gives four decimals, hence the tolerance. The multiple is 2.84 GB/s divided by
        // the measured rate: 2.84 / 1.15 ≈ 2.4696.
        EXPECT_NEAR(*link.fasterTierMultiple, *c.multiple, 1e-4);
        EXPECT_EQ(link.fasterTierName, "USB4 tunnel, 40 Gb/s");
    }
    if (!c.explanation.empty()) {
        EXPECT_EQ(link.explanation(), c.explanation);
    }
    EXPECT_EQ(LinkClassification::decode(StrictReader(nlohmann::json(link))), link);
}

// Both ends of the USB3 band belong to it: 600,000,000 and 1,150,000,000 bytes per second are
// inside, one less falls below, and one more is ambiguous rather than the next class up. A zero or
// NaN rate counts as not measured. System facts alone never settle the class; they change only
// where the finding is said to come from and the wording.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkClasses,
    ::testing::Values(
        LinkCase{"Usb3Ceiling", 1'150'000'000, false, LinkClass::usb3Gen2, LinkProvenance::measurement, 2.4696, ""},
        LinkCase{"AboveTheCeiling", 1'150'000'001, false, LinkClass::ambiguous, LinkProvenance::measurement,
                 std::nullopt, ""},
        LinkCase{"Usb3Floor", 600'000'000, false, LinkClass::usb3Gen2, LinkProvenance::measurement, 4.7333, ""},
        LinkCase{"BelowTheFloor", 599'999'999, false, LinkClass::belowUSB3Gen2, LinkProvenance::measurement, 4.7333,
                 ""},
        LinkCase{"Usb4", 2'300'000'000, true, LinkClass::usb4OrThunderbolt, LinkProvenance::both, std::nullopt,
                 "2.30 GB/s measured \u2014 USB4 / Thunderbolt class. The system reports a PCI-Express interconnect "
                 "(internal)."},
        LinkCase{"Nvme", 4'000'000'000, false, LinkClass::internalNVMe, LinkProvenance::measurement, std::nullopt, ""},
        LinkCase{"MeasuredUsb3", 950'000'000, false, LinkClass::usb3Gen2, LinkProvenance::measurement, 2.9895,
                 "0.95 GB/s measured \u2014 USB3 Gen2 class."},
        LinkCase{"ZeroRateWithFacts", 0.0, true, LinkClass::ambiguous, LinkProvenance::hardware, std::nullopt,
                 "The system reports a PCI-Express interconnect (internal), which names a family and not a speed. "
                 "Nothing has been measured here, so no rate is claimed."},
        LinkCase{"Nothing", std::nullopt, false, LinkClass::ambiguous, LinkProvenance::undetermined, std::nullopt,
                 "Nothing was measured and the system did not say what this volume is attached to, so its link is "
                 "undetermined."},
        LinkCase{"NaNRate", std::nan(""), false, LinkClass::ambiguous, LinkProvenance::undetermined, std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

TEST(LinkFacts, InternalInAnyCase) {
    EXPECT_TRUE((HardwareLinkFacts{"USB", "iNtErNaL", std::nullopt}.isInternal()));
    // A missing location is not taken as internal.
    EXPECT_FALSE((HardwareLinkFacts{"USB", std::nullopt, std::nullopt}.isInternal()));
    EXPECT_FALSE((HardwareLinkFacts{"USB", "External", std::nullopt}.isInternal()));
    // Keys come out in alphabetical order because the JSON library sorts them, and the absent
    // location is left out.
    EXPECT_EQ(nlohmann::json(HardwareLinkFacts{"USB", std::nullopt, "sdb1"}).dump(),
              R"({"bsdName":"sdb1","interconnect":"USB"})");
}

TEST(AssessmentTexts, BytesRatesAndDurations) {
    // Units are decimal and values show three significant digits, while plain bytes stay whole. PB
    // is the largest unit, so bigger amounts grow in digits: 10^18 bytes read as 1000 PB.
    EXPECT_EQ(assessmentByteText(999), "999 B");
    EXPECT_EQ(assessmentByteText(1000), "1.00 kB");
    EXPECT_EQ(assessmentByteText(1500), "1.50 kB");
    EXPECT_EQ(assessmentByteText(150'000'000'000), "150 GB");
    EXPECT_EQ(assessmentByteText(12'300'000), "12.3 MB");
    EXPECT_EQ(assessmentByteText(1'000'000'000'000'000'000ULL), "1000 PB");
    // The unit is chosen before rounding, so a rate one byte short of 1 GB/s shows as 1000 MB/s.
    EXPECT_EQ(assessmentRateText(999'999'999), "1000 MB/s");
    EXPECT_EQ(assessmentRateText(1e9), "1.00 GB/s");
    // A zero or infinite rate is shown as a dash, since neither is a usable measurement.
    EXPECT_EQ(assessmentRateText(0), "\u2014");
    EXPECT_EQ(assessmentRateText(INFINITY), "\u2014");
    // Rounds to whole seconds before splitting: 59.5 becomes 60 and carries into the minute. In
    // the last case 3725.4 becomes 3725, which is 1 h, 2 min and 5 s.
    EXPECT_EQ(assessmentDurationText(59.5), "1:00");
    EXPECT_EQ(assessmentDurationText(3600), "1:00:00");
    // Negative zero is still zero; only a value truly below zero gets the dash.
    EXPECT_EQ(assessmentDurationText(-0.0), "0:00");
    EXPECT_EQ(assessmentDurationText(-1), "\u2014");
    EXPECT_EQ(assessmentDurationText(3725.4), "1:02:05");
}

SystemTime assessmentAt(std::int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

// A report with easily checked numbers: 950 MB in 1 s and 50 MB in 0.5 s give 950 and 100 MB/s
// over 1 GB in all, and 1000 − 600 − 100 leaves 300 bytes to spare.
VolumeAssessmentReport sampleReport() {
    VolumeAssessmentReport report;
    // The trailing slash matters: the ledger test looks the report up with and without it.
    report.locationPath = "/media/me/Models/";
    report.volumeName = "Models";
    report.space = FreeSpace{std::nullopt, 1000, 2000, "Models", false, true, false};
    // A whole second, so the time is unchanged by being stored as text.
    report.assessedAt = assessmentAt(1'740'816'930);
    ReadSpotResult spot;
    spot.locationPath = "/media/me/Models/";
    spot.targets = {{"/media/me/Models/a.bin", 100}};
    spot.sequentialBytesRead = 950'000'000;
    spot.sequentialSeconds = 1.0;
    spot.scatteredBytesRead = 50'000'000;
    spot.scatteredSeconds = 0.5;
    spot.scatteredReadCount = 3;
    spot.scatteredReadBytes = 4'194'304;
    spot.startedAt = assessmentAt(1'740'816'900);
    spot.durationSeconds = 2.5;
    report.spot = spot;
    report.classification = LinkClassifier::classify(950'000'000.0, std::nullopt);
    report.verdicts = {
        ModelVerdict{FitCheck::check(assessmentK3, "Kimi K3", 600, std::nullopt, 1000, 100), std::nullopt}};
    return report;
}

TEST(AssessmentReports, LinesForTheViews) {
    auto report = sampleReport();
    EXPECT_EQ(report.spotSummary(), "950 MB/s sequential, 100 MB/s scattered, over 1.00 GB read.");
    // 2.84 / 0.95 is about 2.99, shown with one decimal as 3.0.
    EXPECT_EQ(report.linkCaution(),
              "This volume is reading at 950 MB/s. On this project's own bench the same class of enclosure reached "
              "2.84 GB/s over a USB4 tunnel, 40 Gb/s \u2014 about 3.0\u00d7 faster. A token here costs that "
              "difference.");
    EXPECT_EQ(report.verdicts[0].summary(),
              "Kimi K3: 600 B fits, 300 B to spare. No rate was measured here, so no token time is projected.");
    // The line shows only the low and high ends; the middle value of 1 does not appear.
    report.verdicts[0].projection = ProjectedTokenTime{59.5, 3600, 1, 2e9, false};
    EXPECT_EQ(report.verdicts[0].summary(),
              "Kimi K3: 600 B fits, 300 B to spare. \u2248 1:00 \u2013 1:00:00 / token at 2.00 GB/s.");
    // With 10 bytes free, 600 + 100 − 10 = 690 bytes are missing: the margin is part of the
    // shortfall.
    report.verdicts[0].fit = FitCheck::check(assessmentK3, "Kimi K3", 600, std::nullopt, 10, 100);
    report.verdicts[0].projection.reset();
    EXPECT_EQ(report.verdicts[0].summary(),
              "Kimi K3: 600 B does not fit \u2014 690 B short of the free space plus 100 B margin. No rate was "
              "measured here, so no token time is projected.");
    // At this speed there is no faster tier to compare with, so there is no caution.
    report.classification = LinkClassifier::classify(5e9, std::nullopt);
    EXPECT_FALSE(report.linkCaution());
    report.spot.reset();
    EXPECT_EQ(report.spotSummary(), "This location was not measured.");
    // Without a measurement, a recorded caution takes the place of the general sentence.
    report.caution = "the spot test was stopped before it finished";
    EXPECT_EQ(report.spotSummary(), "the spot test was stopped before it finished");
    // The limit is seven days, itself still fresh; one second more is stale. A report dated after
    // the current time is not stale either.
    EXPECT_FALSE(report.isStale(report.assessedAt + std::chrono::seconds(604'800)));
    EXPECT_TRUE(report.isStale(report.assessedAt + std::chrono::seconds(604'801)));
    EXPECT_FALSE(report.isStale(report.assessedAt - std::chrono::seconds(10)));
}

TEST(AssessmentLedgers, StoreTheNewestReportPerExactPath) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    UserDefaultsAssessmentLedger ledger(defaults, UserDefaultsAssessmentLedger::applicationPrefix);
    auto report = sampleReport();
    ledger.record(report);
    EXPECT_EQ(ledger.latestReport("/media/me/Models/"), report);
    // The path is the key as written, so dropping the slash finds nothing.
    EXPECT_FALSE(ledger.latestReport("/media/me/Models"));
    // The storage key is the application prefix followed directly by the path.
    const auto stored = defaults->data("corvane.kit.assessment./media/me/Models/");
    ASSERT_TRUE(stored);
    const std::string text(stored->begin(), stored->end());
    EXPECT_NE(text.find(R"("locationPath":"/media/me/Models/")"), std::string::npos);
    EXPECT_NE(text.find(R"("assessedAt":"2025-03-01T08:15:30Z")"), std::string::npos);

    // Stored times keep whole seconds only, so the added half second is lost and the report read
    // back equals the original, not the one recorded.
    auto fractional = report;
    fractional.assessedAt += std::chrono::milliseconds(500);
    ledger.record(fractional);
    EXPECT_EQ(ledger.latestReport("/media/me/Models/"), report);
    EXPECT_NE(ledger.latestReport("/media/me/Models/"), fractional);

    // NaN has no JSON form, so this report is not stored and the previous one stays in place.
    auto broken = report;
    broken.spot->sequentialSeconds = std::nan("");
    ledger.record(broken);
    EXPECT_EQ(ledger.latestReport("/media/me/Models/"), report);

    // Valid JSON but not a report: the lookup yields nothing and leaves the stored bytes where
    // they are.
    defaults->setData("corvane.kit.assessment./x", DefaultsData{'{', '}'});
    EXPECT_FALSE(ledger.latestReport("/x"));
    EXPECT_TRUE(defaults->data("corvane.kit.assessment./x"));
    ledger.remove("/media/me/Models/");
    // Removing a path that was never recorded does nothing.
    ledger.remove("/never");
    EXPECT_FALSE(ledger.latestReport("/media/me/Models/"));

    // The in-memory ledger keeps the value itself and not its text, so here the half second
    // survives.
    InMemoryAssessmentLedger memory;
    memory.record(fractional);
    EXPECT_EQ(memory.latestReport("/media/me/Models/"), fractional);
    memory.remove("/media/me/Models/");
    EXPECT_FALSE(memory.latestReport("/media/me/Models/"));
}

}  // namespace
}  // namespace corvane
