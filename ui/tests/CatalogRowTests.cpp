// The catalog row's rules: leading state and symbol, the described copy, the status sentence,
// the size, the spoken value and the dimming of a refused model; and a local row's values.
#include <gtest/gtest.h>

#include <limits>

#include "display-text/CVFormat.hpp"
#include "ui/catalog/CatalogTexts.hpp"
#include "ui/catalog/ModelRowValues.hpp"
#include "ui/catalog/VolumeRowValues.hpp"
#include "ui/testing/CatalogBuilders.hpp"
#include "ui/testing/FakeCatalogSource.hpp"

using namespace corvane;
using namespace corvane::catalog_testing;

namespace {

using Verification = ArtifactVerification;
using Kind = ModelRowLeadingState::Kind;

// Scanned roots with a display name and a mounted flag. Away is known but not mounted, which
// separates a copy that exists from one that can be used now.
const std::map<std::string, ModelRowLocation> catalogRowMountedLocations{
    {"/media/Fast", {"Fast", true}}, {"/media/Slow", {"Slow", true}}, {"/media/Away", {"Away", false}}};

// Only the two byte counts are set, which is what the sentence for a running transfer quotes.
DownloadState catalogRowActive(std::uint64_t verified, std::uint64_t total) {
    ProgressSnapshot snapshot;
    snapshot.verifiedBytes = verified;
    snapshot.totalBytes = total;
    return {DownloadState::Active{snapshot}};
}

// Builds a row that is neutral apart from its arguments: the verdict is runnable and there is no
// note, so sentence and tone depend on the transfer state, the copies and whether a folder was
// added.
ModelRowValues catalogRowValues(DownloadState state, std::vector<DiscoveredArtifact> copies,
                                bool hasStorageLocation = true) {
    ModelRowValues row;
    row.entry = model_page_testing::entry(model_page_testing::descriptor("m", "Model"));
    row.state = std::move(state);
    row.fitness = {PlatformFitness::Verdict::runnable, "Runs here.", 0, std::nullopt};
    row.installations = std::move(copies);
    row.locations = catalogRowMountedLocations;
    row.hasStorageLocation = hasStorageLocation;
    return row;
}

// By default a complete copy, 10 files of 10 expected. Fewer files than expected means that files
// are missing; an absent expectation means that completeness cannot be judged.
DiscoveredArtifact catalogRowCopy(const std::string& location, Verification verification, std::int64_t files = 10,
                                  std::optional<std::int64_t> expected = 10, std::uint64_t bytes = 4'000'000'000ULL) {
    return copyOf("m", location, verification, files, expected, bytes);
}

// Sentence and tone are stated separately because one tone serves many sentences: attention covers
// a paused transfer as well as a drive that is not connected.
struct CatalogRowStatusCase {
    const char* name;
    DownloadState state;
    std::vector<DiscoveredArtifact> copies;
    bool hasStorageLocation;
    CVPageStatusTone tone;
    std::string sentence;
};

TEST(CatalogRowTest, StatusFollowsTransferThenCopies) {
    const DownloadState notStarted{DownloadState::NotStarted{}};
    const DownloadState ready{DownloadState::Ready{1, 1}};
    const auto full = catalogRowCopy("/media/Fast", Verification::fullyVerified);
    // Lacks three of its ten files but holds more bytes than the complete copy, so a choice by
    // size would pick the wrong one.
    const auto missing = catalogRowCopy("/media/Slow", Verification::fullyVerified, 7, 10, 9'000'000'000ULL);
    // Shared by the paused and interrupted cases: the paused sentence quotes both amounts, the
    // interrupted one gives the reason instead.
    ProgressSnapshot paused;
    paused.verifiedBytes = 1'000'000'000;
    paused.totalBytes = 4'000'000'000;
    // An active or incomplete transfer speaks for the row even beside a fully verified copy. Ready
    // and cancelled give way to a copy and use their own sentence only without one. Not started
    // and awaiting a destination have no sentence of their own, so the copies decide; with no
    // copies, the sentence depends on whether a folder was added.
    const std::vector<CatalogRowStatusCase> cases{
        {"active transfer wins over copies",
         catalogRowActive(2'000'000'000, 4'000'000'000),
         {full},
         true,
         CVPageStatusTone::moving,
         "Downloading, " + CVFormat::bytes(2'000'000'000) + " of " + CVFormat::bytes(4'000'000'000)},
        {"paused",
         {DownloadState::Paused{paused}},
         {},
         true,
         CVPageStatusTone::attention,
         "Paused at " + CVFormat::bytes(1'000'000'000) + " of " + CVFormat::bytes(4'000'000'000)},
        {"interrupted",
         {DownloadState::Interrupted{paused, {InterruptionReason::Network{}}}},
         {},
         true,
         CVPageStatusTone::attention,
         "Interrupted — " + InterruptionReason{InterruptionReason::Network{}}.message()},
        {"ready with a copy shows the copy", ready, {full}, true, CVPageStatusTone::ready, "Ready on Fast"},
        {"ready without a copy", ready, {}, true, CVPageStatusTone::ready, "Downloaded and checked"},
        {"cancelled with a copy shows the copy",
         {DownloadState::Cancelled{}},
         {full},
         true,
         CVPageStatusTone::ready,
         "Ready on Fast"},
        {"cancelled without a copy", {DownloadState::Cancelled{}}, {}, true, CVPageStatusTone::idle, "Cancelled"},
        {"one file did not verify",
         {DownloadState::Incomplete{1, 10}},
         {},
         true,
         CVPageStatusTone::attention,
         "1 file did not verify"},
        {"three files did not verify",
         {DownloadState::Incomplete{3, 10}},
         {full},
         true,
         CVPageStatusTone::attention,
         "3 files did not verify"},
        {"failed",
         DownloadState::failedUnavailable("gone"),
         {},
         true,
         CVPageStatusTone::attention,
         "The transfer failed"},
        {"resolving", {DownloadState::ResolvingIndex{}}, {}, true, CVPageStatusTone::moving, "Preparing the transfer"},
        {"awaiting destination falls through",
         {DownloadState::AwaitingDestination{}},
         {},
         true,
         CVPageStatusTone::idle,
         "Not on this device"},
        {"no copy and no folder", notStarted, {}, false, CVPageStatusTone::idle, "No folder added to look in"},
        {"verified beats missing files, two copies",
         notStarted,
         {missing, full},
         true,
         CVPageStatusTone::ready,
         "Ready on Fast, 2 copies"},
        {"missing files outrank verification",
         notStarted,
         {missing},
         true,
         CVPageStatusTone::attention,
         "On Slow, files are missing"},
        {"spot checked",
         notStarted,
         {catalogRowCopy("/media/Fast", Verification::spotChecked)},
         true,
         CVPageStatusTone::attention,
         "On Fast, a sample matched"},
        {"unverified",
         notStarted,
         {catalogRowCopy("/media/Fast", Verification::unverified)},
         true,
         CVPageStatusTone::attention,
         "On Fast, not verified"},
        {"only on a disconnected drive",
         notStarted,
         {catalogRowCopy("/media/Away", Verification::unverified),
          catalogRowCopy("/media/Away", Verification::fullyVerified, 10, 10, 1)},
         true,
         CVPageStatusTone::attention,
         "Away is not connected, 2 copies"},
        {"unknown location named by its last component",
         notStarted,
         {catalogRowCopy("/run/media/Elsewhere/", Verification::fullyVerified)},
         true,
         CVPageStatusTone::attention,
         "Elsewhere is not connected"},
    };
    // The copy suffix counts all copies, not just the usable ones: one with missing files beside a
    // verified one reads "Ready on Fast, 2 copies". A root absent from the map counts as not
    // connected and is named by its last path component, so "/run/media/Elsewhere/" gives
    // Elsewhere despite the trailing slash.
    for (const auto& item : cases) {
        const auto status = catalogRowValues(item.state, item.copies, item.hasStorageLocation).status();
        EXPECT_EQ(status.sentence, item.sentence) << item.name;
        EXPECT_EQ(status.tone, item.tone) << item.name;
    }
}

// Being mounted comes first, then the level of verification, then the position in the list. The
// cases set these against each other, so a changed order of rules would pick another root.
TEST(CatalogRowTest, PreferredCopyRules) {
    // Neither its nine times larger size nor its first place in the list may win against the
    // spot-checked copy.
    const auto bigUnverified = catalogRowCopy("/media/Fast", Verification::unverified, 10, 10, 9'000);
    const auto smallSpot = catalogRowCopy("/media/Slow", Verification::spotChecked, 10, 10, 1'000);
    const auto equalLater = catalogRowCopy("/media/Slow", Verification::spotChecked, 10, 10, 1'000);
    // Equal in standing to the earlier copy; the changed root path is what shows which of the two
    // was chosen.
    auto later = equalLater;
    later.rootPath = "/media/Slow/other";
    // The best verified copy sits on the unmounted root. It loses to an unverified mounted copy
    // and is chosen only when no copy is mounted.
    const auto awayFull = catalogRowCopy("/media/Away", Verification::fullyVerified);
    struct Case {
        const char* name;
        std::vector<DiscoveredArtifact> copies;
        // The root path of the copy that should be chosen, absent when there is none to choose.
        std::optional<std::string> rootPath;
    } cases[] = {
        {"none without copies", {}, std::nullopt},
        {"higher verification beats more bytes", {bigUnverified, smallSpot}, smallSpot.rootPath},
        {"equal candidates keep the earlier", {smallSpot, later}, smallSpot.rootPath},
        {"mounted copies are the only candidates", {awayFull, bigUnverified}, bigUnverified.rootPath},
        {"all copies when none is mounted", {awayFull}, awayFull.rootPath},
    };
    for (const auto& item : cases) {
        const auto chosen = ModelRowValues::preferredInstallationOf(item.copies, catalogRowMountedLocations);
        // No copies give an empty result, so the path is read only after a copy is known to exist.
        EXPECT_EQ(chosen ? std::optional(chosen->rootPath) : std::nullopt, item.rootPath) << item.name;
    }
}

TEST(CatalogRowTest, LeadingStateAndSymbol) {
    auto overflowed = catalogRowCopy("/media/Fast", Verification::fullyVerified);
    // Complete by file count and fully verified, so this flag alone brings the copy down to
    // unverified.
    overflowed.metadataOverflowed = true;
    const DownloadState notStarted{DownloadState::NotStarted{}};
    const DownloadState ready{DownloadState::Ready{1, 1}};
    // Completeness outranks verification: a verified copy with 3 of 10 files is incomplete, and
    // one with no expected count is unverified. A fully verified copy sets the state even when it
    // is listed second. Location unknown is the answer for no copy, no folder and no transfer
    // started; a ready transfer without a folder is still a download.
    struct Case {
        const char* name;
        std::vector<DiscoveredArtifact> copies;
        bool hasStorageLocation;
        DownloadState state;
        Kind kind;
        const char* symbol;
    } cases[] = {
        {"full verification of a complete copy",
         {catalogRowCopy("/media/Fast", Verification::unverified),
          catalogRowCopy("/media/Slow", Verification::fullyVerified)},
         true,
         notStarted,
         Kind::scannedFullyVerified,
         "cube.fill"},
        {"spot checked complete copy",
         {catalogRowCopy("/media/Fast", Verification::spotChecked)},
         true,
         notStarted,
         Kind::scannedSpotChecked,
         "cube.fill"},
        {"verified copy missing files",
         {catalogRowCopy("/media/Fast", Verification::fullyVerified, 3, 10)},
         true,
         notStarted,
         Kind::scannedIncomplete,
         "cube"},
        {"overflowed verified copy", {overflowed}, true, notStarted, Kind::scannedUnverified, "cube"},
        {"no expected count",
         {catalogRowCopy("/media/Fast", Verification::fullyVerified, 3, std::nullopt)},
         true,
         notStarted,
         Kind::scannedUnverified,
         "cube"},
        {"nothing anywhere", {}, false, notStarted, Kind::locationUnknown, "cube.transparent"},
        {"ready without folder is a download", {}, false, ready, Kind::download, "cube"},
        {"a folder but no copy", {}, true, notStarted, Kind::download, "cube"},
    };
    for (const auto& item : cases) {
        const auto leading = ModelRowLeadingState::make(item.copies, item.hasStorageLocation, item.state);
        EXPECT_EQ(leading.kind, item.kind) << item.name;
        // The filled cube is kept for complete copies that were spot checked or fully verified.
        // Missing files, an overflow or an absent expected count all give the outline.
        EXPECT_EQ(leading.fallbackSymbol(), item.symbol) << item.name;
    }
    EXPECT_EQ(ModelRowLeadingState::make({}, true, ready), ModelRowLeadingState::make({}, true, ready));
    // Both sides have a folder and no copy and differ only in the transfer state, so equality has
    // to take that state into account.
    EXPECT_FALSE(ModelRowLeadingState::make({}, true, ready) == ModelRowLeadingState::make({}, true, notStarted));
}

TEST(CatalogRowTest, QuantitySpokenValueAndDimming) {
    const DownloadState notStarted{DownloadState::NotStarted{}};
    // A copy of 0 bytes reads as not measured instead of as an empty size, yet its provenance
    // remains measured.
    auto row = catalogRowValues(notStarted, {catalogRowCopy("/media/Fast", Verification::fullyVerified, 10, 10, 0)});
    EXPECT_EQ(row.quantity(), (ModelRowQuantity{"not measured", ValueProvenance::measured}));

    // Without a copy the size comes from the descriptor, as payload plus metadata with declared
    // provenance. A sum of 0 reads as not published.
    row = catalogRowValues(notStarted, {}, false);
    row.entry.descriptor.payloadBytes = 0;
    row.entry.descriptor.metadataBytes = 0;
    EXPECT_EQ(row.quantity(), (ModelRowQuantity{"not published", ValueProvenance::declared}));
    // Adding 5 to the 64-bit maximum would wrap around to 4. The sum has to stop at the maximum,
    // or a huge model would be shown as a few bytes.
    row.entry.descriptor.payloadBytes = std::numeric_limits<std::uint64_t>::max();
    row.entry.descriptor.metadataBytes = 5;
    EXPECT_EQ(row.quantity().text, CVFormat::bytes(std::numeric_limits<std::uint64_t>::max()));

    row.note = "Won't run on this device";
    row.fitness = {PlatformFitness::Verdict::refused, "Needs more memory.", 0, std::nullopt};
    // The spoken value joins status, size, note and reason in that order. The note is given
    // without a full stop and gets one; the reason brings its own.
    EXPECT_EQ(row.accessibilityValue(),
              "No folder added to look in. " + row.quantity().text + ". Won't run on this device. Needs more memory.");
    // Dimming belongs to the refused verdict. With caveats, checked below, the row is back at full
    // opacity although its reason is still spoken.
    EXPECT_DOUBLE_EQ(row.opacity(), 0.62);
    EXPECT_TRUE(row.noteIsCaution());
    // An absent note must take its separator with it, so that the reason follows the size
    // directly.
    row.note.reset();
    row.fitness.verdict = PlatformFitness::Verdict::runnableWithCaveats;
    EXPECT_EQ(row.accessibilityValue(), "No folder added to look in. " + row.quantity().text + ". Needs more memory.");
    EXPECT_DOUBLE_EQ(row.opacity(), 1.0);
}

TEST(CatalogRowTest, LocationsByRootKeepTheFirstScan) {
    DiscoveryReport report;
    // /media/A appears twice with a different name and mounted flag. Both values must come from
    // the first scan; a map that overwrites would end up with Second and false.
    report.locations = {scan("/media/A", "First", true), scan("/media/B", "Other", false),
                        scan("/media/A", "Second", false)};
    const auto locations = CatalogModelRowContent::locationsByRoot(report);
    // Stops the test before at(), which throws for a missing key.
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(locations.at("/media/A"), (ModelRowLocation{"First", true}));
    EXPECT_EQ(locations.at("/media/B"), (ModelRowLocation{"Other", false}));
    EXPECT_TRUE(CatalogModelRowContent::locationsByRoot(DiscoveryReport{}).empty());
}

TEST(CatalogRowTest, LocalRowValuesComeFromTheSource) {
    FakeCatalogSource source;
    const auto entry = model_page_testing::entry(model_page_testing::descriptor("m", "Model"));
    // Registration and scan are separate inputs: this one tells that a folder was added, the
    // report supplies the copies found in it.
    source.state.registeredLocations = {"artifact-location.a"};
    // Two models share this root, so the row has to pick out the copies of its own model.
    source.state.report.locations = {scan("/media/A", "A", true,
                                          {copyOf("m", "/media/A", Verification::fullyVerified),
                                           copyOf("other", "/media/A", Verification::fullyVerified)})};
    auto values = CatalogModelRowContent::values(entry, source, source.inputs());
    // With no transfer set up in the fake, the state is an explicit not started.
    EXPECT_EQ(values.state, DownloadState{DownloadState::NotStarted{}});
    EXPECT_FALSE(values.note.has_value());
    ASSERT_EQ(values.installations.size(), 1u);
    EXPECT_EQ(values.installations.front().model, ModelID{"m"});
    EXPECT_TRUE(values.hasStorageLocation);
    EXPECT_EQ(values.status().sentence, "Ready on A");

    // The scan result is gone but the folder stays registered, so the copies and locations become
    // empty while hasStorageLocation stays true.
    source.state.report = DiscoveryReport{};
    source.fitnessByModel["m"] = {PlatformFitness::Verdict::runnableWithCaveats, "Limits.", 0, std::nullopt};
    // The note is worded from the verdict together with this speed, so the 2.0 has to travel from
    // the source to fitnessText.
    source.secondsPerToken["m"] = 2.0;
    values = CatalogModelRowContent::values(entry, source, source.inputs());
    EXPECT_TRUE(values.installations.empty());
    EXPECT_TRUE(values.locations.empty());
    EXPECT_TRUE(values.hasStorageLocation);
    EXPECT_EQ(values.note, ModelRow::fitnessText(PlatformFitness::Verdict::runnableWithCaveats, 2.0));
}

// The two figures are optional independently of each other. An absent figure is not the same as 0:
// with both absent the space is unknown, while a dependable 0 means there is none.
struct CatalogVolumeFreeSpaceCase {
    const char* name;
    std::optional<std::int64_t> optimistic;
    std::optional<std::int64_t> dependable;
    VolumeRowValues::Line line;
};

TEST(CatalogVolumeCardTest, FreeSpaceInTheHeader) {
    // An optimistic figure above 0 is used as it is; otherwise the dependable one decides, so 0
    // and 5 GB show the 5 GB. Only unknown space takes the caution tone. Negative figures are
    // treated like 0, so -4 reads as no free space and no minus sign reaches the header.
    const std::vector<CatalogVolumeFreeSpaceCase> cases{
        {"optimistic figure",
         7'000'000'000,
         5'000'000'000,
         {CVFormat::signedBytes(7'000'000'000) + " free", VolumeRowValues::Tone::secondary}},
        {"optimistic 0 falls to dependable",
         0,
         5'000'000'000,
         {CVFormat::signedBytes(5'000'000'000) + " free", VolumeRowValues::Tone::secondary}},
        {"both absent", std::nullopt, std::nullopt, {"free space unknown", VolumeRowValues::Tone::caution}},
        {"dependable 0", std::nullopt, 0, {"no free space", VolumeRowValues::Tone::secondary}},
        {"dependable negative", -4, -4, {"no free space", VolumeRowValues::Tone::secondary}},
    };
    for (const auto& item : cases) {
        // No bytes are asked for and no verdict is given, which leaves the header with the
        // volume's own figures.
        VolumeRowValues card{bareVolume(), 0, 0, std::nullopt, false};
        card.volume.space.optimisticBytes = item.optimistic;
        card.volume.space.dependableBytes = item.dependable;
        EXPECT_EQ(card.freeSpace(), item.line) << item.name;
    }
}

// A card that states a shortage shows the free space the shortage was measured with in its
// header too: one figure, however the volume's own figures have moved since.
TEST(CatalogVolumeCardTest, TheHeaderShowsTheFreeSpaceTheShortageSays) {
    // The refusal carries its own measurement: 30 GB needed, no headroom, 27.64 GB free.
    const SpaceVerdict shortage{SpaceVerdict::Refused{
        DownloadError(DownloadError::InsufficientFreeSpace{30'000'000'000, 0, 27'640'000'000, std::nullopt})}};
    VolumeRowValues card{bareVolume(), 30'000'000'000, 0, shortage, false};
    // The volume now reports 27.68 GB, which would round to 27.7. The header must still say 27.6
    // like the capacity line, or one card would state two different amounts.
    card.volume.space.optimisticBytes = 27'680'000'000;
    card.volume.space.dependableBytes = 27'600'000'000;
    EXPECT_EQ(card.freeSpace().text, "27.6 GB free");
    EXPECT_EQ(card.capacityLine().text, "Needs 30.0 GB free here. 27.6 GB is free.");
}

TEST(CatalogVolumeCardTest, SymbolFactsAndTitle) {
    // The last field is the selection. It adds the fill to the symbol, while the kind of drive
    // decides the rest of the name.
    VolumeRowValues internal{internalVolume(), 0, 0, std::nullopt, true};
    EXPECT_EQ(internal.driveSymbol(), "internaldrive.fill");
    internal.isSelected = false;
    EXPECT_EQ(internal.driveSymbol(), "internaldrive");
    EXPECT_EQ(internal.facts(), (std::vector<std::string>{"Internal"}));

    // A volume with nothing to state gives an empty list rather than a placeholder, and its title
    // here is a path.
    const VolumeRowValues bare{bareVolume(), 0, 0, std::nullopt, false};
    EXPECT_EQ(bare.driveSymbol(), "externaldrive");
    EXPECT_TRUE(bare.facts().empty());
    EXPECT_EQ(bare.title(), "/mnt/scratch");

    const VolumeRowValues external{externalVolume(), 0, 0, std::nullopt, false};
    // The order is part of the expectation: removable comes before ejectable.
    EXPECT_EQ(external.facts(), (std::vector<std::string>{"Removable", "Ejectable"}));
    const VolumeRowValues readOnly{readOnlyVolume(), 0, 0, std::nullopt, false};
    EXPECT_EQ(readOnly.facts(), (std::vector<std::string>{"Read-only"}));
    // Read-only is the fact that rules a volume out as a destination, so it turns the tone to
    // caution; removable and ejectable do not.
    EXPECT_EQ(readOnly.factsTone(), VolumeRowValues::Tone::caution);
    EXPECT_EQ(external.factsTone(), VolumeRowValues::Tone::secondary);
}

TEST(CatalogVolumeCardTest, VerdictCapacityLineAndSpokenValue) {
    // 2 GB to store plus 8 GB of headroom, measured against 3.5 GB free.
    const auto shortage = SpaceVerdict{SpaceVerdict::Refused{
        DownloadError(DownloadError::InsufficientFreeSpace{2'000'000'000ULL, 8'000'000'000ULL, 3'500'000'000LL, "X"})}};
    // Taken from the same function that words the shortage, so these cases check where the
    // sentence appears. FreeSpaceSentence checks its wording.
    const auto shortageText = modelRowFreeSpaceText(2'000'000'000ULL, 8'000'000'000ULL, 3'500'000'000LL);
    struct Case {
        const char* name;
        VolumeRowValues card;
        VolumeRowValues::Line capacity;
        // An absent footer means that the card has no fourth line, as when a fit is given but no
        // bytes are asked for.
        std::optional<VolumeRowValues::Line> footer;
        // The spoken form differs from the visible line: it shortens "to spare" to "spare" and
        // puts "refused" or "unknown" in front, which carries in words what the tone shows on
        // screen.
        std::string spoken;
    } cases[] = {
        {"given fit",
         {internalVolume(), 1, 0, SpaceVerdict{SpaceVerdict::Fits{4'000'000'000}}, false},
         {"fits, " + CVFormat::signedBytes(4'000'000'000) + " to spare", VolumeRowValues::Tone::ok},
         VolumeRowValues::Line{"fits, " + CVFormat::signedBytes(4'000'000'000) + " to spare",
                               VolumeRowValues::Tone::ok},
         "fits, " + CVFormat::signedBytes(4'000'000'000) + " spare"},
        {"given shortage",
         {internalVolume(), 1, 0, shortage, false},
         {shortageText, VolumeRowValues::Tone::refuse},
         VolumeRowValues::Line{shortageText, VolumeRowValues::Tone::refuse},
         "refused: " + shortageText},
        {"read-only with zero counts",
         {readOnlyVolume(), 0, 0, std::nullopt, false},
         {VolumeDescriptor::readOnlyRefusal, VolumeRowValues::Tone::refuse},
         VolumeRowValues::Line{VolumeDescriptor::readOnlyRefusal, VolumeRowValues::Tone::caution},
         std::string("refused: ") + VolumeDescriptor::readOnlyRefusal},
        {"read-only verdict without a refusal sentence",
         {bareVolume(), 5, 0,
          SpaceVerdict{SpaceVerdict::Refused{DownloadError(DownloadError::DestinationIsReadOnlyVolume{"/mnt"})}},
          false},
         {"this volume is read-only", VolumeRowValues::Tone::refuse},
         VolumeRowValues::Line{"this volume is read-only", VolumeRowValues::Tone::refuse},
         "refused: this volume is read-only"},
        {"unknown reason",
         {bareVolume(), 1, 0, SpaceVerdict{SpaceVerdict::Unknown{"no figures"}}, false},
         {"no figures", VolumeRowValues::Tone::caution},
         VolumeRowValues::Line{"no figures", VolumeRowValues::Tone::caution},
         "unknown: no figures"},
        {"no bytes asked: no fourth line, spoken anyway",
         {internalVolume(), 0, 0, SpaceVerdict{SpaceVerdict::Fits{1'000'000'000}}, false},
         {"fits, " + CVFormat::signedBytes(1'000'000'000) + " to spare", VolumeRowValues::Tone::ok},
         std::nullopt,
         "fits, " + CVFormat::signedBytes(1'000'000'000) + " spare"},
    };
    // A volume that is itself read-only is refused even with no bytes asked, and its footer
    // softens to caution. A read-only error that arrives as a verdict keeps the refuse tone in
    // both lines and uses a fixed sentence.
    for (const auto& item : cases) {
        EXPECT_EQ(item.card.capacityLine(), item.capacity) << item.name;
        EXPECT_EQ(item.card.footerLine(), item.footer) << item.name;
        EXPECT_EQ(item.card.accessibilityValue(), item.spoken) << item.name;
    }
    // Without a given verdict the card judges the volume's own figures.
    const VolumeRowValues judged{internalVolume(), 1'000'000'000, 2'000'000'000, std::nullopt, false};
    // Compared with SpaceVerdict::make instead of a literal: the card has to pass on both amounts,
    // the space figures and the mount path to reach the same verdict.
    EXPECT_EQ(judged.effectiveVerdict(),
              SpaceVerdict::make(1'000'000'000, 2'000'000'000, internalVolume().space, internalVolume().mountPath));
}

TEST(CatalogVolumeCardTest, FreeSpaceSentence) {
    // Need and headroom are added before they are shown, so 2 GB and 8 GB read as 10 GB. The
    // 64-bit maximum plus 1 would wrap to 0 and claim that nothing is needed, so an overflowing
    // need is put in words. Zero and negative free space share one sentence.
    struct Case {
        const char* name;
        std::uint64_t need;
        std::uint64_t headroom;
        // Signed, unlike the two needs, because a free figure below zero has to be representable.
        std::int64_t available;
        std::string text;
    } cases[] = {
        {"2 + 8 GB needed, 3.5 GB free", 2'000'000'000ULL, 8'000'000'000ULL, 3'500'000'000LL,
         "Needs " + CVFormat::bytes(10'000'000'000ULL, 1) + " free here. " + CVFormat::signedBytes(3'500'000'000LL, 1) +
             " is free."},
        {"overflowing need", std::numeric_limits<std::uint64_t>::max(), 1, 5'000'000'000LL,
         "Needs more than any drive has free here. " + CVFormat::signedBytes(5'000'000'000LL, 1) + " is free."},
        {"nothing free", 1'000, 0, 0, "Needs " + CVFormat::bytes(1'000, 1) + " free here. Nothing is free."},
        {"negative free", 1'000, 0, -10, "Needs " + CVFormat::bytes(1'000, 1) + " free here. Nothing is free."},
    };
    for (const auto& item : cases)
        EXPECT_EQ(modelRowFreeSpaceText(item.need, item.headroom, item.available), item.text) << item.name;
    // Spelled out in full, because the table above builds its expectations with CVFormat and would
    // follow a change in its output unnoticed.
    EXPECT_EQ(modelRowFreeSpaceText(2'000'000'000ULL, 8'000'000'000ULL, 3'500'000'000LL),
              "Needs 10.0 GB free here. 3.5 GB is free.");
}

}  // namespace
