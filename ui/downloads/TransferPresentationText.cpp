/*
 * Maps a transfer's state and a summary of its kept files to plain display values, keeping no
 * state of its own between calls. status() tests the state alternatives in turn and fills a card,
 * a note and a block, and the stopped states share keptFilesBlock() for their byte figures. The
 * destination path and link flag are added once at the end, to whichever block survived. actions()
 * and headerStatus() read the same state and summary, so a caller should pass all three the same
 * pair to keep text and buttons in agreement.
 */
#include "ui/downloads/TransferPresentationText.hpp"

#include <algorithm>

#include "display-text/CVFormat.hpp"
#include "ui/model-page/TransferStateText.hpp"

namespace corvane {

namespace {

using Tone = CVPageStatusTone;

// Builds the block for the interrupted, cancelled and failed states. When the summary holds no
// kept files, headline, detail and fraction stay unset and the block has only its texts. The state
// sentence is put in accessibilitySummary in either case; withSentence decides only whether it is
// also shown.
TransferBlockValue keptFilesBlock(const TransferPresentation& presentation, const KeptFilesSummary& summary,
                                  const std::optional<ProgressSnapshot>& progress, bool withSentence) {
    TransferBlockValue block;
    // A snapshot's total wins over the declared size, which serves when the transfer has no
    // snapshot to offer.
    const std::uint64_t total = progress ? progress->totalBytes : presentation.declaredBytes;
    const std::string sentence = ModelRow::transferStateText(summary);
    if (const auto* kept = summary.kept()) {
        block.headline = CVFormat::bytes(kept->bytes);
        block.headlineDetail = "of " + CVFormat::bytes(total);
        // A zero total gives 0.0 instead of a division by zero, and more kept bytes than the total
        // are capped: 30 of 40 gives 0.75, 50 of 40 gives 1.0.
        block.fraction =
            total == 0 ? 0.0 : std::min(1.0, static_cast<double>(kept->bytes) / static_cast<double>(total));
    }
    block.meta = ModelRow::filePositionText(summary, progress);
    if (withSentence) block.sentence = sentence;
    block.accessibilitySummary = sentence;
    return block;
}

}  // namespace

TransferStatusValue TransferPresentationText::status(const TransferPresentation& presentation,
                                                     const std::optional<std::string>& controllerDestination,
                                                     const KeptFilesSummary& summary) {
    TransferStatusValue status;
    const auto& state = presentation.state.value;
    // Starts engaged so that the branches can write through it directly. Only the incomplete state
    // resets it, which leaves that state with a card and no block.
    std::optional<TransferBlockValue> block = TransferBlockValue{};
    if (const auto* active = std::get_if<DownloadState::Active>(&state)) {
        block->headline = CVFormat::bytes(active->snapshot.verifiedBytes);
        block->headlineDetail = "of " + CVFormat::bytes(active->snapshot.totalBytes);
        block->meta = TransferTexts::transferProgressDetail(active->snapshot, true);
        block->fraction = active->snapshot.fraction();
    } else if (const auto* paused = std::get_if<DownloadState::Paused>(&state)) {
        block->headline = CVFormat::bytes(paused->snapshot.verifiedBytes);
        block->headlineDetail = "of " + CVFormat::bytes(paused->snapshot.totalBytes);
        block->meta = TransferTexts::transferProgressDetail(paused->snapshot, false);
        block->fraction = paused->snapshot.fraction();
    } else if (const auto* interrupted = std::get_if<DownloadState::Interrupted>(&state)) {
        // An interruption fills two parts: the note says why it stopped and how to recover, the
        // block what was kept.
        status.note = TransferNoteValue{TransferTexts::interruptedTitle(interrupted->reason),
                                        TransferTexts::recoveryStep(interrupted->reason)};
        block = keptFilesBlock(presentation, summary, interrupted->snapshot, true);
    } else if (const auto* verifying = std::get_if<DownloadState::Verifying>(&state)) {
        block->sentence = DownloadState::verifyingText(verifying->phase);
        if (const auto* checking = std::get_if<VerificationPhase::Checking>(&verifying->phase.value)) {
            block->headline = CVFormat::bytes(checking->bytesChecked);
            // The headline pair measures against the snapshot's total, while the fraction below
            // divides by the phase's own bytesTotal. With a bytesTotal of 0 the fraction stays
            // unset, which differs from a fraction of 0.
            block->headlineDetail = "of " + CVFormat::bytes(verifying->snapshot.totalBytes) + " checked";
            block->meta = DownloadState::verifyingFileText(verifying->phase);
            if (checking->bytesTotal > 0)
                block->fraction = std::min(
                    1.0, static_cast<double>(checking->bytesChecked) / static_cast<double>(checking->bytesTotal));
        } else {
            // In the other phases no checked bytes are counted, so the whole size is shown as
            // still to check, without a fraction.
            block->headline = CVFormat::bytes(verifying->snapshot.totalBytes);
            block->headlineDetail = "to check";
        }
    } else if (const auto* cancelled = std::get_if<DownloadState::Cancelled>(&state)) {
        // The sentence is not shown for a cancelled transfer, but it still reaches
        // accessibilitySummary.
        block = keptFilesBlock(presentation, summary, cancelled->snapshot, false);
    } else if (const auto* ready = std::get_if<DownloadState::Ready>(&state)) {
        block->headline = CVFormat::bytes(ready->measuredBytes);
        block->headlineDetail = "on the drive";
        block->meta = CVFormat::countFormatter(ready->fileCount) + " planned files checked";
        block->fraction = 1.0;
    } else if (const auto* incomplete = std::get_if<DownloadState::Incomplete>(&state)) {
        // The count appears in the headline and in the named error: 1 gives "1 file did not
        // verify.", 3 gives "3 files did not verify." and "pathsToRefetch: 3". A missingBytes of 0
        // is read as unmeasured, not as nothing to fetch.
        const std::string count = std::to_string(incomplete->missingFiles);
        status.card = TransferCardValue{
            count + " file" + (incomplete->missingFiles == 1 ? "" : "s") + " did not verify.",
            "Those bytes are not trusted and will be re-fetched from zero. A byte that failed a digest is not a byte "
            "to resume from.",
            "verificationIncomplete(pathsToRefetch: " + count + ")",
            false,
            {{"data to re-fetch",
              incomplete->missingBytes == 0 ? "not measured" : CVFormat::bytes(incomplete->missingBytes)}}};
        block.reset();
    } else if (const auto* failed = std::get_if<DownloadState::Failed>(&state)) {
        status.card = TransferCardValue{
            "The transfer failed.", "What it left on the drive is stated below.", failed->error.what(), true, {}};
        // No snapshot is passed here, so the total is the declared size and the file position text
        // gets no progress.
        block = keptFilesBlock(presentation, summary, std::nullopt, true);
    } else if (std::holds_alternative<DownloadState::ResolvingIndex>(state)) {
        block->sentence = "Resolving the index and walking the tree…";
    } else {  // not started, awaiting a destination
        // A declared size of 0 means the size is unknown, so no "0 bytes" figure is shown.
        block->headline =
            presentation.declaredBytes == 0 ? "not published" : CVFormat::bytes(presentation.declaredBytes);
        block->headlineDetail = "to download";
        block->sentence = std::string(nothingTransferred);
    }
    // Runs after the branches because keptFilesBlock() replaces the whole block and leaves its
    // path empty. The controller's path, when there is one, takes precedence over the
    // presentation's.
    if (block) {
        block->path = controllerDestination.value_or(presentation.destinationPath);
        block->hasLinks = presentation.hasCatalogEntry;
        status.block = std::move(block);
    }
    return status;
}

// Returns the buttons in display order. States without a branch, such as ready, incomplete or
// resolving the index, get an empty row.
std::vector<TransferActionValue> TransferPresentationText::actions(const TransferPresentation& presentation,
                                                                   bool hasController, const KeptFilesSummary& summary,
                                                                   bool canForget) {
    using Kind = TransferActionKind;
    using Style = TransferActionStyle;
    std::vector<TransferActionValue> actions;
    const auto& state = presentation.state.value;
    if (std::holds_alternative<DownloadState::Active>(state)) {
        if (hasController) actions = {{Kind::pause, "Pause", Style::outline}, {Kind::cancel, "Cancel", Style::outline}};
    } else if (std::holds_alternative<DownloadState::Paused>(state)) {
        if (hasController)
            actions = {{Kind::resume, "Resume", Style::filled}, {Kind::cancel, "Cancel", Style::outline}};
    } else if (std::holds_alternative<DownloadState::Verifying>(state)) {
        if (hasController) actions = {{Kind::cancelVerification, "Cancel verification", Style::outline}};
    } else if (std::holds_alternative<DownloadState::Interrupted>(state) ||
               std::holds_alternative<DownloadState::Cancelled>(state) ||
               std::holds_alternative<DownloadState::Failed>(state)) {
        // Continuing needs both a controller and a catalog entry; without either, the button is
        // left out rather than disabled.
        if (hasController && presentation.hasCatalogEntry) {
            const auto& kept = summary.value;
            // The default title covers the summaries not tested below. While the drive is absent
            // or still being checked, the button keeps this title but is disabled.
            std::string title = "Continue with kept files…";
            bool enabled = true;
            if (std::holds_alternative<KeptFilesSummary::NeverReachedDrive>(kept))
                title = "Download…";
            else if (std::holds_alternative<KeptFilesSummary::NothingLeft>(kept))
                title = "Download again…";
            else if (std::holds_alternative<KeptFilesSummary::DriveNotConnected>(kept) ||
                     std::holds_alternative<KeptFilesSummary::Checking>(kept))
                enabled = false;
            actions.push_back({Kind::continueTransfer, title, Style::filled, enabled});
        }
        // Does not depend on the controller, so a stopped transfer without one can still be
        // forgotten.
        if (canForget) actions.push_back({Kind::forget, "Forget this transfer", Style::quietLink});
    }
    return actions;
}

PageStatusText TransferPresentationText::headerStatus(const TransferPresentation& presentation,
                                                      const KeptFilesSummary& summary,
                                                      const std::optional<std::string>& volumeName) {
    if (auto text = DownloadDetailPage::stateText(presentation.state, summary, volumeName)) return *text;
    return {Tone::idle, std::string(nothingTransferred)};
}

}  // namespace corvane
