// The model page's shared wording: kept files, fitness notes, publisher recognition, readiness,
// copy lines, kind labels and transfer sentences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "display-text/CVFormat.hpp"
#include "ui/model-page/KeptFilesSummary.hpp"
#include "ui/model-page/ModelPublisherIdentity.hpp"
#include "ui/model-page/ModelReadiness.hpp"
#include "ui/model-page/TransferStateText.hpp"
#include "ui/testing/ModelPageBuilders.hpp"

namespace corvane {
namespace {

using namespace model_page_testing;
using Dest = KeptFiles::Destination;
using Verdict = PlatformFitness::Verdict;
// Largest unsigned 64-bit value. Adding 5 to it would wrap round to 4, which is what the
// saturation case has to rule out.
constexpr auto modelPageMaxBytes = std::numeric_limits<std::uint64_t>::max();

// One row feeds two checks: the inputs must give the expected summary, and that summary must then
// give the sentence.
struct ModelPageSummaryCase {
    const char* name;
    std::optional<KeptFiles> kept;
    // Matters when there is no kept-files record: with a destination the answer is still being
    // looked up, without one nothing was ever written.
    std::optional<std::string> destination;
    KeptFilesSummary expected;
    std::string sentence;
};

TEST(ModelPageKeptFiles, SummaryAndSentence) {
    // The numbers given to keptFiles are complete files, their bytes, partial files and their
    // bytes. The summary adds the two byte counts, so 5,000,000,000 and 1 become 5,000,000,001,
    // while the file counts stay apart. File counts decide whether something is left: zero files
    // with 99 and 7 bytes still reads as nothing left. When there are no complete files, the
    // partial ones become the subject of the sentence instead of a trailing clause.
    const std::vector<ModelPageSummaryCase> cases = {
        {"no kept files yet with a destination",
         std::nullopt,
         "/m/k",
         {KeptFilesSummary::Checking{}},
         "Checking what this transfer left on the drive\u2026"},
        {"no controller at all",
         std::nullopt,
         std::nullopt,
         {KeptFilesSummary::NeverReachedDrive{}},
         "This transfer never reached a drive."},
        {"volume not mounted",
         keptFiles({Dest::VolumeNotMounted{"Archive"}}),
         "/m/k",
         {KeptFilesSummary::DriveNotConnected{"Archive"}},
         "The drive this transfer used is not connected."},
        {"unreadable folder",
         keptFiles({Dest::Unreadable{"denied"}}),
         "/m/k",
         {KeptFilesSummary::FolderUnreadable{"denied"}},
         "The folder this transfer used could not be read."},
        {"missing folder",
         keptFiles({Dest::Missing{}}),
         "/m/k",
         {KeptFilesSummary::NothingLeft{}},
         "Nothing from this transfer is on the drive any more."},
        {"present with no files whatever the bytes",
         keptFiles({Dest::Present{}}, 0, 99, 0, 7),
         "/m/k",
         {KeptFilesSummary::NothingLeft{}},
         "Nothing from this transfer is on the drive any more."},
        {"one complete file",
         keptFiles({Dest::Present{}}, 1, 2'000'000'000),
         "/m/k",
         {KeptFilesSummary::Kept{1, 0, 2'000'000'000}},
         "1 file kept on disk (" + CVFormat::bytes(2'000'000'000) + ")."},
        {"twelve thousand complete and two partial",
         keptFiles({Dest::Present{}}, 12000, 5'000'000'000, 2, 1),
         "/m/k",
         {KeptFilesSummary::Kept{12000, 2, 5'000'000'001}},
         "12,000 files kept on disk (" + CVFormat::bytes(5'000'000'001) + "), 2 partial."},
        {"one partial file only",
         keptFiles({Dest::Present{}}, 0, 0, 1, 3'000'000),
         "/m/k",
         {KeptFilesSummary::Kept{0, 1, 3'000'000}},
         "1 partial file kept on disk (" + CVFormat::bytes(3'000'000) + ")."},
        {"bytes beyond 64 bits saturate",
         keptFiles({Dest::Present{}}, 1, modelPageMaxBytes, 1, 5),
         "/m/k",
         {KeptFilesSummary::Kept{1, 1, modelPageMaxBytes}},
         "1 file kept on disk (" + CVFormat::bytes(modelPageMaxBytes) + "), 1 partial."},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto summary = KeptFilesSummary::make(item.kept, item.destination);
        EXPECT_EQ(summary, item.expected);
        // The sentence is made from the computed summary, not from the expected one, so a wrong
        // summary shows up in both checks.
        EXPECT_EQ(ModelRow::transferStateText(summary), item.sentence);
    }
}

// The position names the file being worked on, one past those done: 3 done of 10 gives file 4. It
// is capped at the total, so 10 of 10 does not become file 11. No position is given unless the
// snapshot's done count agrees with the files kept on disk, since either number alone could
// mislead.
TEST(ModelPageKeptFiles, FilePositionAndReconnect) {
    const KeptFilesSummary threeKept{KeptFilesSummary::Kept{3, 0, 10}};
    const KeptFilesSummary tenKept{KeptFilesSummary::Kept{10, 0, 10}};
    EXPECT_EQ(ModelRow::filePositionText(threeKept, snapshot(3, 10)), "file 4 of 10");
    EXPECT_EQ(ModelRow::filePositionText(tenKept, snapshot(10, 10)), "file 10 of 10");
    EXPECT_EQ(ModelRow::filePositionText(threeKept, snapshot(2, 10)), std::nullopt) << "done differs from kept";
    EXPECT_EQ(ModelRow::filePositionText(threeKept, std::nullopt), std::nullopt) << "no snapshot";
    // Here the counts agree at zero, but with a total of zero there is no file to point at.
    EXPECT_EQ(ModelRow::filePositionText({KeptFilesSummary::Kept{0, 0, 0}}, snapshot(0, 0)), std::nullopt);
    // A summary still being checked holds no count to compare with the snapshot, so it gives no
    // position.
    EXPECT_EQ(ModelRow::filePositionText({KeptFilesSummary::Checking{}}, snapshot(0, 4)), std::nullopt);

    // A missing drive needs a name to be useful in this sentence, so an empty name yields no text.
    // An unreadable folder passes its own reason through word for word.
    EXPECT_EQ(ModelRow::reconnectText({KeptFilesSummary::DriveNotConnected{"Archive"}}),
              "Reconnect Archive to continue this transfer.");
    EXPECT_EQ(ModelRow::reconnectText({KeptFilesSummary::DriveNotConnected{""}}), std::nullopt);
    EXPECT_EQ(ModelRow::reconnectText({KeptFilesSummary::FolderUnreadable{"the folder is gone"}}),
              "the folder is gone");
    EXPECT_EQ(ModelRow::reconnectText({KeptFilesSummary::NothingLeft{}}), std::nullopt);
}

struct ModelPageFitnessCase {
    const char* name;
    Verdict verdict;
    // Seconds per token from the last run; empty when nothing was measured.
    std::optional<double> seconds;
    std::optional<std::string> note;
};

TEST(ModelPageKeptFiles, FitnessNote) {
    const double inf = std::numeric_limits<double>::infinity();
    // A timing counts only if it is finite and above zero. A bad one drops just the timing part:
    // minus one with caveats still says "Runs with limits", while a plain runnable verdict is left
    // with no note at all. Short times show two decimals, so 0.3 reads 0.30, and 0.004 would round
    // to 0.00, hence the "<0.01" form. The no-runner verdict keeps its fixed wording even beside a
    // valid 4.2.
    const std::vector<ModelPageFitnessCase> cases = {
        {"limits and a measurement", Verdict::runnableWithCaveats, 4.2,
         "Runs with limits, last run " + CVFormat::clockDuration(4.2) + "/token"},
        {"runnable with a measurement", Verdict::runnable, 4.2, "Last run " + CVFormat::clockDuration(4.2) + "/token"},
        {"below a second keeps its decimals", Verdict::runnable, 0.3, "Last run 0.30 s/token"},
        {"below a hundredth reads as the model page's does", Verdict::runnable, 0.004, "Last run <0.01 s/token"},
        {"runnable without measurement", Verdict::runnable, std::nullopt, std::nullopt},
        {"refused", Verdict::refused, std::nullopt, "Won't run on this device"},
        {"no runner ignores timing", Verdict::noRunner, 4.2, "Container only"},
        {"zero ignored", Verdict::runnable, 0.0, std::nullopt},
        {"negative ignored", Verdict::runnableWithCaveats, -1.0, "Runs with limits"},
        {"NaN ignored", Verdict::runnable, std::nan(""), std::nullopt},
        {"infinity ignored", Verdict::runnable, inf, std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(ModelRow::fitnessText(item.verdict, item.seconds), item.note);
    }
}

// The id, display name and repository owner are separate clues, and a row may set them against
// each other to show which one wins.
struct ModelPagePublisherCase {
    const char* name;
    std::string id;
    std::string displayName;
    std::optional<std::string> repo;
    ModelPublisherIdentity expected;
};

TEST(ModelPagePublisher, Recognition) {
    using P = ModelPublisherIdentity;
    // An exact id match comes first, so "kimi-k3-coded" stays Kimi under a Qwen4 name.
    // "MiniMax-H3" misses that step through its capitals, yet with no name or repository it is
    // still recognised from the id's text. Among names, a fixed order decides rather than position
    // in the text: "qwen4 kimi" is Kimi. Matches are by word, so "deepseekmath" fails while the
    // hyphen in "deepseek-coder" ends the word. Qwen may be followed by a digit but not a letter.
    const std::vector<ModelPagePublisherCase> cases = {
        {"known id first", "kimi-k3-coded", "Qwen4 anything", std::nullopt, P::kimi},
        {"known deepseek id", "deepseek-v41-flash", "", std::nullopt, P::deepSeek},
        {"name says Kimi in any case", "x", "The KIMI model", std::nullopt, P::kimi},
        {"moonshotai owner", "x", "Model", std::string("moonshotai/thing"), P::kimi},
        {"deepseek-ai owner splits at hyphen", "x", "Model", std::string("deepseek-ai/thing"), P::deepSeek},
        {"qwen4 first word", "x", "Qwen4 Large", std::nullopt, P::qwen},
        {"qwen followed by a letter", "x", "Qwenlike Large", std::nullopt, P::unknown},
        {"qwen alone", "x", "Qwen big", std::nullopt, P::qwen},
        {"qwen then an Arabic-Indic digit", "x", "qwen\u0664 chat", std::nullopt, P::qwen},
        {"deepseek before minimax", "x", "deepseek minimax", std::nullopt, P::deepSeek},
        {"kimi before qwen", "x", "qwen4 kimi", std::nullopt, P::kimi},
        {"id differing in case misses rule one", "MiniMax-H3", "", std::nullopt, P::miniMax},
        {"deepseekmath is not deepseek", "x", "deepseekmath", std::nullopt, P::unknown},
        {"deepseek-coder qualifies", "x", "deepseek-coder", std::nullopt, P::deepSeek},
        {"nothing known", "x", "Llama", std::string("meta/llama"), P::unknown},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(ModelPublisherRecognition::forModel(ModelID{item.id}, item.displayName, item.repo), item.expected);
    }
    // Both sizes scale with the tile: for a side of 32, 7 percent is 2.24 and 60 percent is 19.2.
    // The comparison allows for floating-point rounding.
    EXPECT_DOUBLE_EQ(ModelPublisherMark::tileInset(32), 2.24);
    EXPECT_DOUBLE_EQ(ModelPublisherMark::fallbackSymbolSize(32), 19.2);
}

// Pairs a platform verdict with the state of the local copy, because the wording depends on both
// and on which is looked at first.
struct ModelPageCompatibilityCase {
    const char* name;
    Verdict verdict;
    ModelRunAvailability availability;
    std::string status;
    StatusChipTone tone;
    std::string line;
};

TEST(ModelPageReadiness, CompatibilityByVerdictAndAvailability) {
    using A = ModelRunAvailability;
    // The verdict goes first when it rules the model out: refused and no-runner win even over an
    // available copy. Otherwise the availability speaks, if it names a problem with the runtime,
    // catalog, runtime files or format. A copy not found or not verified is no obstacle to
    // compatibility, so those two rows fall back to the verdict's own "Supported" or "Supported
    // with limits".
    const std::vector<ModelPageCompatibilityCase> cases = {
        {"refused wins over available", Verdict::refused, A::available, "Not supported on this device",
         StatusChipTone::refuse, "not on this device"},
        {"no runner", Verdict::noRunner, A::available, "Not supported by this version", StatusChipTone::neutral,
         "not in this version"},
        {"runtime unavailable", Verdict::runnable, A::runtimeUnavailable, "Not supported by this version",
         StatusChipTone::neutral, "not in this version"},
        {"missing from catalog", Verdict::runnable, A::missingFromCatalog, "Catalog entry unavailable",
         StatusChipTone::neutral, "unknown without model information"},
        {"runtime files", Verdict::runnableWithCaveats, A::runtimeFilesUnavailable, "Local version not supported",
         StatusChipTone::caution, "this copy needs an update"},
        {"unrecognized", Verdict::runnable, A::unrecognizedArtifact, "Format not supported", StatusChipTone::neutral,
         "format not supported"},
        {"runnable and not found", Verdict::runnable, A::notFoundByScan, "Supported", StatusChipTone::ok,
         "supported here"},
        {"caveats and unverified", Verdict::runnableWithCaveats, A::unverifiedArtifact, "Supported with limits",
         StatusChipTone::caution, "supported, with limits"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto value = ModelReadinessPresentationValue::compatibility("Kimi K3", item.verdict, "Too little memory.",
                                                                          item.availability);
        EXPECT_EQ(value.status, item.status);
        EXPECT_EQ(value.tone, item.tone);
        EXPECT_EQ(value.line, item.line);
    }
    // The caller's reason is handed through unchanged for a refusal. The no-runner check below
    // gives an empty reason and gets a sentence built around the model name.
    EXPECT_EQ(
        ModelReadinessPresentationValue::compatibility("Kimi K3", Verdict::refused, "Too little memory.", A::available)
            .reason,
        "Too little memory.");
    EXPECT_EQ(ModelReadinessPresentationValue::compatibility("Kimi K3", Verdict::noRunner, "", A::available).reason,
              "This version can manage Kimi K3, but cannot use it in a chat.");
    // The page has its own set of tones, so chip tones must be translated; "verify" has no
    // namesake there and becomes "attention".
    EXPECT_EQ(ModelReadinessPresentationValue::pageTone(StatusChipTone::verify), CVPageStatusTone::attention);
    EXPECT_EQ(ModelReadinessPresentationValue::pageTone(StatusChipTone::neutral), CVPageStatusTone::idle);
    EXPECT_EQ(ModelReadinessPresentationValue::pageTone(StatusChipTone::ok), CVPageStatusTone::ready);
}

struct ModelPageReadinessCase {
    const char* name;
    // Holds the known copies, while the next list holds those on connected storage. Copies here
    // with none there mean the storage is away, not that the model is absent.
    std::vector<DiscoveredArtifact> all;
    std::vector<DiscoveredArtifact> mounted;
    std::string status;
    StatusChipTone tone;
    // Tone of the page line, checked apart from the chip tone above because the two use different
    // enums.
    CVPageStatusTone lineTone;
    std::string lineWithName;
};

TEST(ModelPageReadiness, FilesAndReadinessLine) {
    using V = ArtifactVerification;
    // Zero of five files would normally be incomplete. The overflow flag overrides that count, and
    // the case below expects this copy to be treated as complete.
    auto overflowed = copy("/a/m", V::fullyVerified, 0, 5);
    overflowed.metadataOverflowed = true;
    // Fully verified but with 3 of 10 files. Paired with the complete, unverified copy, it must
    // not lend its verification: completeness is settled first, and only complete copies compete
    // on how well they were checked.
    const auto incompleteVerified = copy("/a/one", V::fullyVerified, 3, 10);
    const auto completeUnverified = copy("/a/two", V::unverified);
    // The rows climb a ladder: no copy, none mounted, none complete, then the best verification
    // among complete copies. A copy with no expected count is taken as complete, since there is
    // nothing to measure a shortage against.
    const std::vector<ModelPageReadinessCase> cases = {
        {"no copy",
         {},
         {},
         "Not on this device",
         StatusChipTone::neutral,
         CVPageStatusTone::idle,
         "Not on this device. Download a copy, or add the folder that already contains it."},
        {"none mounted",
         {completeUnverified},
         {},
         "Storage unavailable",
         StatusChipTone::caution,
         CVPageStatusTone::attention,
         "Archive is not connected. Nothing needs to be downloaded again."},
        {"none complete",
         {incompleteVerified},
         {incompleteVerified},
         "Files incomplete",
         StatusChipTone::caution,
         CVPageStatusTone::attention,
         "On Archive, but files published by the repository are missing."},
        {"incomplete verified does not count",
         {incompleteVerified, completeUnverified},
         {incompleteVerified, completeUnverified},
         "Full verification required",
         StatusChipTone::verify,
         CVPageStatusTone::attention,
         "On Archive. Verify all files before using this copy in a chat."},
        {"no expected count is complete",
         {copy("/a/n", V::fullyVerified, 0, std::nullopt)},
         {copy("/a/n", V::fullyVerified, 0, std::nullopt)},
         "Fully verified",
         StatusChipTone::ok,
         CVPageStatusTone::ready,
         "Ready on Archive. Every file matches its published digest."},
        {"overflowed is complete",
         {overflowed},
         {overflowed},
         "Fully verified",
         StatusChipTone::ok,
         CVPageStatusTone::ready,
         "Ready on Archive. Every file matches its published digest."},
        {"spot checked",
         {copy("/a/s", V::spotChecked)},
         {copy("/a/s", V::spotChecked)},
         "Spot-check only",
         StatusChipTone::verify,
         CVPageStatusTone::attention,
         "On Archive, and a sample matched. Verify all files before using this copy in a chat."},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto value = ModelReadinessPresentationValue::readiness(item.all, item.mounted);
        EXPECT_EQ(value.status, item.status);
        EXPECT_EQ(value.tone, item.tone);
        // A transfer that has not started has no sentence of its own, so the line has to come from
        // the copies and agree with the status above.
        const auto line =
            ModelReadinessTexts::readinessLine({DownloadState::NotStarted{}}, {KeptFilesSummary::NeverReachedDrive{}},
                                               std::nullopt, item.all, item.mounted, std::string("Archive"));
        EXPECT_EQ(line.tone, item.lineTone);
        EXPECT_EQ(line.text, item.lineWithName);
    }
}

TEST(ModelPageReadiness, LineStepsAndAbsentNames) {
    using V = ArtifactVerification;
    const auto verified = copy("/a/v", V::fullyVerified);
    const KeptFilesSummary never{KeptFilesSummary::NeverReachedDrive{}};
    // Fixes the kept-files summary and passes no value for the third argument, so each check
    // varies just the state, the copies and the location name.
    const auto line = [&](DownloadState state, std::vector<DiscoveredArtifact> all,
                          std::vector<DiscoveredArtifact> mounted, std::optional<std::string> location) {
        return ModelReadinessTexts::readinessLine(state, never, std::nullopt, all, mounted, location);
    };
    EXPECT_EQ(line({DownloadState::Active{}}, {verified}, {verified}, "Archive").text, "Downloading")
        << "an active transfer speaks even beside a verified copy";
    EXPECT_EQ(line({DownloadState::Ready{}}, {verified}, {verified}, "Archive").tone, CVPageStatusTone::ready);
    EXPECT_EQ(line({DownloadState::Ready{}}, {verified}, {verified}, "Archive").text,
              "Ready on Archive. Every file matches its published digest.");
    // A finished transfer with no copy listed falls back to the transfer's own sentence. In the
    // checks above, a verified copy beside the same state gives the more specific line with the
    // location.
    EXPECT_EQ(line({DownloadState::Ready{}}, {}, {}, std::nullopt).text,
              "Downloaded and checked. Every planned file matched its published digest.");
    EXPECT_EQ(line({DownloadState::AwaitingDestination{}}, {}, {}, std::nullopt).tone, CVPageStatusTone::idle);
    EXPECT_EQ(line({DownloadState::NotStarted{}}, {verified}, {}, std::nullopt).text,
              "The drive holding this copy is not connected. Nothing needs to be downloaded again.");
    EXPECT_EQ(line({DownloadState::NotStarted{}}, {verified}, {}, std::string("")).text,
              "The drive holding this copy is not connected. Nothing needs to be downloaded again.")
        << "an empty location name counts as none";
    // Without a location name the sentence says "this device" instead of leaving a gap.
    EXPECT_EQ(line({DownloadState::NotStarted{}}, {verified}, {verified}, std::nullopt).text,
              "Ready on this device. Every file matches its published digest.");
}

TEST(ModelPageReadiness, CopyLinesAndKindLabels) {
    using V = ArtifactVerification;
    // The last argument says whether the drive is connected, and it is looked at first: even a
    // fully verified copy says nothing more when its drive is away.
    EXPECT_EQ(ModelReadinessTexts::copyLine(copy("/a/x", V::fullyVerified), "Archive", false),
              "Archive is not connected");
    // Missing files are expected minus present, here 10 minus 9. While files are missing, the line
    // leaves out the verification state.
    EXPECT_EQ(ModelReadinessTexts::copyLine(copy("/a/x", V::unverified, 9, 10), "Archive", true),
              "On Archive, 1 file missing");
    EXPECT_EQ(ModelReadinessTexts::copyLine(copy("/a/x", V::unverified, 0, 12000), "Archive", true),
              "On Archive, 12,000 files missing");
    EXPECT_EQ(ModelReadinessTexts::copyLine(copy("/a/x", V::spotChecked, 1, 1), "Archive", true),
              "On Archive, 1 file, spot-check passed");
    EXPECT_EQ(ModelReadinessTexts::copyLine(copy("/a/x", V::fullyVerified, 12000, std::nullopt), "Archive", true),
              "On Archive, 12,000 files, fully verified");
    // More files than expected, 11 against 10, is not a shortage. The subtraction must not produce
    // a negative or wrapped count, so the line moves on to the verification wording.
    EXPECT_EQ(ModelReadinessTexts::copyLine(copy("/a/x", V::unverified, 11, 10), "Archive", true),
              "On Archive, 11 files, not verified");

    // The same descriptor is changed step by step, so each check depends on the edits before it
    // and their order matters.
    auto kimi = descriptor();
    EXPECT_EQ(ModelReadinessTexts::kindLabel(kimi), "Text chat, mixture of experts, Modified MIT");
    // The licence is cut at the first bracket, comma or semicolon and then trimmed. " Apache-2.0 ;
    // extra" leaves "Apache-2.0", while a text that opens with such a sign leaves nothing and adds
    // no licence part.
    kimi.licenseName = "(see notes)";
    EXPECT_EQ(ModelReadinessTexts::kindLabel(kimi), "Text chat, mixture of experts");
    kimi.architecture = ModelArchitecture::minimaxH3Video;
    kimi.licenseName = " Apache-2.0 ; extra";
    EXPECT_EQ(ModelReadinessTexts::kindLabel(kimi), "Video generation, diffusion transformer, Apache-2.0");
    // With no known architecture and no usable licence there is nothing to join, so the result is
    // absent rather than an empty string.
    kimi.architecture = ModelArchitecture::unrecognized;
    kimi.licenseName = "";
    EXPECT_EQ(ModelReadinessTexts::kindLabel(kimi), std::nullopt);
    kimi.licenseName = ",x";
    EXPECT_EQ(ModelReadinessTexts::kindLabel(kimi), std::nullopt);
}

struct ModelPageStateCase {
    const char* name;
    DownloadState state;
    std::optional<std::string> volume;
    // Empty when the state has no sentence, which lets other text take its place.
    std::optional<PageStatusText> expected;
};

TEST(ModelPageTransfer, StateSentences) {
    using S = DownloadState;
    using T = CVPageStatusTone;
    ProgressSnapshot timed = snapshot(0, 1);
    timed.estimatedTimeRemaining = 720;
    // A negative estimate is treated as unknown: the sentence drops the time instead of printing
    // it.
    ProgressSnapshot negative = snapshot(0, 1);
    negative.estimatedTimeRemaining = -3;
    // An empty volume name counts as no name, so "Downloading" stands alone without a dangling
    // "to". The digest-checking sentence ignores the volume even when one is given. Number styles
    // differ between rows and are pinned as they are: checked files are grouped as 1,204, files
    // that did not verify are written 1234. Interrupted and failed rows build their tails from the
    // error types' own messages, so the test follows those texts.
    const std::vector<ModelPageStateCase> cases = {
        {"active with time",
         {S::Active{timed}},
         "Archive",
         PageStatusText{T::moving, "Downloading to Archive, about " + CVFormat::coarseDuration(720) + " left"}},
        {"active negative time", {S::Active{negative}}, std::nullopt, PageStatusText{T::moving, "Downloading"}},
        {"active empty volume", {S::Active{}}, std::string(""), PageStatusText{T::moving, "Downloading"}},
        {"paused", {S::Paused{}}, std::nullopt, PageStatusText{T::attention, "Paused. Resume to continue."}},
        {"paused to volume",
         {S::Paused{}},
         "Archive",
         PageStatusText{T::attention, "Paused to Archive. Resume to continue."}},
        {"checking without volume",
         {S::Verifying{{VerificationPhase::Checking{1204, 2410, 0, 0}}, {}}},
         std::nullopt,
         PageStatusText{T::moving, "Checked 1,204 of 2,410 files on the drive against the published digests."}},
        {"checking empty volume",
         {S::Verifying{{VerificationPhase::Checking{1, 2, 0, 0}}, {}}},
         std::string(""),
         PageStatusText{T::moving, "Checked 1 of 2 files on the drive against the published digests."}},
        {"file digests",
         {S::Verifying{{VerificationPhase::FileDigests{}}, {}}},
         "Archive",
         PageStatusText{T::moving, "Checking every downloaded file against the published digests."}},
        {"incomplete one",
         {S::Incomplete{1, 5}},
         std::nullopt,
         PageStatusText{T::attention, "1 file did not verify. Those bytes will be fetched again."}},
        {"incomplete ungrouped",
         {S::Incomplete{1234, 5}},
         std::nullopt,
         PageStatusText{T::attention, "1234 files did not verify. Those bytes will be fetched again."}},
        {"ready",
         {S::Ready{}},
         std::nullopt,
         PageStatusText{T::ready, "Downloaded and checked. Every planned file matched its published digest."}},
        {"resolving",
         {S::ResolvingIndex{}},
         std::nullopt,
         PageStatusText{T::moving, "Preparing the transfer \u2014 resolving the index and walking the tree."}},
        {"interrupted",
         {S::Interrupted{{}, {InterruptionReason::Network{}}}},
         std::nullopt,
         PageStatusText{T::attention,
                        "Interrupted \u2014 " + InterruptionReason{InterruptionReason::Network{}}.message()}},
        {"failed",
         {DownloadState::failedUnavailable("disk gone")},
         std::nullopt,
         PageStatusText{T::attention, "The transfer failed \u2014 " +
                                          std::string(StorageCoreError::environmentUnavailable("disk gone").what())}},
        {"not started", {S::NotStarted{}}, "Archive", std::nullopt},
        {"awaiting destination", {S::AwaitingDestination{}}, std::nullopt, std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(DownloadDetailPage::stateText(item.state, {KeptFilesSummary::NothingLeft{}}, item.volume),
                  item.expected);
    }
    // A cancelled transfer ends with the kept-files sentence, which is why the summary is passed
    // in. The extra parentheses round the expected value keep the macro from splitting it at the
    // comma inside the braces.
    EXPECT_EQ(DownloadDetailPage::stateText({S::Cancelled{}}, {KeptFilesSummary::NeverReachedDrive{}}, std::nullopt),
              (PageStatusText{T::idle, "Cancelled. This transfer never reached a drive."}));
}

TEST(ModelPageTransfer, ProgressDetailAndRecovery) {
    // The flag controls the rate: with false the 112e6 in the snapshot is left out. The file
    // number follows the same rule as the row text, one past the done count and capped, so 2 of 17
    // is file 3 and 17 of 17 stays 17.
    EXPECT_EQ(TransferTexts::transferProgressDetail(snapshot(2, 17, 112e6), true),
              CVFormat::byteRate(112e6) + ", file 3 of 17");
    EXPECT_EQ(TransferTexts::transferProgressDetail(snapshot(17, 17, 112e6), false), "file 17 of 17");
    // With a total of zero there is no file part, and without a rate nothing remains, so no text
    // is given. The next check shows that a rate can stand alone.
    EXPECT_EQ(TransferTexts::transferProgressDetail(snapshot(0, 0), true), std::nullopt);
    EXPECT_EQ(TransferTexts::transferProgressDetail(snapshot(0, 0, 5e6), true), CVFormat::byteRate(5e6));
    // The advice depends on the kind of interruption; the 5 carried by this reason does not appear
    // in the sentence.
    EXPECT_EQ(TransferTexts::recoveryStep({InterruptionReason::SpaceExhausted{5}}),
              "Free space, or choose another volume.");
    EXPECT_EQ(TransferTexts::recoveryStep({InterruptionReason::Thermal{}}),
              "When the device has cooled, continue using the verified and partial files kept on disk.");
}

}  // namespace
}  // namespace corvane
