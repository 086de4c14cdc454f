/*
 * Turns fitness verdicts, run availability, download state and the lists of local copies into
 * fixed English phrases with a tone. Most functions are ordered chains of early returns, so the
 * position of a test is part of its meaning: the first condition that holds supplies the text.
 * `readiness` and `readinessLine` walk the copies in the same order, from none, to none mounted,
 * to none complete, to how well they are verified, so they should be changed together.
 * `readinessLine` first asks `DownloadDetailPage::stateText` when the transfer state takes
 * precedence. Nothing here keeps state between calls.
 */
#include "ui/model-page/ModelReadiness.hpp"

#include <algorithm>

#include "display-text/CVFormat.hpp"
#include "ui/model-page/TransferStateText.hpp"

namespace corvane {
namespace {

// Both readiness functions filter through this before looking at verification, so a copy with
// missing files cannot make the model count as verified.
std::vector<DiscoveredArtifact> completeCopies(const std::vector<DiscoveredArtifact>& copies) {
    std::vector<DiscoveredArtifact> complete;
    std::copy_if(copies.begin(), copies.end(), std::back_inserter(complete), isCompleteCopy);
    return complete;
}

bool anyWith(const std::vector<DiscoveredArtifact>& copies, ArtifactVerification verification) {
    return std::any_of(copies.begin(), copies.end(),
                       [&](const DiscoveredArtifact& copy) { return copy.verification == verification; });
}

// The leading space is part of the result, so callers append it straight after the number. Only 1
// is singular; 0 gives " files".
std::string filesWord(std::int64_t count) { return count == 1 ? " file" : " files"; }

// A name worth saying: absent and empty are the same.
std::optional<std::string> named(const std::optional<std::string>& name) {
    if (!name || name->empty()) return std::nullopt;
    return name;
}

// Strips blanks within a line but keeps line breaks. For text made up of blanks only, `begin`
// reaches `end` and the result is empty.
std::string trimmedOfSpaces(const std::string& text) {
    const auto isSpace = [](char character) {
        return character == ' ' || character == '\t' || character == '\v' || character == '\f';
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

CVPageStatusTone ModelReadinessPresentationValue::pageTone(StatusChipTone tone) {
    switch (tone) {
        case StatusChipTone::neutral:
            return CVPageStatusTone::idle;
        case StatusChipTone::ok:
            return CVPageStatusTone::ready;
        case StatusChipTone::caution:
        case StatusChipTone::refuse:
        case StatusChipTone::verify:
            return CVPageStatusTone::attention;
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers that check
    // enum switches can report a newly added tone.
    return CVPageStatusTone::attention;
}

ModelReadinessPresentationValue ModelReadinessPresentationValue::compatibility(const std::string& modelName,
                                                                               PlatformFitness::Verdict verdict,
                                                                               const std::string& fitnessReason,
                                                                               ModelRunAvailability availability) {
    using A = ModelRunAvailability;
    using V = PlatformFitness::Verdict;
    // A refusal by the device outranks everything about the local copy or the catalog: `refused`
    // together with `missingFromCatalog` still says "Not supported on this device". This is also
    // the one branch that shows `fitnessReason`.
    if (verdict == V::refused)
        return {"Not supported on this device", fitnessReason, StatusChipTone::refuse, "not on this device"};
    // Either a missing runner or an unavailable runtime leads to the same answer, so the
    // availability tests below can assume the verdict allows a run.
    if (verdict == V::noRunner || availability == A::runtimeUnavailable)
        return {"Not supported by this version",
                "This version can manage " + modelName + ", but cannot use it in a chat.", StatusChipTone::neutral,
                "not in this version"};
    if (availability == A::missingFromCatalog)
        return {"Catalog entry unavailable", "Compatibility cannot be confirmed without current model information.",
                StatusChipTone::neutral, "unknown without model information"};
    if (availability == A::runtimeFilesUnavailable)
        return {"Local version not supported",
                "This version supports " + modelName + ", but this local copy needs an update.",
                StatusChipTone::caution, "this copy needs an update"};
    if (availability == A::unrecognizedArtifact)
        return {"Format not supported", "This version does not recognize the local artifact format.",
                StatusChipTone::neutral, "format not supported"};
    // By now every availability problem named above has returned, so only the verdict separates
    // full support from limited support.
    if (verdict == V::runnable)
        return {"Supported", "This version supports " + modelName + " on this device.", StatusChipTone::ok,
                "supported here"};
    // Takes every verdict not handled above, so a newly added one would be described as limited
    // support until it gets its own branch.
    return {"Supported with limits", "This version supports " + modelName + ", with the device limit shown below.",
            StatusChipTone::caution, "supported, with limits"};
}

// The best copy decides. With one fully verified copy and two unchecked ones the answer is "Fully
// verified", because each level is tested with `anyWith`, strongest first. `mountedCopies` is read
// as the reachable part of `copies`.
ModelReadinessPresentationValue ModelReadinessPresentationValue::readiness(
    const std::vector<DiscoveredArtifact>& copies, const std::vector<DiscoveredArtifact>& mountedCopies) {
    if (copies.empty())
        return {"Not on this device", "Download a copy or add the folder that already contains it.",
                StatusChipTone::neutral, "not on this device"};
    // Copies are known but none is reachable. This must come after the test for no copies at all,
    // or a model that was never downloaded would be reported as being on disconnected storage.
    if (mountedCopies.empty())
        return {"Storage unavailable", "Reconnect the storage that contains this model.", StatusChipTone::caution,
                "drive not connected"};
    const auto complete = completeCopies(mountedCopies);
    if (complete.empty())
        return {"Files incomplete", "This local copy is missing files published by the model repository.",
                StatusChipTone::caution, "files missing"};
    if (anyWith(complete, ArtifactVerification::fullyVerified))
        return {"Fully verified", "Every published model file matched its recorded digest.", StatusChipTone::ok,
                "fully verified"};
    if (anyWith(complete, ArtifactVerification::spotChecked))
        return {"Spot-check only", "A sample matched. Verify all files before using this copy in a chat.",
                StatusChipTone::verify, "spot-check only"};
    // What remains is at least one complete, mounted copy that is neither fully verified nor
    // spot-checked.
    return {"Full verification required", "Verify all files before using this local copy in a chat.",
            StatusChipTone::verify, "not verified"};
}

// Picks between two sources for the sentence: the transfer while it has something to say,
// otherwise the copies on disk.
PageStatusText ModelReadinessTexts::readinessLine(const DownloadState& state, const KeptFilesSummary& summary,
                                                  const std::optional<std::string>& volumeName,
                                                  const std::vector<DiscoveredArtifact>& copies,
                                                  const std::vector<DiscoveredArtifact>& mountedCopies,
                                                  const std::optional<std::string>& locationName,
                                                  const std::optional<std::string>& localDigestRecord) {
    using S = DownloadState;
    // Active, paused, interrupted, failed and similar states speak even when copies exist.
    // Cancelled and ready speak only while there is no copy, since a copy on disk then describes
    // the situation better. Not started and awaiting a destination never use the transfer
    // sentence.
    bool usesTransferLine = true;
    if (std::holds_alternative<S::Cancelled>(state.value) || std::holds_alternative<S::Ready>(state.value))
        usesTransferLine = copies.empty();
    else if (std::holds_alternative<S::NotStarted>(state.value) ||
             std::holds_alternative<S::AwaitingDestination>(state.value))
        usesTransferLine = false;
    if (usesTransferLine) {
        // `stateText` may return nothing for a state it does not cover; control then falls through
        // to the copies instead of showing a blank line.
        if (auto line = DownloadDetailPage::stateText(state, summary, volumeName)) return *line;
    }
    using Tone = CVPageStatusTone;
    if (copies.empty())
        return {Tone::idle, "Not on this device. Download a copy, or add the folder that already contains it."};
    // An empty name is treated as absent, which keeps sentences from starting with " is not
    // connected".
    const auto location = named(locationName);
    if (mountedCopies.empty()) {
        if (location) return {Tone::attention, *location + " is not connected. Nothing needs to be downloaded again."};
        return {Tone::attention, "The drive holding this copy is not connected. Nothing needs to be downloaded again."};
    }
    // Used in the sentences for mounted copies, so an unnamed location reads "On this device".
    const std::string label = location.value_or("this device");
    const auto complete = completeCopies(mountedCopies);
    if (complete.empty())
        return {Tone::attention, "On " + label + ", but files published by the repository are missing."};
    if (anyWith(complete, ArtifactVerification::fullyVerified)) {
        // The record is consulted only for a fully verified copy, where it changes what the files
        // are said to match and leaves the tone at `ready`.
        if (localDigestRecord)
            return {Tone::ready, "Ready on " + label + ". Every file matches the digests in " + *localDigestRecord +
                                     ", made on this machine."};
        return {Tone::ready, "Ready on " + label + ". Every file matches its published digest."};
    }
    if (anyWith(complete, ArtifactVerification::spotChecked))
        return {Tone::attention,
                "On " + label + ", and a sample matched. Verify all files before using this copy in a chat."};
    return {Tone::attention, "On " + label + ". Verify all files before using this copy in a chat."};
}

// Gives the count and the verification state, as in "1 file, not verified". `copyLine` adds the
// location in front.
std::string ModelReadinessTexts::copyFilesSummary(const DiscoveredArtifact& copy) {
    std::string text = CVFormat::countFormatter(copy.fileCount) + filesWord(copy.fileCount);
    switch (copy.verification) {
        case ArtifactVerification::unverified:
            return text + ", not verified";
        case ArtifactVerification::spotChecked:
            return text + ", spot-check passed";
        case ArtifactVerification::fullyVerified:
            return text + ", fully verified";
    }
    return text;
}

std::string ModelReadinessTexts::copyLine(const DiscoveredArtifact& copy, const std::string& locationName,
                                          bool isMounted) {
    // For a disconnected location neither the file count nor the verification state is mentioned,
    // whatever the copy last recorded.
    if (!isMounted) return locationName + " is not connected";
    // Missing files can be counted only against an expected number. If any are missing, that
    // replaces the verification wording; with none missing, or no expected count, control falls
    // through to the normal summary.
    if (copy.expectedFileCount) {
        const std::int64_t missing = copy.missingFileCount().value_or(0);
        if (missing > 0)
            return "On " + locationName + ", " + CVFormat::countFormatter(missing) + filesWord(missing) + " missing";
    }
    return "On " + locationName + ", " + copyFilesSummary(copy);
}

std::optional<std::string> ModelReadinessTexts::licenseShortName(const std::string& licenseName) {
    // If no cut character is found this is `npos`, and `substr` then takes the whole name. "MIT
    // (modified)" is cut to "MIT " and trimmed to "MIT"; a name that starts with "(" leaves
    // nothing and gives no short name.
    const std::size_t cut = licenseName.find_first_of("(;,");
    std::string head = trimmedOfSpaces(licenseName.substr(0, cut));
    if (head.empty()) return std::nullopt;
    return head;
}

std::optional<std::string> ModelReadinessTexts::kindLabel(const ModelDescriptor& descriptor) {
    std::vector<std::string> parts;
    // An unrecognised architecture adds no words, so the label may consist of the licence alone.
    switch (descriptor.architecture) {
        case ModelArchitecture::kimiK3MoE:
        case ModelArchitecture::deepseekV4FlashMoE:
        case ModelArchitecture::deepseekV41FlashMoE:
        case ModelArchitecture::qwen4MoE:
        case ModelArchitecture::qwen3MoE:
            parts = {"Text chat", "mixture of experts"};
            break;
        case ModelArchitecture::minimaxH3Video:
            parts = {"Video generation", "diffusion transformer"};
            break;
        case ModelArchitecture::unrecognized:
            break;
    }
    if (auto license = licenseShortName(descriptor.licenseName)) parts.push_back(*license);
    // Must precede `parts.front()`, which is undefined on an empty vector.
    if (parts.empty()) return std::nullopt;
    std::string label = parts.front();
    for (std::size_t index = 1; index < parts.size(); ++index) label += ", " + parts[index];
    return label;
}

}  // namespace corvane
