/*
 * Derives the model page's status line, action row and confirmation texts from one ModelPageInputs
 * value, keeping nothing between calls. The current transfer's state leads: headerActions maps it
 * to buttons first and turns to the copies on disk only when no transfer state claims the row. The
 * status line and the download button read the same kept-files summary, so both follow what a
 * stopped transfer left behind. The confirmation helpers pick the byte count, name or path that
 * the texts then print.
 */
#include "ui/model-page/ModelPageHeader.hpp"

#include <filesystem>

#include "display-text/CVFormat.hpp"

namespace corvane {
namespace {

using S = DownloadState;

// True when the state holds one of the listed alternatives; the fold stops at the first match.
template <typename... Cases>
bool isOneOf(const DownloadState& state) {
    return (std::holds_alternative<Cases>(state.value) || ...);
}

// Strips trailing slashes before taking the part after the last one, but keeps at least one
// character so the root survives. "/Volumes/Data/" gives "Data", "Data" gives itself and "/" gives
// "/".
std::string lastPathComponentModelPageHeader(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) return trimmed;
    const std::string last = trimmed.substr(slash + 1);
    return last.empty() ? trimmed : last;
}

std::string bytesOrNotPublishedModelPageHeader(std::uint64_t bytes) {
    return bytes == 0 ? std::string("not published") : CVFormat::bytes(bytes);
}

}  // namespace

// Without a current transfer the page is treated as NotStarted, so callers need no separate case
// for it.
DownloadState ModelDetailPageHeader::currentState(const ModelPageInputs& inputs) {
    return inputs.current ? inputs.current->state : DownloadState{S::NotStarted{}};
}

std::optional<DiscoveredArtifact> ModelDetailPageHeader::primaryCopy(const ModelPageInputs& inputs) {
    if (inputs.preferredCopy) return inputs.preferredCopy;
    const DiscoveredArtifact* largest = nullptr;
    // The strict comparison keeps the earlier copy on a tie: sizes 5, 9 and 9 select the second.
    // The pointer refers into inputs.copies, and the copy is made on return.
    for (const auto& copy : inputs.copies)
        if (!largest || copy.bytesOnDisk > largest->bytesOnDisk) largest = &copy;
    if (!largest) return std::nullopt;
    return *largest;
}

KeptFilesSummary ModelDetailPageHeader::keptFilesSummary(const ModelPageInputs& inputs) {
    if (!inputs.current) return KeptFilesSummary::make(std::nullopt, std::nullopt);
    return KeptFilesSummary::make(inputs.current->keptFiles, inputs.current->destinationPath);
}

std::optional<std::string> ModelDetailPageHeader::destinationVolumeName(const ModelPageInputs& inputs) {
    if (!inputs.current) return std::nullopt;
    if (inputs.current->volumeName && !inputs.current->volumeName->empty()) return inputs.current->volumeName;
    if (!inputs.current->destinationPath) return std::nullopt;
    // The folder above the destination supplies the name: "/Volumes/Data/model" has the parent
    // "/Volumes/Data" and gives "Data", while "/model" has the root as its parent and gives none.
    const std::string parent = std::filesystem::path(*inputs.current->destinationPath).parent_path().string();
    const std::string name = lastPathComponentModelPageHeader(parent);
    // The root or an empty parent names no volume.
    if (name.empty() || name == "/") return std::nullopt;
    return name;
}

std::string ModelDetailPageHeader::locationName(const ModelPageInputs& inputs, const DiscoveredArtifact& copy) {
    // Locations match by exact path text, so a trailing slash on one side only falls through to
    // the last path component.
    for (const auto& location : inputs.locations)
        if (location.rootPath == copy.locationPath) return location.displayName;
    return lastPathComponentModelPageHeader(copy.locationPath);
}

// A copy whose location is not among the scanned ones counts as not mounted.
bool ModelDetailPageHeader::isLocationMounted(const ModelPageInputs& inputs, const DiscoveredArtifact& copy) {
    for (const auto& location : inputs.locations)
        if (location.rootPath == copy.locationPath) return location.isMounted;
    return false;
}

PageStatusText ModelDetailPageHeader::headerStatus(const ModelPageInputs& inputs) {
    const auto primary = primaryCopy(inputs);
    std::optional<std::string> location;
    if (primary) location = locationName(inputs, *primary);
    return ModelReadinessTexts::readinessLine(currentState(inputs), keptFilesSummary(inputs),
                                              destinationVolumeName(inputs), inputs.copies, inputs.mountedCopies,
                                              location, inputs.localDigestRecord);
}

// Without a runtime there is no button at all; with one, an availability other than `available`
// leaves the button visible but disabled.
std::optional<ModelPageButton> ModelDetailPageHeader::newChatButton(const ModelPageInputs& inputs) {
    if (!inputs.hasRuntime) return std::nullopt;
    return ModelPageButton{ModelPageAction::newChat, "New chat", ModelPageButtonStyle::filled,
                           inputs.availability == ModelRunAvailability::available, "model-page-new-chat"};
}

ModelPageButton ModelDetailPageHeader::downloadButton(const ModelPageInputs& inputs) {
    const DownloadState state = currentState(inputs);
    const bool stopped = isOneOf<S::Interrupted, S::Cancelled, S::Failed>(state);
    const KeptFilesSummary summary = keptFilesSummary(inputs);
    std::string title = "Download\u2026";
    // Only a stopped transfer changes the title. NeverReachedDrive keeps the plain download
    // wording, and every summary besides that and NothingLeft offers to continue, including a
    // drive that is not connected or a check still running.
    if (stopped) {
        if (std::holds_alternative<KeptFilesSummary::NothingLeft>(summary.value))
            title = "Download again\u2026";
        else if (!std::holds_alternative<KeptFilesSummary::NeverReachedDrive>(summary.value))
            title = "Continue with kept files\u2026";
    }
    // A start blocker disables the button in every state. A stopped transfer is also held back
    // while its drive is not connected or its kept files are still being checked.
    bool enabled = !inputs.downloadStartBlocker.has_value();
    if (enabled && stopped)
        enabled = !std::holds_alternative<KeptFilesSummary::DriveNotConnected>(summary.value) &&
                  !std::holds_alternative<KeptFilesSummary::Checking>(summary.value);
    return {ModelPageAction::download, title, ModelPageButtonStyle::filled, enabled, "model-page-download"};
}

// The order of the tests is the rule: a running, paused, verifying, resolving, stopped or
// incomplete transfer claims the row before a copy on disk can. Moving the copy tests up would
// hide Pause or Cancel whenever a preferred copy exists.
std::vector<ModelPageButton> ModelDetailPageHeader::headerActions(const ModelPageInputs& inputs) {
    using A = ModelPageAction;
    using Style = ModelPageButtonStyle;
    const DownloadState state = currentState(inputs);
    if (isOneOf<S::Active>(state))
        return {{A::pause, "Pause", Style::outline, true, ""}, {A::cancelTransfer, "Cancel", Style::outline, true, ""}};
    if (isOneOf<S::Paused>(state))
        return {{A::resume, "Resume", Style::filled, true, ""},
                {A::cancelTransfer, "Cancel", Style::outline, true, ""}};
    if (isOneOf<S::Verifying>(state))
        return {{A::cancelDownloadVerification, "Cancel verification", Style::outline, true, ""}};
    if (isOneOf<S::ResolvingIndex>(state)) return {};
    if (isOneOf<S::Interrupted, S::Cancelled, S::Failed>(state)) return {downloadButton(inputs)};
    if (isOneOf<S::Incomplete>(state)) return {{A::verifyDownloadAgain, "Verify again", Style::filled, true, ""}};
    if (inputs.preferredCopy) {
        std::vector<ModelPageButton> row;
        if (auto chat = newChatButton(inputs)) row.push_back(*chat);
        // Disabled while any copy is being verified, not just this one, because the inputs hold a
        // single verification in flight.
        row.push_back(
            {A::verifyCopyAgain, "Verify again", Style::outline, !inputs.verificationInFlight.has_value(), ""});
        return row;
    }
    // Reached only without a preferred copy, so a copy found here was chosen by size alone; it
    // gets no header action.
    if (primaryCopy(inputs)) return {};
    if (isOneOf<S::Ready>(state)) return {{A::verifyDownloadAgain, "Verify again", Style::outline, true, ""}};
    return {downloadButton(inputs)};
}

// Uses the status line instead of the whole state, so byte counts alone do not alter the key. The
// scan time makes a new scan count as a change even when state and path stay equal.
KeptFilesReconciliationKey ModelDetailPageHeader::keptFilesReconciliationKey(const ModelPageInputs& inputs) {
    return {currentState(inputs).statusLine(), inputs.current ? inputs.current->destinationPath : std::nullopt,
            inputs.scannedAt};
}

std::string ModelDetailPageHeader::title(const ModelPageInputs& inputs) {
    return inputs.entry ? inputs.entry->descriptor.displayName : inputs.modelID.description();
}

std::string ModelPageConfirmations::verifyConfirmationText(const DiscoveredArtifact& copy) {
    // The expected size wins over the measured one when it is known.
    const std::uint64_t bytes = copy.expectedBytes.value_or(copy.bytesOnDisk);
    return "This will read approximately " + bytesOrNotPublishedModelPageHeader(bytes) +
           " and may take a long time. It checks published digests, does not modify model files, and can be "
           "cancelled.";
}

std::string ModelPageConfirmations::reverifyConfirmationText(std::uint64_t bytes) {
    return "This will read approximately " + bytesOrNotPublishedModelPageHeader(bytes) +
           " and may take a long time. It checks every downloaded file against the exact repository version, "
           "does not modify model files, and can be cancelled.";
}

std::string ModelPageConfirmations::removalConfirmationText(const std::string& modelName,
                                                            const DiscoveredArtifact& copy) {
    return "Model: " + modelName + "\nLocation: " + copy.rootPath + "\nMeasured size: " +
           (copy.bytesOnDisk == 0 ? std::string("not measured") : CVFormat::bytes(copy.bytesOnDisk)) +
           "\n\nThis permanently deletes this exact model directory and cannot be undone. Other copies and the "
           "registered storage location are not removed.";
}

std::string ModelPageConfirmations::forgetMessage(const std::optional<std::string>& destinationPath) {
    return "Destination: " + destinationPath.value_or("not recorded") +
           "\n\nThis removes Corvane's record of the transfer. Files on the drive are not touched.";
}

std::uint64_t ModelPageConfirmations::reverifyBytes(const ModelPageInputs& inputs) {
    // A plan total wins whenever it is present, even as zero; the entry is consulted only without
    // one.
    if (inputs.current && inputs.current->planTotalBytes) return *inputs.current->planTotalBytes;
    if (inputs.entry) return inputs.entry->descriptor.totalBytes();
    return 0;
}

std::string ModelPageConfirmations::removalModelName(const ModelPageInputs& inputs, const DiscoveredArtifact& copy) {
    return inputs.entry ? inputs.entry->descriptor.displayName : copy.displayName;
}

std::optional<std::string> ModelPageConfirmations::destinationOfJob(const ModelPageInputs& inputs,
                                                                    const DownloadJobID& job) {
    // A match in the list returns at once, even when its destination is empty; the current
    // transfer is consulted only for a job the list does not hold.
    for (const auto& transfer : inputs.transfers)
        if (transfer.jobID == job) return transfer.destinationPath;
    if (inputs.current && inputs.current->jobID == job) return inputs.current->destinationPath;
    return std::nullopt;
}

}  // namespace corvane
