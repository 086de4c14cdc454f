// The storage views' models: add outcomes, the assessment facts and cautions, the number-and-unit
// split, folder and drive rows with the drive that holds a folder, and the measurement's texts.
#include <gtest/gtest.h>

#include "display-text/CVFormat.hpp"
#include "ui/storage/AssessmentFactsModel.hpp"
#include "ui/storage/StorageRowModel.hpp"

namespace corvane {
namespace {

using StorageOutcome = InstalledModels::AddOutcome;

// Expected texts use the same formatter as the models, so these tests pin the wording around a
// byte count and not the format of the count itself.
QString storageModelBytes(std::uint64_t count) { return QString::fromStdString(CVFormat::bytes(count)); }

// A fixed present makes ages exact to the second, which the one-week boundary below depends on.
const SystemTime storageModelNow = SystemTime(std::chrono::seconds(1'800'000'000));

// The base report the tests adjust. It is one hour old, well inside the week after which a report
// counts as stale, so a test that wants an age caution has to move assessedAt itself.
VolumeAssessmentReport storageModelReport(bool withSpot) {
    VolumeAssessmentReport report;
    report.locationPath = "/mnt/models";
    report.assessedAt = storageModelNow - std::chrono::hours(1);
    report.classification.linkClass = LinkClass::internalNVMe;
    if (withSpot) {
        ReadSpotResult spot;
        // 1,000,000,000 bytes in 0.5 s gives the 2.00 GB/s expected below; 64,000,000 bytes in
        // 0.25 s gives 256 MB/s.
        spot.sequentialBytesRead = 1'000'000'000;
        spot.sequentialSeconds = 0.5;
        spot.scatteredBytesRead = 64'000'000;
        spot.scatteredSeconds = 0.25;
        // Count times size is 4,936,000,000, not the 64,000,000 bytes read above. The mismatch
        // shows which fields feed which text: the rate and the total use the bytes read, the
        // detail line uses the count and the size.
        spot.scatteredReadCount = 1234;
        spot.scatteredReadBytes = 4'000'000;
        spot.durationSeconds = 42;
        report.spot = spot;
    }
    return report;
}

// Keeps the order of the rows, so comparing the result checks both which rows exist and how they
// are arranged.
std::vector<QString> storageModelLabels(const std::vector<AssessmentFactRow>& rows) {
    std::vector<QString> labels;
    for (const auto& row : rows) labels.push_back(row.label);
    return labels;
}

// A folder that was already registered counts as a success with the ready tone, while a cancelled
// choice takes the attention tone although nothing failed.
TEST(StorageCardsModel, OutcomeSentencesAndTones) {
    struct Case {
        const char* name;
        StorageOutcome outcome;
        const char* sentence;
        CVPageStatusTone tone;
    };
    const Case cases[] = {
        {"added", {StorageOutcome::Added{"/mnt/data/models"}}, "Added /mnt/data/models.", CVPageStatusTone::ready},
        {"already registered", {StorageOutcome::AlreadyRegistered{"/mnt/data/models"}},
         "/mnt/data/models was already registered.", CVPageStatusTone::ready},
        {"failed", {StorageOutcome::Failed{"the bookmark could not be stored"}},
         "That folder could not be registered: the bookmark could not be stored", CVPageStatusTone::attention},
        {"cancelled", {StorageOutcome::Cancelled{}}, "No folder was chosen, so nothing was registered.",
         CVPageStatusTone::attention},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addOutcomeSentence(c.outcome).toStdString(), c.sentence) << c.name;
        EXPECT_EQ(addOutcomeTone(c.outcome), c.tone) << c.name;
        // Success and the ready tone must agree for each outcome; a new outcome has to be given
        // both consistently.
        EXPECT_EQ(addOutcomeSucceeded(c.outcome), c.tone == CVPageStatusTone::ready) << c.name;
    }
}

// The read rows depend on the spot result: with it there are five facts, without it the link and
// the assessment time remain.
TEST(StorageAssessmentFacts, RowsWithAndWithoutSpot) {
    const auto withSpot = AssessmentFactsModel::facts(storageModelReport(true));
    EXPECT_EQ(storageModelLabels(withSpot),
              (std::vector<QString>{"Link", "Sequential", "Scattered", "Duration", "Assessed"}));
    EXPECT_EQ(withSpot[0].text, QStringLiteral("internal NVMe class"));
    EXPECT_EQ(withSpot[0].color, CVColor::success);
    EXPECT_EQ(withSpot[1].text, QStringLiteral("2.00 GB/s"));
    EXPECT_EQ(withSpot[1].detail, storageModelBytes(1'000'000'000) + QStringLiteral(" read"));
    EXPECT_EQ(withSpot[2].text, QStringLiteral("256 MB/s"));
    EXPECT_EQ(withSpot[2].detail, QStringLiteral("1,234 reads of ") + storageModelBytes(4'000'000));
    EXPECT_EQ(withSpot[3].text, QStringLiteral("42 s"));
    // The total adds both passes: 1,000,000,000 + 64,000,000 = 1,064,000,000 bytes.
    EXPECT_EQ(withSpot[3].detail, storageModelBytes(1'064'000'000) + QStringLiteral(" in total"));

    // A read test that could not run leaves a report with a caution and no spot. The caution then
    // becomes the message of a titled card instead of a fact row.
    VolumeAssessmentReport failed = storageModelReport(false);
    failed.classification.linkClass = LinkClass::ambiguous;
    failed.caution = "No file on this volume was large enough to read.";
    const auto without = AssessmentFactsModel::facts(failed);
    EXPECT_EQ(storageModelLabels(without), (std::vector<QString>{"Link", "Assessed"}));
    EXPECT_EQ(without[0].text, QStringLiteral("between the known ceilings"));
    const auto cautions = AssessmentFactsModel::cautions(failed, storageModelNow);
    // The report is an hour old, so no age caution joins the one about the missing measurement.
    ASSERT_EQ(cautions.size(), 1u);
    EXPECT_EQ(cautions[0].title, QStringLiteral("This drive was not measured"));
    EXPECT_EQ(cautions[0].message, QStringLiteral("No file on this volume was large enough to read."));

    // Zero seconds give no rate: the em dash.
    VolumeAssessmentReport instant = storageModelReport(true);
    instant.spot->sequentialSeconds = 0;
    // A negative size has to keep its minus sign. Converted to an unsigned count, -4096 would turn
    // into a number near 18 quintillion.
    instant.spot->scatteredReadBytes = -4096;
    const auto odd = AssessmentFactsModel::facts(instant);
    EXPECT_EQ(odd[1].text, QStringLiteral("\u2014"));
    EXPECT_TRUE(odd[2].detail->startsWith(QStringLiteral("1,234 reads of -")));
}

// The optimistic figure wins when it is at least 1; a zero or absent one gives way to the
// dependable figure. With 0 and 3,000,000,000 the result is 3,000,000,000, and with 5,000,000,000
// and 1 it is 5,000,000,000.
TEST(StorageAssessmentFacts, FreeSpaceFigure) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> optimistic;
        std::optional<std::int64_t> dependable;
        std::optional<std::int64_t> figure;
    };
    const Case cases[] = {
        {"optimistic when at least 1", 5'000'000'000, 1, 5'000'000'000},
        {"dependable when optimistic is 0", 0, 3'000'000'000, 3'000'000'000},
        {"zero and zero shows zero", 0, 0, 0},
        {"dependable when optimistic is absent", std::nullopt, 7, 7},
        {"both absent leaves the row out", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FreeSpace space;
        space.optimisticBytes = c.optimistic;
        space.dependableBytes = c.dependable;
        EXPECT_EQ(AssessmentFactsModel::freeSpaceFigure(space), c.figure) << c.name;
        VolumeAssessmentReport report = storageModelReport(false);
        report.space = space;
        const auto labels = storageModelLabels(AssessmentFactsModel::facts(report));
        // The condition tests whether a figure exists, not whether it is above zero. A full drive
        // with a figure of 0 keeps its row, and the row goes when both figures are absent.
        EXPECT_EQ(std::count(labels.begin(), labels.end(), QStringLiteral("Free space")), c.figure ? 1 : 0) << c.name;
    }
}

// Covers when a caution appears, and then the wording and order when several apply.
TEST(StorageAssessmentFacts, Cautions) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool withSpot;
        std::int64_t shortReads;
        bool cacheBypassed;
        std::vector<QString> titles;
    };
    // The age caution carries no title. A null string stands for it in the lists, so {none} means
    // one untitled caution and {} means no caution.
    const QString none;
    // A week is 7 × 24 × 3600 = 604,800 seconds. A report of exactly that age still counts as
    // fresh, and one second more brings the caution, so the comparison is strict.
    const Case cases[] = {
        {"exactly a week old", std::chrono::seconds(604'800), true, 0, true, {}},
        {"a second more", std::chrono::seconds(604'801), true, 0, true, {none}},
        {"one short read", std::chrono::seconds(60), true, 1, true, {QStringLiteral("Short reads")}},
        {"cache not bypassed", std::chrono::seconds(60), true, 0, false,
         {QStringLiteral("The cache could not be bypassed")}},
        {"no spot shows neither", std::chrono::seconds(60), false, 5, false, {}},
    };
    for (const auto& c : cases) {
        VolumeAssessmentReport report = storageModelReport(c.withSpot);
        report.assessedAt = storageModelNow - c.age;
        // Writing through an empty optional is undefined, so the read details are set just when a
        // spot exists. In the last case the 5 short reads and the false flag therefore never reach
        // the report, and without a caution text no card appears either.
        if (c.withSpot) {
            report.spot->shortReadCount = c.shortReads;
            report.spot->cacheBypassed = c.cacheBypassed;
        }
        std::vector<QString> titles;
        for (const auto& caution : AssessmentFactsModel::cautions(report, storageModelNow))
            titles.push_back(caution.title.value_or(QString()));
        EXPECT_EQ(titles, c.titles) << c.name;
    }
    // Both read problems at once give two cautions, with short reads first. The count is grouped
    // in the sentence, so 1234 reads as 1,234.
    VolumeAssessmentReport shortReads = storageModelReport(true);
    shortReads.spot->shortReadCount = 1234;
    shortReads.spot->cacheBypassed = false;
    const auto cautions = AssessmentFactsModel::cautions(shortReads, storageModelNow);
    ASSERT_EQ(cautions.size(), 2u);
    EXPECT_EQ(cautions[0].message.toStdString(),
              "1,234 reads came back short. A drive that returns short reads is a drive that is going away.");
    EXPECT_EQ(cautions[0].symbol, QStringLiteral("exclamationmark.triangle"));
    EXPECT_EQ(cautions[1].message.toStdString(),
              "O_DIRECT was refused on this filesystem, so these numbers may include the page cache.");
    VolumeAssessmentReport stale = storageModelReport(false);
    stale.assessedAt = storageModelNow - std::chrono::seconds(604'801);
    // This report has no spot and no caution text, so the age caution is the first entry.
    EXPECT_EQ(AssessmentFactsModel::cautions(stale, storageModelNow)[0].message.toStdString(),
              "That measurement is more than a week old \u2014 assess the drive again.");
}

// The sentence needs the measured rate, the multiple and the name of the faster tier.
TEST(StorageAssessmentFacts, LinkText) {
    VolumeAssessmentReport report = storageModelReport(true);
    report.classification.measuredBytesPerSecond = 380'000'000;
    // 2,840,000,000 / 380,000,000 is about 7.47, shown as 7.5×. The report has no field set here
    // for the faster rate itself, so the 2.84 GB/s in the sentence follows from the measured rate
    // times this multiple.
    report.classification.fasterTierMultiple = 2'840'000'000.0 / 380'000'000.0;
    report.classification.fasterTierName = "USB4 tunnel, 40 Gb/s";
    EXPECT_EQ(AssessmentFactsModel::linkText(report)->toStdString(),
              "This drive measured 380 MB/s. A USB4 tunnel, 40 Gb/s connection has measured 2.84 GB/s \u2014 about "
              "7.5\u00D7 faster.");
    const auto cautions = AssessmentFactsModel::cautions(report, storageModelNow);
    ASSERT_FALSE(cautions.empty());
    EXPECT_EQ(cautions[0].title, QStringLiteral("A faster port exists"));
    // The multiple is still set, yet without a name there is nothing to call the faster
    // connection, so both the sentence and its caution disappear.
    report.classification.fasterTierName.reset();
    EXPECT_FALSE(AssessmentFactsModel::linkText(report));
    EXPECT_TRUE(AssessmentFactsModel::cautions(report, storageModelNow).empty());
}

// The split happens at the last space, so "1.5 days ago" gives "1.5 days" and "ago". The texts
// here that give no split hold no digit, and "42" splits with an empty unit, which is different
// from no split at all.
TEST(StorageAssessmentFacts, UnitValueSplits) {
    struct Case {
        const char* name;
        QString text;
        std::optional<UnitValueSplit> split;
    };
    const Case cases[] = {
        {"rate", QStringLiteral("380 MB/s"), UnitValueSplit{"380", "MB/s"}},
        {"under a megabyte", QStringLiteral("<1 MB"), UnitValueSplit{"<1", "MB"}},
        {"negative", QStringLiteral("-2.00 GB"), UnitValueSplit{"-2.00", "GB"}},
        {"last space splits", QStringLiteral("1.5 days ago"), UnitValueSplit{"1.5 days", "ago"}},
        {"no space", QStringLiteral("42"), UnitValueSplit{"42", ""}},
        {"em dash does not split", QStringLiteral("\u2014"), std::nullopt},
        {"words do not split", QStringLiteral("free space unknown"), std::nullopt},
        {"empty", QString(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unitValueSplit(c.text), c.split) << c.name;
    // Number, unit and detail are joined for screen readers. A missing detail must not leave a
    // trailing comma.
    EXPECT_EQ(unitValueAccessibilityLabel(QStringLiteral("380 MB/s"), QStringLiteral("1.00 GB read")),
              QStringLiteral("380 MB/s, 1.00 GB read"));
    EXPECT_EQ(unitValueAccessibilityLabel(QStringLiteral("380 MB/s"), std::nullopt), QStringLiteral("380 MB/s"));
}

// The internal flag is optional because a volume may not say; an empty value is distinct from
// false.
VolumeDescriptor storageModelVolume(const std::string& mount, std::optional<bool> internal) {
    VolumeDescriptor volume;
    volume.mountPath = mount;
    volume.isInternal = internal;
    return volume;
}

// The longest mount that matches on path component boundaries wins. A plain prefix test would put
// /mnt/database on /mnt/data; here it falls back to the root.
TEST(StorageRows, TheDriveHoldingAFolderMatchesWholeComponents) {
    // The last two entries name the same mount with and without a trailing slash. The expected
    // answer is /mnt/data2 as written in the earlier entry, so the extra slash must not make the
    // later one count as longer.
    const std::vector<VolumeDescriptor> volumes = {storageModelVolume("/", true),
                                                   storageModelVolume("/mnt/data", false),
                                                   storageModelVolume("/mnt/data2", true),
                                                   storageModelVolume("/mnt/data2/", false)};
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> mount;
    };
    const Case cases[] = {
        {"inside the second of P and P2", "/mnt/data2/x", "/mnt/data2"},
        {"inside P", "/mnt/data/x", "/mnt/data"},
        {"P itself", "/mnt/data", "/mnt/data"},
        {"a sibling sharing a prefix goes to the root", "/mnt/database", "/"},
        {"a relative path is on no volume", "models", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto volume = volumeHolding(c.path, volumes);
        // Compares optionals, so a case that expects no volume fails if any is found, and the
        // reverse.
        EXPECT_EQ(volume ? std::optional<std::string>(volume->mountPath) : std::nullopt, c.mount) << c.name;
    }
    // With no root volume in the list there is no fallback, so the result is empty rather than the
    // nearest similar name.
    EXPECT_FALSE(volumeHolding("/mnt/data/x", {storageModelVolume("/mnt/data2", true)}));
}

// The row combines the stored record, the latest scans, the last report and the volumes. The title
// prefers the scan's display name, then the recorded path, then the key.
TEST(StorageRows, FolderRowsByState) {
    const StorageKey key{"artifact-location.A"};
    StorageBookmark record;
    record.key = key;
    record.recordedPath = "/mnt/data2/models";
    LocationScan mounted;
    mounted.displayName = "models";
    mounted.isMounted = true;
    mounted.storageKey = key;
    // Copied after the mounted scan is filled in, so the two differ in nothing but the mounted
    // flag.
    LocationScan unplugged = mounted;
    unplugged.isMounted = false;
    VolumeAssessmentReport report = storageModelReport(true);
    report.assessedAt = storageModelNow - std::chrono::hours(3);
    // The record lies under /mnt/data2. Matching the internal /mnt/data by prefix would give the
    // internal symbol, so the external one expected below also checks the volume lookup.
    const std::vector<VolumeDescriptor> volumes = {storageModelVolume("/mnt/data", true),
                                                   storageModelVolume("/mnt/data2", false)};
    struct Case {
        const char* name;
        std::optional<StorageBookmark> record;
        std::vector<LocationScan> scans;
        std::optional<VolumeAssessmentReport> report;
        std::vector<VolumeDescriptor> volumes;
        const char* title;
        const char* symbol;
        const char* sentence;
        CVPageStatusTone tone;
        bool assessment;
    };
    // A missing record decides the sentence before the mounted state is considered. The
    // crossed-out symbol follows a missing or unmounted scan. The assessment area shows for a
    // mounted folder or one with a report, so an earlier measurement stays readable after the
    // drive is unplugged.
    const Case cases[] = {
        {"no record", std::nullopt, {mounted}, std::nullopt, volumes, "models", "externaldrive",
         "This grant records no path. Remove it and add the folder again.", CVPageStatusTone::attention, true},
        {"no record, no scan", std::nullopt, {}, std::nullopt, volumes, "artifact-location.A",
         "externaldrive.badge.xmark", "This grant records no path. Remove it and add the folder again.",
         CVPageStatusTone::attention, false},
        {"mounted, not measured, external by the longest mount", record, {mounted}, std::nullopt, volumes, "models",
         "externaldrive", "Mounted, read rate not measured", CVPageStatusTone::ready, true},
        {"mounted on an internal drive", record, {mounted}, std::nullopt, {storageModelVolume("/mnt", true)}, "models",
         "internaldrive", "Mounted, read rate not measured", CVPageStatusTone::ready, true},
        {"mounted and assessed", record, {mounted}, report, volumes, "models", "externaldrive",
         "Mounted, assessed 3 h ago", CVPageStatusTone::ready, true},
        {"unplugged without a report", record, {unplugged}, std::nullopt, volumes, "models",
         "externaldrive.badge.xmark", "Not connected. Plug the drive in, or remove the folder.",
         CVPageStatusTone::attention, false},
        {"unplugged with a report", record, {unplugged}, report, volumes, "models", "externaldrive.badge.xmark",
         "Not connected. Plug the drive in, or remove the folder.", CVPageStatusTone::attention, true},
        {"no scan falls back to the path", record, {}, std::nullopt, volumes, "/mnt/data2/models",
         "externaldrive.badge.xmark", "Not connected. Plug the drive in, or remove the folder.",
         CVPageStatusTone::attention, false},
    };
    for (const auto& c : cases) {
        const auto row = storageFolderRow(key, c.record, c.scans, c.report, c.volumes, std::nullopt, storageModelNow);
        EXPECT_EQ(row.title.toStdString(), c.title) << c.name;
        EXPECT_EQ(row.symbol, c.symbol) << c.name;
        EXPECT_EQ(row.sentence.toStdString(), c.sentence) << c.name;
        EXPECT_EQ(row.tone, c.tone) << c.name;
        EXPECT_EQ(row.showsAssessment, c.assessment) << c.name;
        EXPECT_EQ(row.pathText.toStdString(), c.record ? c.record->recordedPath : "path not recorded") << c.name;
    }
    // The same unplugged folder without a report hides its assessment in the table above. Passing
    // its recorded path as the one in flight turns the area on, so the progress has a place to
    // appear.
    const auto measuring =
        storageFolderRow(key, record, {unplugged}, std::nullopt, volumes, record.recordedPath, storageModelNow);
    EXPECT_TRUE(measuring.measuring);
    EXPECT_TRUE(measuring.showsAssessment);
}

// A known zero and an unknown figure are different: "no free space" keeps the ordinary ink, while
// "free space unknown" takes the warning color.
TEST(StorageRows, DriveRows) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> optimistic;
        std::optional<std::int64_t> dependable;
        QString text;
        CVDynamicColor color;
    };
    const Case cases[] = {
        {"optimistic", 2'000'000'000, std::nullopt, storageModelBytes(2'000'000'000) + QStringLiteral(" free"),
         CVColor::ink},
        {"dependable", 0, 5'000'000'000, storageModelBytes(5'000'000'000) + QStringLiteral(" free"), CVColor::ink},
        {"both zero", 0, 0, QStringLiteral("no free space"), CVColor::ink},
        {"neither", std::nullopt, std::nullopt, QStringLiteral("free space unknown"), CVColor::warning},
    };
    for (const auto& c : cases) {
        // With the internal flag empty the row falls back to the external symbol and lists no
        // figures, so nothing is claimed that the volume did not report.
        VolumeDescriptor volume = storageModelVolume("/media/usb", std::nullopt);
        volume.space.optimisticBytes = c.optimistic;
        volume.space.dependableBytes = c.dependable;
        const auto row = storageDriveRow(volume);
        EXPECT_EQ(row.freeText, c.text) << c.name;
        EXPECT_EQ(row.freeColor, c.color) << c.name;
        EXPECT_EQ(row.title, QStringLiteral("/media/usb")) << c.name;
        EXPECT_EQ(row.symbol, "externaldrive") << c.name;
        EXPECT_TRUE(row.figures.empty()) << c.name;
    }
    VolumeDescriptor every = storageModelVolume("/", true);
    // With all four properties set, the figures come out in a fixed order. The volume's name
    // replaces the mount path as the title when there is one.
    every.name = "System";
    every.isEjectable = true;
    every.space.isRemovable = true;
    every.space.isReadOnly = true;
    const auto row = storageDriveRow(every);
    EXPECT_EQ(row.figures, (std::vector<QString>{"Internal", "Removable", "Ejectable", "Read-only"}));
    EXPECT_EQ(row.title, QStringLiteral("System"));
    EXPECT_EQ(row.symbol, "internaldrive");
}

// The fraction is bytes read over bytes planned, held between 0 and 1. 50,000,000 of 100,000,000
// gives 0.5, and 150,000,000 of 100,000,000 is cut to 1. A plan of 0 gives 0 instead of a division
// by zero.
TEST(StorageRows, MeasurementTexts) {
    using Phase = ReadSpotProgress::Phase;
    struct Case {
        const char* name;
        std::optional<ReadSpotProgress> progress;
        QString phase;
        double fraction;
    };
    const Case cases[] = {
        {"no progress yet", std::nullopt, QStringLiteral("starting\u2026"), 0},
        {"choosing", ReadSpotProgress{Phase::choosingTargets, 0, 100}, QStringLiteral("choosing files to read"), 0},
        {"sequential", ReadSpotProgress{Phase::sequential, 50'000'000, 100'000'000},
         QStringLiteral("sequential reads, ") + storageModelBytes(50'000'000) + QStringLiteral(" so far"), 0.5},
        {"scattered past the plan", ReadSpotProgress{Phase::scattered, 150'000'000, 100'000'000},
         QStringLiteral("scattered reads, ") + storageModelBytes(150'000'000) + QStringLiteral(" so far"), 1},
        {"nothing planned", ReadSpotProgress{Phase::sequential, 5, 0},
         QStringLiteral("sequential reads, <1 MB so far"), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(measurePhaseText(c.progress), c.phase) << c.name;
        EXPECT_DOUBLE_EQ(measureFraction(c.progress), c.fraction) << c.name;
    }
    ReadSpotTest::Configuration configuration;
    configuration.sequentialBytes = 256'000'000;
    configuration.scatteredReadCount = 64;
    configuration.scatteredReadBytes = 1'000'000;
    // The plan adds the sequential bytes to count times size: 256,000,000 + 64 × 1,000,000 =
    // 320,000,000.
    EXPECT_EQ(plannedMeasureBytes(configuration), 320'000'000u);
    EXPECT_EQ(measureHelpText(configuration).toStdString(),
              "Read about 320 MB from files already on this volume and report its sequential and scattered read "
              "rates. Nothing is written.");
    // The product of two such values is far beyond 64 bits. The plan has to stop at the largest
    // value; wrapped around, it could announce a tiny read.
    configuration.scatteredReadCount = INT64_MAX;
    configuration.scatteredReadBytes = INT64_MAX;
    EXPECT_EQ(plannedMeasureBytes(configuration), UINT64_MAX);
    // A negative size adds nothing, which leaves the 256,000,000 sequential bytes. The count is
    // still at its maximum here, so the sign must be checked before multiplying.
    configuration.scatteredReadBytes = -5;
    EXPECT_EQ(plannedMeasureBytes(configuration), 256'000'000u);
    EXPECT_EQ(removalConfirmationMessage(QStringLiteral("models")).toStdString(),
              "Models stored only in models will no longer be available until you add this folder again. No files "
              "will be deleted.");
}

}  // namespace
}  // namespace corvane
