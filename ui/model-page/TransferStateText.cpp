/*
 * Words a transfer's state, its progress detail and the advice after an interruption. `stateText`
 * tests the alternatives of the state variant one after another and returns the sentence for the
 * one it holds, or nothing where the transfer has no sentence of its own. An interruption's title
 * comes from `interruptedTitle`, and its recovery advice is a separate text from `recoveryStep`.
 * The functions depend only on their arguments.
 */
#include "ui/model-page/TransferStateText.hpp"

#include "display-text/CVFormat.hpp"

namespace corvane {
namespace {

// Treats an empty name like an absent one, so no sentence ends in a bare "to".
std::optional<std::string> namedVolume(const std::optional<std::string>& volumeName) {
    if (!volumeName || volumeName->empty()) return std::nullopt;
    return volumeName;
}

// Brings its own leading space, or nothing at all: "Downloading" becomes "Downloading to Archive"
// for a volume named Archive and stays as it is without a name.
std::string volumeClause(const std::optional<std::string>& volumeName) {
    const auto name = namedVolume(volumeName);
    return name ? " to " + *name : std::string();
}

}  // namespace

// A variant holds one alternative at a time, so the order of these tests does not affect the
// result. An empty result tells `readinessLine` to describe the local copies instead.
std::optional<PageStatusText> DownloadDetailPage::stateText(const DownloadState& state, const KeptFilesSummary& summary,
                                                            const std::optional<std::string>& volumeName) {
    using Tone = CVPageStatusTone;
    using S = DownloadState;
    if (const auto* active = std::get_if<S::Active>(&state.value)) {
        std::string text = "Downloading" + volumeClause(volumeName);
        const auto& remaining = active->snapshot.estimatedTimeRemaining;
        // An estimate that is absent, zero or negative is left out, so the sentence never claims
        // that no time is left.
        if (remaining && *remaining > 0) text += ", about " + CVFormat::coarseDuration(*remaining) + " left";
        return PageStatusText{Tone::moving, text};
    }
    if (std::holds_alternative<S::Paused>(state.value))
        return PageStatusText{Tone::attention, "Paused" + volumeClause(volumeName) + ". Resume to continue."};
    if (const auto* interrupted = std::get_if<S::Interrupted>(&state.value))
        return PageStatusText{Tone::attention, TransferTexts::interruptedTitle(interrupted->reason)};
    if (const auto* verifying = std::get_if<S::Verifying>(&state.value)) {
        // Only the checking phase carries file counts. Any other verification phase gets the
        // general sentence below.
        if (const auto* checking = std::get_if<VerificationPhase::Checking>(&verifying->phase.value)) {
            const auto name = namedVolume(volumeName);
            return PageStatusText{Tone::moving, "Checked " + CVFormat::countFormatter(checking->filesChecked) + " of " +
                                                    CVFormat::countFormatter(checking->filesTotal) + " files on " +
                                                    name.value_or("the drive") + " against the published digests."};
        }
        return PageStatusText{Tone::moving, "Checking every downloaded file against the published digests."};
    }
    if (std::holds_alternative<S::Cancelled>(state.value))
        return PageStatusText{Tone::idle, "Cancelled. " + ModelRow::transferStateText(summary)};
    if (std::holds_alternative<S::Ready>(state.value))
        return PageStatusText{Tone::ready, "Downloaded and checked. Every planned file matched its published digest."};
    // The count and the plural ending are built together: 1 gives "1 file did not verify", 2 gives
    // "2 files did not verify".
    if (const auto* incomplete = std::get_if<S::Incomplete>(&state.value))
        return PageStatusText{Tone::attention, std::to_string(incomplete->missingFiles) + " file" +
                                                   (incomplete->missingFiles == 1 ? "" : "s") +
                                                   " did not verify. Those bytes will be fetched again."};
    if (const auto* failed = std::get_if<S::Failed>(&state.value))
        return PageStatusText{Tone::attention, "The transfer failed \u2014 " + std::string(failed->error.what())};
    if (std::holds_alternative<S::ResolvingIndex>(state.value))
        return PageStatusText{Tone::moving, "Preparing the transfer \u2014 resolving the index and walking the tree."};
    // Reached for states without a sentence here, such as not started or awaiting a destination.
    return std::nullopt;
}

std::optional<std::string> TransferTexts::transferProgressDetail(const ProgressSnapshot& snapshot, bool includesRate) {
    std::string text;
    // A rate of zero is dropped, so a stalled or just started transfer shows the file position
    // alone.
    if (includesRate && snapshot.bytesPerSecond > 0) text = CVFormat::byteRate(snapshot.bytesPerSecond);
    if (snapshot.filesTotal > 0) {
        // The file in progress is the one after those done: 3 done of 10 reads "file 4 of 10".
        // Once all are done the total is used, so 10 of 10 does not become "file 11 of 10".
        const std::int64_t current =
            snapshot.filesDone >= snapshot.filesTotal ? snapshot.filesTotal : snapshot.filesDone + 1;
        // The comma is added only when a rate came first.
        if (!text.empty()) text += ", ";
        text += "file " + std::to_string(current) + " of " + std::to_string(snapshot.filesTotal);
    }
    // With neither a rate nor a file total there is nothing to show, and callers get an absent
    // value, not an empty string.
    if (text.empty()) return std::nullopt;
    return text;
}

std::string TransferTexts::recoveryStep(const InterruptionReason& reason) {
    // One overload per reason and no catch-all, so a new kind of interruption that converts to
    // none of these types stops the build until it has its own advice.
    struct Visitor {
        std::string operator()(const InterruptionReason::VolumeDisappeared&) const {
            return "Reconnect the drive, then continue using the verified and partial files kept on disk.";
        }
        std::string operator()(const InterruptionReason::Transfer&) const {
            return "After resolving the reported condition, continue using the files kept on disk.";
        }
        std::string operator()(const InterruptionReason::SpaceExhausted&) const {
            return "Free space, or choose another volume.";
        }
        std::string operator()(const InterruptionReason::Network&) const {
            return "When the network returns, continue using the verified and partial files kept on disk.";
        }
        std::string operator()(const InterruptionReason::Thermal&) const {
            return "When the device has cooled, continue using the verified and partial files kept on disk.";
        }
    };
    return std::visit(Visitor{}, reason.value);
}

// Joins a fixed prefix to the reason's own message; `stateText` uses it for the interrupted state,
// so both show the same wording.
std::string TransferTexts::interruptedTitle(const InterruptionReason& reason) {
    return "Interrupted \u2014 " + reason.message();
}

}  // namespace corvane
