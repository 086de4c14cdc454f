// The model page's header, confirmations and sections as values, over scripted inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "display-text/CVFormat.hpp"
#include "ui/model-page/ModelPageHeader.hpp"
#include "ui/model-page/ModelPageSections.hpp"
#include "ui/testing/ModelPageBuilders.hpp"

namespace corvane {
namespace {

using namespace model_page_testing;
using A = ModelPageAction;
using S = DownloadState;
using V = ArtifactVerification;
using Dest = KeptFiles::Destination;

// Folds the enabled state into the title, so one comparison of string lists checks order, wording
// and state together.
std::vector<std::string> modelPageTitles(const std::vector<ModelPageButton>& buttons) {
    std::vector<std::string> titles;
    for (const auto& button : buttons) titles.push_back(button.title + (button.enabled ? "" : " (disabled)"));
    return titles;
}

struct ModelPageActionCase {
    const char* name;
    // Changes a fresh set of default inputs, so a case states just what differs from them.
    std::function<void(ModelPageInputs&)> arrange;
    std::vector<std::string> titles;
};

// The row follows the transfer state first. Moving states offer what can be done to them, and a
// stopped transfer offers what its kept files allow. With no transfer the preferred copy decides,
// and with no copies either a download is offered.
TEST(ModelPageHeader, ActionRowByStateAndCopies) {
    // The lambdas below capture this by reference, so it has to outlive the list of cases.
    const auto verified = copy("/media/Archive/kimi", V::fullyVerified);
    const std::vector<ModelPageActionCase> cases = {
        {"no controller, no copies", [](ModelPageInputs&) {}, {"Download\u2026"}},
        {"no controller, blocked",
         [](ModelPageInputs& in) { in.downloadStartBlocker = "Busy."; },
         {"Download\u2026 (disabled)"}},
        {"active", [](ModelPageInputs& in) { in.current = transfer({S::Active{}}); }, {"Pause", "Cancel"}},
        {"paused", [](ModelPageInputs& in) { in.current = transfer({S::Paused{}}); }, {"Resume", "Cancel"}},
        {"verifying",
         [](ModelPageInputs& in) {
             // A running verification can be cancelled but not paused.
             in.current = transfer({S::Verifying{{VerificationPhase::FileDigests{}}, {}}});
         },
         {"Cancel verification"}},
        {"resolving", [](ModelPageInputs& in) { in.current = transfer({S::ResolvingIndex{}}); }, {}},
        {"incomplete",
         [](ModelPageInputs& in) {
             // Files that did not verify lead to another verification, not to a new download.
             in.current = transfer({S::Incomplete{2, 5}});
         },
         {"Verify again"}},
        {"cancelled, drive gone",
         [](ModelPageInputs& in) {
             // With the drive gone the kept files may still be there, so the button stays but is
             // disabled. It is disabled as well while no answer about the files is known yet. Once
             // they are known to be missing, the offer changes to downloading again.
             in.current = transfer({S::Cancelled{}}, "/media/X/k", keptFiles({Dest::VolumeNotMounted{"X"}}));
         },
         {"Continue with kept files\u2026 (disabled)"}},
        {"cancelled, still checking",
         [](ModelPageInputs& in) { in.current = transfer({S::Cancelled{}}, "/m/k"); },
         {"Continue with kept files\u2026 (disabled)"}},
        {"cancelled, files gone",
         [](ModelPageInputs& in) { in.current = transfer({S::Cancelled{}}, "/m/k", keptFiles({Dest::Missing{}})); },
         {"Download again\u2026"}},
        {"failed, never reached a drive",
         [](ModelPageInputs& in) { in.current = transfer({S::Failed{StorageCoreError::invalidArgument("x")}}); },
         {"Download\u2026"}},
        {"interrupted with kept files",
         [](ModelPageInputs& in) {
             // Kept files that are present on a connected drive are the case in which continuing
             // is enabled.
             in.current = transfer({S::Interrupted{{}, {InterruptionReason::Network{}}}}, "/m/k",
                                   keptFiles({Dest::Present{}}, 2, 9));
         },
         {"Continue with kept files\u2026"}},
        {"preferred copy without runtime",
         [&](ModelPageInputs& in) {
             // Without a runtime there is no chat button at all, not a disabled one.
             setCopies(in, {verified});
             in.preferredCopy = verified;
         },
         {"Verify again"}},
        {"preferred copy with runtime, not available",
         [&](ModelPageInputs& in) {
             // With a runtime the chat button appears, and the availability decides whether it is
             // enabled.
             setCopies(in, {verified});
             in.preferredCopy = verified;
             in.hasRuntime = true;
             in.availability = ModelRunAvailability::unverifiedArtifact;
         },
         {"New chat (disabled)", "Verify again"}},
        {"preferred copy while a verification runs",
         [&](ModelPageInputs& in) {
             // The running verification concerns a different path, yet it still blocks a new one
             // here. Chatting is not affected.
             setCopies(in, {verified});
             in.preferredCopy = verified;
             in.hasRuntime = true;
             in.availability = ModelRunAvailability::available;
             in.verificationInFlight = "/elsewhere/other";
         },
         {"New chat", "Verify again (disabled)"}},
        {"copies but none preferred", [&](ModelPageInputs& in) { setCopies(in, {verified}); }, {}},
        {"ready without a copy found",
         [](ModelPageInputs& in) {
             // No copy is set, so the finished transfer itself is what can be verified.
             in.current = transfer({S::Ready{10, 2}});
         },
         {"Verify again"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Built anew for each case, so nothing one case sets can reach the next.
        auto in = inputs();
        item.arrange(in);
        EXPECT_EQ(modelPageTitles(ModelDetailPageHeader::headerActions(in)), item.titles);
    }
    // Two different actions share the title "Verify again", which the table above cannot tell
    // apart. These checks look at the action itself.
    auto ready = inputs();
    ready.current = transfer({S::Ready{10, 2}});
    EXPECT_EQ(ModelDetailPageHeader::headerActions(ready).front().action, A::verifyDownloadAgain)
        << "a finished download without a copy re-verifies the download";
    auto preferred = inputs();
    setCopies(preferred, {verified});
    preferred.preferredCopy = verified;
    EXPECT_EQ(ModelDetailPageHeader::headerActions(preferred).front().action, A::verifyCopyAgain);
}

TEST(ModelPageHeader, PrimaryCopyVolumeNameAndKey) {
    auto in = inputs();
    const auto small = copy("/media/Archive/a", V::unverified, 10, 10, 5);
    const auto largeFirst = copy("/media/Archive/b", V::unverified, 10, 10, 9);
    const auto largeSecond = copy("/media/Spare/c", V::unverified, 10, 10, 9);
    // The last number is the measured size: 5, 9 and 9. Between two equal sizes the first one
    // listed wins, which keeps the choice stable.
    setCopies(in, {small, largeFirst, largeSecond});
    EXPECT_EQ(ModelDetailPageHeader::primaryCopy(in)->rootPath, "/media/Archive/b");
    // A preferred copy wins over a larger one.
    in.preferredCopy = small;
    EXPECT_EQ(ModelDetailPageHeader::primaryCopy(in)->rootPath, "/media/Archive/a");
    // A volume that is not mounted still has a name to show.
    EXPECT_EQ(ModelDetailPageHeader::locationName(in, largeSecond), "Spare");
    EXPECT_FALSE(ModelDetailPageHeader::isLocationMounted(in, largeSecond));
    EXPECT_EQ(ModelDetailPageHeader::locationName(in, copy("/srv/models/x", V::unverified)), "models")
        << "an unknown location is named by its last path component";

    // No volume name is recorded yet, so it is taken from the destination path.
    in.current = transfer({S::Active{}}, "/media/Archive/kimi-k3");
    EXPECT_EQ(ModelDetailPageHeader::destinationVolumeName(in), "Archive");
    in.current->volumeName = "";
    EXPECT_EQ(ModelDetailPageHeader::destinationVolumeName(in), "Archive") << "an empty name counts as none";
    in.current->volumeName = "Fast";
    EXPECT_EQ(ModelDetailPageHeader::destinationVolumeName(in), "Fast");
    // A path directly under the root names no volume, and with no recorded name there is nothing
    // to show.
    in.current->destinationPath = "/kimi";
    in.current->volumeName.reset();
    EXPECT_EQ(ModelDetailPageHeader::destinationVolumeName(in), std::nullopt);

    // The key stands for the question whether the kept files must be looked at again. It has to
    // stay the same while bytes move, or each progress step would ask for a new look at the disk,
    // and it has to change with the state or a new scan.
    auto first = inputs();
    first.current = transfer({S::Active{snapshot(1, 10)}}, "/m/k");
    auto progressed = first;
    progressed.current->state = {S::Active{snapshot(7, 10, 5e6)}};
    EXPECT_EQ(ModelDetailPageHeader::keptFilesReconciliationKey(first),
              ModelDetailPageHeader::keptFilesReconciliationKey(progressed))
        << "progress within one state keeps the key";
    progressed.current->state = {S::Paused{}};
    EXPECT_NE(ModelDetailPageHeader::keptFilesReconciliationKey(first),
              ModelDetailPageHeader::keptFilesReconciliationKey(progressed));
    auto rescanned = first;
    // The transfer is untouched and one second of scan time is enough to change the key.
    rescanned.scannedAt += std::chrono::seconds(1);
    EXPECT_NE(ModelDetailPageHeader::keptFilesReconciliationKey(first),
              ModelDetailPageHeader::keptFilesReconciliationKey(rescanned));
}

// These texts ask for consent to long or final actions, so they are compared whole, line breaks
// included.
TEST(ModelPageConfirmation, GoldenMessages) {
    // The measured size of 0 stands for a size nobody measured, and the text says so instead of
    // printing zero bytes.
    auto artifact = copy("/media/Archive/kimi-k3", V::unverified, 10, 10, 0);
    EXPECT_EQ(ModelPageConfirmations::removalConfirmationText("Kimi K3", artifact),
              "Model: Kimi K3\nLocation: /media/Archive/kimi-k3\nMeasured size: not measured\n\nThis permanently "
              "deletes this exact model directory and cannot be undone. Other copies and the registered storage "
              "location are not removed.");
    EXPECT_EQ(ModelPageConfirmations::verifyConfirmationText(artifact),
              "This will read approximately not published and may take a long time. It checks published digests, "
              "does not modify model files, and can be cancelled.");
    // The same text now names an amount, because the copy knows its expected size.
    artifact.expectedBytes = 2'000'000'000;
    EXPECT_EQ(ModelPageConfirmations::verifyConfirmationText(artifact),
              "This will read approximately " + CVFormat::bytes(2'000'000'000) +
                  " and may take a long time. It checks published digests, does not modify model files, and can be "
                  "cancelled.");
    // Zero bytes read as "not published", which is what this text gets when reverifyBytes finds
    // nothing.
    EXPECT_EQ(ModelPageConfirmations::reverifyConfirmationText(0),
              "This will read approximately not published and may take a long time. It checks every downloaded file "
              "against the exact repository version, does not modify model files, and can be cancelled.");
    EXPECT_EQ(ModelPageConfirmations::forgetMessage(std::nullopt),
              "Destination: not recorded\n\nThis removes Corvane's record of the transfer. Files on the drive are not "
              "touched.");
    // A path may hold characters that look like markup. They must appear as they are, since the
    // reader has to recognise the real folder.
    EXPECT_EQ(ModelPageConfirmations::forgetMessage(std::string("/media/A <b>x</b>")),
              "Destination: /media/A <b>x</b>\n\nThis removes Corvane's record of the transfer. Files on the drive "
              "are not touched.");

    auto in = inputs();
    // With no transfer the catalog's total is used.
    EXPECT_EQ(ModelPageConfirmations::reverifyBytes(in), in.entry->descriptor.totalBytes());
    in.current = transfer({S::Ready{}});
    in.current->planTotalBytes = 77;
    EXPECT_EQ(ModelPageConfirmations::reverifyBytes(in), 77u) << "the plan outranks the catalog";
    // The payload alone already fills 64 bits, so adding anything to it must stay at the maximum
    // and not wrap round to a small number.
    in.entry->descriptor.payloadBytes = std::numeric_limits<std::uint64_t>::max();
    in.current->planTotalBytes.reset();
    EXPECT_EQ(ModelPageConfirmations::reverifyBytes(in), std::numeric_limits<std::uint64_t>::max());
    in.entry.reset();
    // With neither a plan nor an entry the answer is 0, not a failure.
    EXPECT_EQ(ModelPageConfirmations::reverifyBytes(in), 0u);
    // The entry was reset above, so the name can no longer come from the catalog.
    EXPECT_EQ(ModelPageConfirmations::removalModelName(in, artifact), "Kimi K3") << "the copy's own name";
}

struct ModelPageSectionCase {
    const char* name;
    std::function<void(ModelPageInputs&)> arrange;
    std::vector<ModelPageSection> expected;
};

// Sections are compared as ordered lists, so a section that moves fails as well as one that is
// missing or added.
TEST(ModelPageSections, OrderAndPresence) {
    using P = ModelPageSection;
    const auto one = copy("/media/Archive/kimi", V::fullyVerified);
    const auto two = copy("/media/Spare/kimi", V::unverified);
    // The content of a record does not matter here; that there is one does.
    RunRecord record;
    // A model without an entry gets a single section. Otherwise the header comes first, and either
    // the transfer or the copies follow. Memory needs a runtime, and recent runs need a runtime
    // and at least one record.
    const std::vector<ModelPageSectionCase> cases = {
        {"unknown model", [](ModelPageInputs& in) { in.entry.reset(); }, {P::unknownModel}},
        {"nothing here", [](ModelPageInputs&) {}, {P::header, P::transfer, P::about}},
        {"unrecognised layout",
         [](ModelPageInputs& in) {
             // The active transfer is set on purpose: an unrecognised layout replaces the transfer
             // section with the note even then.
             in.entry->descriptor.layout = ArtifactLayout::unrecognized;
             in.current = transfer({S::Active{}});
         },
         {P::header, P::unsupportedNote, P::about}},
        {"one copy", [&](ModelPageInputs& in) { setCopies(in, {one}); }, {P::header, P::copies, P::about}},
        {"ready transfer with copy",
         [&](ModelPageInputs& in) {
             // A finished transfer has nothing more to say once copies are listed, so its section
             // gives way to them.
             setCopies(in, {one, two});
             in.current = transfer({S::Ready{}});
         },
         {P::header, P::copies, P::about}},
        {"runtime without records",
         [&](ModelPageInputs& in) {
             setCopies(in, {one});
             in.hasRuntime = true;
         },
         {P::header, P::copies, P::about, P::memory}},
        {"records without runtime",
         [&](ModelPageInputs& in) {
             // A record without a runtime shows neither memory nor runs.
             setCopies(in, {one});
             in.runRecords = {record};
         },
         {P::header, P::copies, P::about}},
        {"runtime with records and an earlier transfer",
         [&](ModelPageInputs& in) {
             setCopies(in, {one});
             in.hasRuntime = true;
             in.runRecords = {record};
             in.current = transfer({S::Ready{}});
             // The current transfer is in the list too and does not count as earlier; the
             // cancelled one is what brings the section.
             in.transfers = {transfer({S::Cancelled{}}), *in.current};
         },
         {P::header, P::copies, P::about, P::memory, P::recentRuns, P::earlierTransfers}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto in = inputs();
        item.arrange(in);
        EXPECT_EQ(ModelDetailPageSections::sections(in), item.expected);
    }
    // The title depends on the number of copies: one is "This copy", two are the copies on the
    // device.
    auto in = inputs();
    setCopies(in, {one});
    EXPECT_EQ(ModelDetailPageSections::copiesTitle(in), "This copy");
    setCopies(in, {one, two});
    EXPECT_EQ(ModelDetailPageSections::copiesTitle(in), "Copies on this device");
}

// Walks one set of inputs through the transfer states. Values set in one step stay for the next
// unless they are replaced, so the order of the steps matters.
TEST(ModelPageSections, TransferBodies) {
    auto in = inputs();
    // All four published figures are cleared, so neither size nor file count can be named and both
    // texts say so.
    in.entry->descriptor.payloadBytes = 0;
    in.entry->descriptor.metadataBytes = 0;
    in.entry->descriptor.payloadFileCount = 0;
    in.entry->descriptor.metadataFileCount = 0;
    auto section = ModelDetailPageSections::transferSection(in, std::nullopt);
    ASSERT_TRUE(section.block);
    EXPECT_EQ(section.block->headline, "not published");
    EXPECT_EQ(section.block->meta, "file count not published");
    EXPECT_EQ(section.block->sentence, "Nothing has been transferred yet.");

    in = inputs();
    // The snapshot reads 3 of 7 files and 0 of 0 bytes; the kept files are 3 with 300 bytes.
    in.current =
        transfer({S::Cancelled{snapshot(3, 7, 0, 0)}}, "/media/Archive/k", keptFiles({Dest::Present{}}, 3, 300));
    section = ModelDetailPageSections::transferSection(in, std::nullopt);
    EXPECT_EQ(section.block->fraction, 0.0) << "a planned total of 0 shows an empty bar, not none";
    // Three files are done, so the fourth is the one in hand. The line appears here because the
    // done count agrees with the kept count.
    EXPECT_EQ(section.block->meta, "file 4 of 7");
    EXPECT_EQ(section.block->accessibilitySummary, "3 files kept on disk (" + CVFormat::bytes(300) + ").");
    EXPECT_EQ(section.links.revealPath, "/media/Archive/k");
    // A job is offered for forgetting once canForget is set, which happens just below.
    EXPECT_FALSE(section.links.forgettableJob);
    in.current->canForget = true;
    // Now 600 bytes are planned. The fraction is 0.5, from the 300 kept bytes, although the
    // snapshot itself reports 0 done.
    in.current->state = {S::Cancelled{snapshot(2, 7, 0, 600)}};
    section = ModelDetailPageSections::transferSection(in, std::string("Still running."));
    EXPECT_EQ(section.block->fraction, 0.5);
    EXPECT_EQ(section.block->meta, std::nullopt) << "done files differ from kept";
    EXPECT_EQ(section.links.forgettableJob, in.current->jobID);
    ASSERT_TRUE(section.forgetWarning);
    // The text handed in by the caller is shown as it is.
    EXPECT_EQ(section.forgetWarning->message, "Still running.");

    // One file takes the singular, and a byte count of 0 reads as not measured.
    in.current = transfer({S::Incomplete{1, 0}});
    section = ModelDetailPageSections::transferSection(in, std::nullopt);
    ASSERT_TRUE(section.incompleteCard);
    EXPECT_EQ(section.incompleteCard->headline, "1 file did not verify.");
    EXPECT_EQ(section.incompleteCard->namedError, "verificationIncomplete(pathsToRefetch: 1)");
    EXPECT_EQ(section.incompleteCard->figure->second, "not measured");
    // The count appears without a thousands separator.
    in.current = transfer({S::Incomplete{1234, 5}});
    EXPECT_EQ(ModelDetailPageSections::transferSection(in, std::nullopt).incompleteCard->headline,
              "1234 files did not verify.");

    // This phase carries no counts, so there is no fraction, and the 900 bytes are described as
    // still to check.
    in.current = transfer({S::Verifying{{VerificationPhase::FileDigests{}}, snapshot(0, 0, 0, 900)}});
    section = ModelDetailPageSections::transferSection(in, std::nullopt);
    EXPECT_EQ(section.block->headlineDetail, "to check");
    EXPECT_EQ(section.block->fraction, std::nullopt);
    // 300 bytes checked out of 100 would be three times full, so the bar is held at 1.0.
    in.current = transfer({S::Verifying{{VerificationPhase::Checking{1, 4, 300, 100}}, snapshot(0, 0, 0, 900)}});
    EXPECT_EQ(ModelDetailPageSections::transferSection(in, std::nullopt).block->fraction, 1.0);

    in.current = transfer({S::Ready{5'000'000'000, 17}});
    section = ModelDetailPageSections::transferSection(in, std::nullopt);
    EXPECT_EQ(section.block->meta, "17 planned files checked");
    EXPECT_EQ(section.block->fraction, 1.0);

    // The drive has disappeared, and an operation error, a start blocker and a refused forget are
    // set as well. Each has its own place in the section, so none may push out another.
    in.current = transfer({S::Interrupted{{}, {InterruptionReason::VolumeDisappeared{"X"}}}}, "/media/X/k",
                          keptFiles({Dest::VolumeNotMounted{"X"}}));
    in.current->operationError = "The job is gone.";
    in.downloadStartBlocker = "Another transfer is running.";
    section = ModelDetailPageSections::transferSection(in, std::string("Refused."));
    ASSERT_TRUE(section.leadingNote);
    EXPECT_EQ(section.leadingNote->message,
              "Reconnect the drive, then continue using the verified and partial files kept on disk.");
    EXPECT_EQ(section.block->headline, std::nullopt) << "a gone drive shows no bytes";
    EXPECT_EQ(section.block->accessibilitySummary, "The drive this transfer used is not connected.");
    // The note names the drive, so the user knows which one to connect.
    EXPECT_EQ(section.reconnectNote->message, "Reconnect X to continue this transfer.");
    EXPECT_EQ(section.operationError->namedError, "The job is gone.");
    EXPECT_EQ(section.forgetWarning->message, "Refused.");
    EXPECT_EQ(section.startBlocker->message, "Another transfer is running.");

    // The blocker is still set in the inputs; the active state alone makes it vanish.
    in.current = transfer({S::Active{}});
    EXPECT_FALSE(ModelDetailPageSections::transferSection(in, std::nullopt).startBlocker)
        << "a moving transfer shows no start blocker";
}

TEST(ModelPageAbout, FactsAndNotes) {
    auto in = inputs();
    // Joins label and text, so the order of the facts is checked along with their content. The
    // checks by position further down depend on that order.
    auto labels = [](const ModelPageAbout& about) {
        std::vector<std::string> result;
        for (const auto& fact : about.facts) result.push_back(fact.label + "=" + fact.text);
        return result;
    };
    auto about = ModelDetailPageSections::about(in, false);
    // Forty characters, the length of a full commit hash, which is why this revision does not
    // count as moving.
    const std::string revision(40, 'a');
    EXPECT_EQ(labels(about), (std::vector<std::string>{
                                 "Chat=supported here", "Files=not on this device",
                                 "Published size=" + CVFormat::bytes(600'001'000'000ULL) + " in 124 files",
                                 "Precision=FP4 experts, BF16 dense layers", "License=Modified MIT (see LICENSE)",
                                 "Source=moonshotai/Kimi-K3", "Revision=" + revision}));
    // Position 5 is the source and 6 the revision, as the list above shows.
    EXPECT_EQ(about.facts[5].url, "https://huggingface.co/moonshotai/Kimi-K3/tree/" + revision);
    EXPECT_EQ(about.facts[5].accessibilityLabel, "open moonshotai/Kimi-K3 on Hugging Face");
    EXPECT_FALSE(about.facts[6].movingRevision);
    EXPECT_EQ(about.toggleTitle, "More details");

    in.current = transfer({S::Active{}});
    // An active transfer changes the files fact from absent to being checked, and its tone with
    // it.
    EXPECT_EQ(ModelDetailPageSections::about(in, false).facts[1].text, "checked as each file lands");
    EXPECT_EQ(ModelDetailPageSections::about(in, false).facts[1].tone, CVPageStatusTone::moving);

    // The copy measured 0 bytes and holds 1 file.
    auto zeroCopy = copy("/media/Archive/kimi", V::fullyVerified, 1, 1, 0);
    zeroCopy.verifiedAt = SystemTime{} + std::chrono::hours(24 * 365 * 30);
    setCopies(in, {zeroCopy});
    // The transfer knows 99 bytes, but the size on disk belongs to the copy and must not borrow
    // that figure.
    in.current->measuredBytes = 99;
    about = ModelDetailPageSections::about(in, true);
    EXPECT_EQ(about.facts[2].label, "Size on disk");
    EXPECT_EQ(about.facts[2].text, "not measured in 1 files");
    EXPECT_EQ(about.toggleTitle, "Fewer details");
    EXPECT_EQ(about.toggleAccessibilityLabel, "hide source details");
    // The details are open, which adds facts at the end of the list.
    EXPECT_EQ(labels(about).back(), "Largest file=not published");

    // A locally built bundle has no hub revision to name, and for this layout no precision is
    // stated.
    in.entry->descriptor.layout = ArtifactLayout::h3UnitBundle;
    in.entry->descriptor.source = ModelSource::locallyBuilt("corvane-pack");
    in.entry->index.layers = 61;
    about = ModelDetailPageSections::about(in, true);
    for (const auto& fact : about.facts) EXPECT_NE(fact.label, "Precision");
    for (const auto& fact : about.facts) EXPECT_NE(fact.label, "Revision");
    // A known layer count adds a fact as the last detail.
    EXPECT_EQ(labels(about).back(), "Layers=61");
}

struct ModelPageHubCase {
    const char* name;
    std::string repo;
    std::string revision;
    std::optional<std::string> url;
};

// A link needs exactly an owner and a name, both not empty. The revision is encoded as one path
// piece: "/" becomes %2F, "?" becomes %3F and "#" becomes %23. Left as they are, they would split
// the path or start a query or a fragment.
TEST(ModelPageAbout, HubLinkAndRevisionCase) {
    const std::vector<ModelPageHubCase> cases = {
        {"owner and name", "org/model", "main", "https://huggingface.co/org/model/tree/main"},
        {"revision with slash, query and hash stays one piece", "org/model", "a/b?c#d",
         "https://huggingface.co/org/model/tree/a%2Fb%3Fc%23d"},
        {"no owner", "model", "main", std::nullopt},
        {"three pieces", "a/b/c", "main", std::nullopt},
        {"empty owner", "/model", "main", std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(ModelDetailPageSections::hubTreeURL({item.repo, item.revision}), item.url);
    }
    // A branch name can point to something else tomorrow, so it is marked as moving.
    auto in = inputs();
    in.entry->descriptor.source = ModelSource::huggingFaceRepo({"org/model", "main"});
    EXPECT_TRUE(ModelDetailPageSections::about(in, false).facts[6].movingRevision);
    // One capital letter among the forty characters is enough for the revision to count as moving;
    // the fixed form is lower case.
    std::string upper(40, 'a');
    upper[3] = 'A';
    in.entry->descriptor.source = ModelSource::huggingFaceRepo({"org/model", upper});
    EXPECT_TRUE(ModelDetailPageSections::about(in, false).facts[6].movingRevision);
}

TEST(ModelPageAbout, AssessmentAgeAndSpeed) {
    auto in = inputs();
    const auto preferred = copy("/media/Archive/kimi", V::fullyVerified);
    setCopies(in, {preferred});
    // Far enough from the epoch that going back a week stays a positive time.
    in.now = SystemTime{} + std::chrono::hours(24 * 400);
    // 604800 seconds are 7 × 24 × 3600, exactly the limit for a fresh measurement.
    ModelPageAssessmentFacts assessment{4.2, 9.0, std::nullopt, in.now - std::chrono::seconds(604800), "Slow link."};
    in.assessment = assessment;
    // There are copies and an assessment, but without a preferred copy it is not known which
    // volume it would speak for.
    EXPECT_TRUE(ModelDetailPageSections::about(in, false).notes.empty()) << "no preferred copy, no notes";
    in.preferredCopy = preferred;
    auto about = ModelDetailPageSections::about(in, false);
    ASSERT_EQ(about.notes.size(), 1u) << "exactly seven days is not stale";
    EXPECT_EQ(about.notes[0].message, "Slow link.");
    // Without this flag the loop would pass even if the speed fact were missing.
    bool sawSpeed = false;
    for (const auto& fact : about.facts)
        if (fact.label == "Speed here") {
            sawSpeed = true;
            EXPECT_EQ(fact.text, CVFormat::clockDuration(4.2) + " \u2013 " + CVFormat::clockDuration(9.0) +
                                     " / token on this volume");
            EXPECT_EQ(fact.provenance, ValueProvenance::projected);
        }
    EXPECT_TRUE(sawSpeed);
    // One second past the week is stale. The age note then comes first, ahead of the assessment's
    // own note.
    in.assessment->assessedAt -= std::chrono::seconds(1);
    about = ModelDetailPageSections::about(in, false);
    ASSERT_EQ(about.notes.size(), 2u);
    EXPECT_EQ(about.notes[0].message, "That measurement is more than a week old \u2014 re-assess the volume.");
}

struct ModelPageToneCase {
    const char* name;
    DiscoveredArtifact copy;
    CVPageStatusTone tone;
};

// Ready needs all of three things: a mounted volume, a full verification and no missing files. The
// cases break them in turn, and the result is attention each time.
TEST(ModelPageCopies, RowTonesAndControls) {
    using T = CVPageStatusTone;
    auto overflowedSpot = copy("/media/Archive/o", V::spotChecked, 1, 9);
    overflowedSpot.metadataOverflowed = true;
    // A copy with no expected count cannot be short of files, so 0 files and no expectation is
    // still ready. With 3 of 9 files even a full verification is not enough.
    const std::vector<ModelPageToneCase> cases = {
        {"unmounted verified", copy("/media/Spare/k", V::fullyVerified), T::attention},
        {"mounted verified complete", copy("/media/Archive/k", V::fullyVerified), T::ready},
        {"mounted spot-checked complete", copy("/media/Archive/k", V::spotChecked), T::attention},
        {"no expected count verified", copy("/media/Archive/k", V::fullyVerified, 0, std::nullopt), T::ready},
        {"overflowed spot-checked", overflowedSpot, T::attention},
        {"missing files verified", copy("/media/Archive/k", V::fullyVerified, 3, 9), T::attention},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto in = inputs();
        setCopies(in, {item.copy});
        EXPECT_EQ(ModelDetailPageSections::copyRow(in, item.copy).status.tone, item.tone);
    }

    auto in = inputs();
    // The measured size of 0 reappears in the help text as "about not measured".
    auto first = copy("/media/Archive/a", V::unverified, 10, 10, 0);
    first.verifiedAt = SystemTime{};
    const auto second = copy("/media/Archive/b", V::unverified);
    setCopies(in, {first, second});
    // The two copies are busy in different ways: the first is being verified and may not be
    // removed, and the second is being removed.
    in.verificationInFlight = "/media/Archive/a";
    in.removalInFlight = second;
    in.removalBlocker["/media/Archive/a"] = "Cancel or finish verification before removing this copy.";
    auto row = ModelDetailPageSections::copyRow(in, first);
    EXPECT_TRUE(row.beingVerified);
    // An absent fraction and a fraction of 0 mean different things; the first one says that no
    // progress was reported.
    EXPECT_EQ(row.progressFraction, std::nullopt) << "no progress yet: the row says it is starting";
    EXPECT_EQ(row.verifyHelp, "Check every published digest. This reads about not measured and writes nothing.");
    EXPECT_FALSE(row.removeEnabled);
    // The blocker's reason replaces the usual help, so the user learns why the button is disabled.
    EXPECT_EQ(row.removeHelp, "Cancel or finish verification before removing this copy.");
    EXPECT_TRUE(row.showsHairline);
    EXPECT_EQ(row.pathLine, "/media/Archive/a");
    ASSERT_TRUE(row.verifiedLine);
    // All counts are zero, so a plain division would have no result; the row shows a full bar.
    in.verificationProgress = ArtifactVerificationProgress{0, 0, 0, 0, "x"};
    EXPECT_EQ(ModelDetailPageSections::copyRow(in, first).progressFraction, 1.0) << "nothing to check is full";
    // This row is not the one being verified, yet it cannot start a verification while the other
    // one runs.
    row = ModelDetailPageSections::copyRow(in, second);
    EXPECT_FALSE(row.beingVerified);
    EXPECT_FALSE(row.verifyEnabled);
    EXPECT_TRUE(row.removing);
    // The hairline separates rows, so the last one has none.
    EXPECT_FALSE(row.showsHairline);
    setCopies(in, {first});
    EXPECT_EQ(ModelDetailPageSections::copyRow(in, first).pathLine, std::nullopt) << "one copy: About says where";
}

// The cell and the spoken label treat the same 2.96 seconds differently: the cell rounds to "3.0",
// while speech cuts to whole seconds and says 2.
TEST(ModelPageRuns, RowsAndSpokenSeconds) {
    RunRecord record;
    record.at = SystemTime{};
    record.declaredBudgetBytes = 40'000'000'000;
    record.peakFootprintBytes = 39'000'000'000;
    record.secondsPerToken = 2.96;
    // An unknown thermal state is spelled out in both the cell and the label, not left blank.
    record.thermalState = ThermalStateName::unknown;
    record.logitsDigest = "ab12";
    const auto row = ModelDetailPageSections::runRow(record);
    EXPECT_EQ(row.cells[2], "3.0");
    EXPECT_EQ(row.cells[4], "unknown");
    EXPECT_EQ(row.accessibilityLabel, "run at " + CVFormat::dateTime(SystemTime{}) + ", budget " +
                                          CVFormat::bytes(40'000'000'000) + ", 2 seconds per token, peak " +
                                          CVFormat::bytes(39'000'000'000) + ", thermal unknown");
    // A value that is not a number, or one too large for an integer, must be caught before it is
    // converted, as that conversion is undefined in C++. Cutting goes towards zero, so −2.5 gives
    // −2 and not −3.
    EXPECT_EQ(ModelDetailPageSections::spokenWholeSeconds(std::nan("")), "not reported");
    EXPECT_EQ(ModelDetailPageSections::spokenWholeSeconds(1e300), "not reported");
    EXPECT_EQ(ModelDetailPageSections::spokenWholeSeconds(-2.5), "-2");
    // Infinity is also not reported, and the wording moves the missing value behind the unit.
    record.secondsPerToken = std::numeric_limits<double>::infinity();
    EXPECT_NE(ModelDetailPageSections::runRow(record).accessibilityLabel.find("seconds per token not reported"),
              std::string::npos);
}

TEST(ModelPageEarlierTransfers, RuleRowsAndForget) {
    auto in = inputs();
    in.current = transfer({S::Active{}});
    // The state is Paused, so the headline expected below is the status line of that state with a
    // capital first letter.
    auto cancelled = transfer({S::Paused{}}, "/media/Archive/k");
    cancelled.canForget = true;
    auto noJob = transfer({S::NotStarted{}});
    // A transfer without a job cannot be addressed later, so it is left out of the list.
    noJob.jobID.reset();
    auto ready = transfer({S::Ready{}});
    // The list keeps this order: after the current one and the one without a job drop out, the
    // paused row is first and the ready row last.
    in.transfers = {cancelled, *in.current, noJob, ready};
    const auto rows = ModelDetailPageSections::earlierTransfers(in);
    ASSERT_EQ(rows.size(), 2u) << "the current controller and one without a job are not listed";
    EXPECT_EQ(rows[0].headline, ModelDetailPageSections::capitalisedFirst(DownloadState{S::Paused{}}.statusLine()));
    EXPECT_TRUE(rows[0].forgettable);
    EXPECT_TRUE(rows[0].showsHairline);
    // canForget was not set for this one, and no path was given, so the row offers no forgetting
    // and shows no path.
    EXPECT_FALSE(rows[1].forgettable);
    EXPECT_FALSE(rows[1].showsHairline);
    EXPECT_EQ(rows[1].path, std::nullopt);
    // The list holds its own copy of the current transfer, which still has its job. With the job
    // gone from in.current there is nothing to match, so that copy is listed as a third row.
    in.current->jobID.reset();
    EXPECT_EQ(ModelDetailPageSections::earlierTransfers(in).size(), 3u) << "a current without a job hides nothing";
    // Just the first letter changes; the capital later in the text stays as it was.
    EXPECT_EQ(ModelDetailPageSections::capitalisedFirst("paused \u2014 Network lost"), "Paused \u2014 Network lost");
    EXPECT_EQ(ModelDetailPageSections::capitalisedFirst(""), "");
    // The first letter takes two bytes in UTF-8, so changing the first byte alone would not do.
    // The same letter at the end stays small.
    EXPECT_EQ(ModelDetailPageSections::capitalisedFirst("\u00e9t\u00e9"), "\u00c9t\u00e9");
}

}  // namespace
}  // namespace corvane
