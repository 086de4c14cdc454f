/*
 * Turns one ModelPageInputs value into the content of the model page: which sections appear, the
 * transfer block, the about facts, the copy rows, the run table and the earlier transfers. The
 * section list is decided first and separately; the builders then read the same inputs and take
 * the transfer state and the primary copy from ModelDetailPageHeader, so the parts agree with the
 * header. Nothing is stored between calls. Zero or absent sizes become words such as "not
 * published", and text facts record whether their value was declared, measured or projected.
 */
#include "ui/model-page/ModelPageSections.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "catalog/identity/HubReferenceRules.hpp"
#include "display-text/CVFormat.hpp"
#include "hub/tree/HuggingFaceEndpoint.hpp"
#include "platform/text/NumberText.hpp"
#include "ui/model-page/TransferStateText.hpp"

namespace corvane {
namespace {

using S = DownloadState;
using H = ModelDetailPageHeader;

template <typename... Cases>
bool isOneOfModelPageSections(const DownloadState& state) {
    return (std::holds_alternative<Cases>(state.value) || ...);
}

// Clamps to the largest 64-bit value when the addition overflows, so a sum of counters cannot wrap
// round to a small number on screen.
std::uint64_t saturatingSumModelPageSections(std::uint64_t left, std::uint64_t right) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(left, right, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

// The caller chooses the wording for zero, since a declared size and a measured one are absent for
// different reasons.
std::string bytesOr(std::uint64_t bytes, const char* absent) {
    return bytes == 0 ? std::string(absent) : CVFormat::bytes(bytes);
}

std::optional<std::string> destination(const ModelPageInputs& inputs) {
    return inputs.current ? inputs.current->destinationPath : std::nullopt;
}

std::string thermalName(ThermalStateName state) {
    // Without a default case, compilers that check enumerations can point out a newly added state;
    // the final return covers a value outside the enumerators.
    switch (state) {
        case ThermalStateName::nominal:
            return "nominal";
        case ThermalStateName::fair:
            return "fair";
        case ThermalStateName::serious:
            return "serious";
        case ThermalStateName::critical:
            return "critical";
        case ThermalStateName::unknown:
            return "unknown";
    }
    return "unknown";
}

// A layout without a text here gives no value, and about then leaves out the Precision row instead
// of showing a blank one.
std::optional<std::string> precisionText(ArtifactLayout layout) {
    switch (layout) {
        case ArtifactLayout::k3FlagshipLayerStreams:
            return "FP4 experts, BF16 dense layers";
        case ArtifactLayout::k3FlagshipLayerStreamsCoded:
            return "FP4 experts, BF16 dense layers, losslessly compressed";
        case ArtifactLayout::v4FlashUnitBundle:
            return "FP4 experts, FP8 matrices";
        case ArtifactLayout::v41FlashUnitBundle:
            return "FP4 experts, FP8 matrices, FP8 memory tables";
        case ArtifactLayout::qwen4Container:
            return "4-bit experts, 8-bit dense layers, 6-bit output head";
        case ArtifactLayout::h3UnitBundle:
        case ArtifactLayout::qwenContainerSet:
        case ArtifactLayout::unrecognized:
            return std::nullopt;
    }
    return std::nullopt;
}

ModelPageFact textFact(std::string label, std::string text, ValueProvenance provenance) {
    ModelPageFact fact;
    fact.label = std::move(label);
    fact.text = std::move(text);
    fact.provenance = provenance;
    return fact;
}

// Sets no provenance: the phrase is a verdict with a tone, not a value with a source.
ModelPageFact readinessFact(std::string label, CVPageStatusTone tone, std::string phrase) {
    ModelPageFact fact;
    fact.kind = ModelPageFact::Kind::readiness;
    fact.label = std::move(label);
    fact.text = std::move(phrase);
    fact.tone = tone;
    return fact;
}

// Requires inputs.entry, which it reads without a check; transferSection tests it before calling.
ModelPageTransferBlock notYetTransferredBlock(const ModelPageInputs& inputs) {
    ModelPageTransferBlock block;
    const auto& descriptor = inputs.entry->descriptor;
    block.headline = bytesOr(descriptor.totalBytes(), "not published");
    block.headlineDetail = "to download";
    const std::int64_t files = descriptor.totalFileCount();
    // A count below one is worded as unpublished instead of being shown as "0 files".
    block.meta = files < 1 ? std::string("file count not published") : CVFormat::count(files) + " files";
    block.sentence = "Nothing has been transferred yet.";
    return block;
}

}  // namespace

std::vector<ModelPageSection> ModelDetailPageSections::sections(const ModelPageInputs& inputs) {
    // Without an entry the page is this single section, so the code below may read the descriptor
    // freely.
    if (!inputs.entry) return {ModelPageSection::unknownModel};
    std::vector<ModelPageSection> result = {ModelPageSection::header};
    // The note for an unrecognized layout takes the place of the transfer section, even while a
    // transfer exists; the sections after it are still decided on their own.
    if (inputs.entry->descriptor.layout == ArtifactLayout::unrecognized)
        result.push_back(ModelPageSection::unsupportedNote);
    else if (showsTransferSection(inputs))
        result.push_back(ModelPageSection::transfer);
    if (!inputs.copies.empty()) result.push_back(ModelPageSection::copies);
    result.push_back(ModelPageSection::about);
    // Run records alone are not enough: without a runtime neither the memory section nor the
    // recent runs are listed.
    if (inputs.hasRuntime) {
        result.push_back(ModelPageSection::memory);
        if (!inputs.runRecords.empty()) result.push_back(ModelPageSection::recentRuns);
    }
    if (!earlierTransfers(inputs).empty()) result.push_back(ModelPageSection::earlierTransfers);
    return result;
}

// Transfers that are under way, stopped or incomplete show the section even beside copies on disk.
// In the remaining states, such as NotStarted and Ready, it appears only while no copy has been
// found.
bool ModelDetailPageSections::showsTransferSection(const ModelPageInputs& inputs) {
    const DownloadState state = H::currentState(inputs);
    if (isOneOfModelPageSections<S::Active, S::Paused, S::Interrupted, S::Verifying, S::Cancelled, S::Incomplete,
                                 S::Failed, S::ResolvingIndex>(state))
        return true;
    return inputs.copies.empty();
}

std::optional<DownloadJobID> ModelDetailPageSections::forgettableJob(const ModelPageInputs& inputs) {
    if (!inputs.current || !inputs.current->jobID || !inputs.current->canForget) return std::nullopt;
    return inputs.current->jobID;
}

// Shared by interrupted, cancelled and failed transfers. The amount comes from the kept-files
// summary and not from the last progress snapshot, which serves only the file position text. When
// the summary holds no kept files, headline, detail and fraction keep their defaults.
ModelPageTransferBlock ModelDetailPageSections::stoppedTransferBlock(const ModelPageInputs& inputs,
                                                                     std::uint64_t totalBytes,
                                                                     const std::optional<ProgressSnapshot>& progress) {
    const KeptFilesSummary summary = H::keptFilesSummary(inputs);
    ModelPageTransferBlock block;
    if (const auto* kept = summary.kept()) {
        block.headline = CVFormat::bytes(kept->bytes);
        block.headlineDetail = "of " + CVFormat::bytes(totalBytes);
        // Avoids a division by zero and caps kept files that exceed the total: 30 of 40 gives
        // 0.75, 50 of 40 is held at 1.0, and a zero total gives 0.0.
        block.fraction =
            totalBytes == 0 ? 0.0 : std::min(1.0, static_cast<double>(kept->bytes) / static_cast<double>(totalBytes));
    }
    block.meta = ModelRow::filePositionText(summary, progress);
    block.path = destination(inputs);
    block.accessibilitySummary = ModelRow::transferStateText(summary);
    return block;
}

// The visit fills the block, card or note that belongs to the current state. What follows it is
// added independently: links, reconnect note, operation error, forget warning and start blocker,
// so several of these can appear together.
ModelPageTransferSection ModelDetailPageSections::transferSection(const ModelPageInputs& inputs,
                                                                  const std::optional<std::string>& forgetWarning) {
    ModelPageTransferSection section;
    const DownloadState state = H::currentState(inputs);
    const auto path = destination(inputs);
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // Reaches the page only through a branch that assigns it to the section; the
            // Incomplete branch shows its card without a block.
            ModelPageTransferBlock block;
            if constexpr (std::is_same_v<T, S::Active> || std::is_same_v<T, S::Paused>) {
                const auto& snap = value.snapshot;
                // Counts everything received so far: verified bytes, fetched bytes still awaiting
                // verification and bytes in flight. With 10, 3 and 2 the headline formats 15.
                block.headline = CVFormat::bytes(saturatingSumModelPageSections(
                    saturatingSumModelPageSections(snap.verifiedBytes, snap.fetchedUnverifiedBytes),
                    snap.inFlightBytes));
                block.headlineDetail = "of " + CVFormat::bytes(snap.totalBytes);
                // Active and Paused share this branch, so the flag tells the text helper which of
                // the two it is wording.
                block.meta = TransferTexts::transferProgressDetail(snap, std::is_same_v<T, S::Active>);
                block.fraction = snap.fraction();
                block.path = path;
                section.block = block;
            } else if constexpr (std::is_same_v<T, S::Verifying>) {
                block.meta = DownloadState::verifyingFileText(value.phase);
                block.sentence = DownloadState::verifyingText(value.phase);
                block.path = path;
                // Only the Checking phase carries counters. Other phases show the snapshot's total
                // with "to check" and leave the fraction untouched.
                if (const auto* checking = std::get_if<VerificationPhase::Checking>(&value.phase.value)) {
                    block.headline = CVFormat::bytes(checking->bytesChecked);
                    block.headlineDetail = "of " + CVFormat::bytes(value.snapshot.totalBytes) + " checked";
                    // The fraction divides by the checker's own total, not by the snapshot's total
                    // shown in the text, and is left alone while the checker's total is zero.
                    if (checking->bytesTotal > 0)
                        block.fraction = std::min(1.0, static_cast<double>(checking->bytesChecked) /
                                                           static_cast<double>(checking->bytesTotal));
                } else {
                    block.headline = CVFormat::bytes(value.snapshot.totalBytes);
                    block.headlineDetail = "to check";
                }
                section.block = block;
            } else if constexpr (std::is_same_v<T, S::Interrupted>) {
                // The reason supplies both the title and the recovery step. A cancelled transfer
                // uses the same block but gets no such note.
                section.leadingNote =
                    ModelPageNote{TransferTexts::interruptedTitle(value.reason),
                                  TransferTexts::recoveryStep(value.reason), CVPageStatusTone::attention};
                section.block = stoppedTransferBlock(inputs, value.snapshot.totalBytes, value.snapshot);
            } else if constexpr (std::is_same_v<T, S::Cancelled>) {
                section.block = stoppedTransferBlock(inputs, value.snapshot.totalBytes, value.snapshot);
            } else if constexpr (std::is_same_v<T, S::Ready>) {
                block.headline = CVFormat::bytes(value.measuredBytes);
                block.headlineDetail = "on the drive";
                block.meta = CVFormat::count(value.fileCount) + " planned files checked";
                block.fraction = 1.0;
                block.sentence = "Every planned file was checked against its published digest.";
                block.path = path;
                section.block = block;
            } else if constexpr (std::is_same_v<T, S::Incomplete>) {
                // The count appears in the title and in the technical line. Exactly one reads "1
                // file did not verify."; any other number takes the plural.
                const std::string count = std::to_string(value.missingFiles);
                section.incompleteCard = ModelPageErrorCard{
                    count + " file" + (value.missingFiles == 1 ? "" : "s") + " did not verify.",
                    "Those bytes are not trusted and will be re-fetched from zero. A byte that failed a digest is "
                    "not a byte to resume from.",
                    "verificationIncomplete(pathsToRefetch: " + count + ")", StatusChipTone::caution,
                    std::make_pair(std::string("data to re-fetch"), bytesOr(value.missingBytes, "not measured"))};
            } else if constexpr (std::is_same_v<T, S::Failed>) {
                section.leadingCard =
                    ModelPageErrorCard{"The transfer failed.", "What it left on the drive is stated below.",
                                       value.error.what(), StatusChipTone::refuse, std::nullopt};
                // This branch passes no snapshot, so the total comes from the catalog entry.
                // Without an entry it is 0, which makes the fraction 0.0 when files were kept, and
                // the file position text gets no progress either way.
                section.block = stoppedTransferBlock(inputs, inputs.entry ? inputs.entry->descriptor.totalBytes() : 0,
                                                     std::nullopt);
            } else if constexpr (std::is_same_v<T, S::ResolvingIndex>) {
                block.sentence = "Resolving the index and walking the tree\u2026";
                block.path = path;
                section.block = block;
            } else {
                // Covers the alternatives not named above, among them NotStarted and
                // AwaitingDestination. The entry test guards the helper, which reads the
                // descriptor directly.
                if (inputs.entry) section.block = notYetTransferredBlock(inputs);
            }
        },
        state.value);

    section.links.revealPath = path;
    section.links.forgettableJob = forgettableJob(inputs);
    const bool stopped = isOneOfModelPageSections<S::Interrupted, S::Cancelled, S::Failed>(state);
    if (stopped) {
        // The summary decides whether there is anything to say about reconnecting; transfers that
        // are not stopped are not asked.
        if (auto note = ModelRow::reconnectText(H::keptFilesSummary(inputs)))
            section.reconnectNote = ModelPageNote{std::nullopt, *note, CVPageStatusTone::attention};
    }
    if (inputs.current && inputs.current->operationError)
        section.operationError =
            ModelPageErrorCard{"The last action did not finish.", "The transfer state was kept unchanged.",
                               *inputs.current->operationError, StatusChipTone::caution, std::nullopt};
    if (forgetWarning) section.forgetWarning = ModelPageNote{std::nullopt, *forgetWarning, CVPageStatusTone::attention};
    // The blocker is shown where a download could begin: no transfer yet, a stopped one, or one
    // not yet under way. While a transfer is active or verifying the header has no download
    // button, so the note would have nothing to explain.
    const bool mayStart =
        !inputs.current || stopped || isOneOfModelPageSections<S::NotStarted, S::AwaitingDestination>(state);
    if (mayStart && inputs.downloadStartBlocker)
        section.startBlocker = ModelPageNote{std::nullopt, *inputs.downloadStartBlocker, CVPageStatusTone::attention};
    return section;
}

// Accepts exactly one slash with text on both sides: "owner/name" passes, while "name", "/name",
// "owner/" and "a/b/c" give no link. The pieces go to the endpoint separately, so it does the
// joining.
std::optional<std::string> ModelDetailPageSections::hubTreeURL(const HuggingFaceRepoRef& repo) {
    const auto slash = repo.repoID.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == repo.repoID.size() ||
        repo.repoID.find('/', slash + 1) != std::string::npos)
        return std::nullopt;
    const std::string owner = repo.repoID.substr(0, slash);
    const std::string name = repo.repoID.substr(slash + 1);
    return HuggingFaceEndpoint::defaultBaseURL().appendingPathPieces({owner, name, "tree", repo.revision}).text();
}

// Starts with its own separator so that callers can append it straight to a size: 12 gives " in 12
// files" and 0 gives ", file count not published".
std::string ModelDetailPageSections::fileCountSuffix(std::int64_t count) {
    if (count < 1) return ", file count not published";
    return " in " + CVFormat::count(count) + " files";
}

std::string ModelDetailPageSections::projectedTokenTimeText(double low, double high) {
    return CVFormat::clockDuration(low) + " \u2013 " + CVFormat::clockDuration(high) + " / token";
}

// Facts are appended in display order, so moving a block moves its row. Without an entry the
// result is returned untouched, with no facts and no toggle titles set.
ModelPageAbout ModelDetailPageSections::about(const ModelPageInputs& inputs, bool sourceDetailsExpanded) {
    ModelPageAbout about;
    if (!inputs.entry) return about;
    const auto& descriptor = inputs.entry->descriptor;
    auto& facts = about.facts;

    const auto chat = ModelReadinessPresentationValue::compatibility(descriptor.displayName, inputs.fitness.verdict,
                                                                     inputs.fitness.reason, inputs.availability);
    facts.push_back(readinessFact("Chat", ModelReadinessPresentationValue::pageTone(chat.tone), chat.line));

    const DownloadState state = H::currentState(inputs);
    // Applies only without copies on disk; once a copy exists, the readiness of the copies is
    // shown even while a transfer runs.
    if (inputs.copies.empty() && isOneOfModelPageSections<S::Active, S::Verifying, S::ResolvingIndex>(state)) {
        facts.push_back(readinessFact("Files", CVPageStatusTone::moving, "checked as each file lands"));
    } else {
        const auto files = ModelReadinessPresentationValue::readiness(inputs.copies, inputs.mountedCopies);
        facts.push_back(readinessFact("Files", ModelReadinessPresentationValue::pageTone(files.tone), files.line));
    }

    const auto primary = H::primaryCopy(inputs);
    // One size is shown, in order of preference: the primary copy's measurement, the bytes the
    // current transfer measured, then the declared total. Label and provenance change with the
    // choice, so a declared size is not presented as a measured one.
    if (primary) {
        facts.push_back(textFact(
            "Size on disk",
            bytesOr(primary->bytesOnDisk, "not measured") + " in " + CVFormat::count(primary->fileCount) + " files",
            ValueProvenance::measured));
    } else if (inputs.current && inputs.current->measuredBytes) {
        facts.push_back(textFact("Size on disk", bytesOr(*inputs.current->measuredBytes, "not measured"),
                                 ValueProvenance::measured));
    } else {
        facts.push_back(
            textFact("Published size",
                     bytesOr(descriptor.totalBytes(), "not published") + fileCountSuffix(descriptor.totalFileCount()),
                     ValueProvenance::declared));
    }

    if (auto precision = precisionText(descriptor.layout))
        facts.push_back(textFact("Precision", *precision, ValueProvenance::declared));
    facts.push_back(textFact("License", descriptor.licenseName, ValueProvenance::declared));

    // A locally built model names its tool and gets no repository rows. A source that is neither
    // locally built nor tied to a repository adds no row here.
    if (const auto* built = std::get_if<ModelSource::LocallyBuilt>(&descriptor.source.value)) {
        facts.push_back(textFact("Created with", built->tool, ValueProvenance::declared));
    } else if (const auto repo = descriptor.source.repoRef()) {
        ModelPageFact source = textFact("Source", repo->repoID, ValueProvenance::declared);
        // When the identifier is not in owner/name form there is no address, and the row stays
        // plain text with the same content.
        source.url = hubTreeURL(*repo);
        if (source.url) {
            source.kind = ModelPageFact::Kind::link;
            source.accessibilityLabel = "open " + repo->repoID + " on Hugging Face";
        }
        facts.push_back(source);
        ModelPageFact revision = textFact("Revision", repo->revision, ValueProvenance::declared);
        revision.kind = ModelPageFact::Kind::revision;
        // A revision that is not a full commit hash, such as a branch name, can point to different
        // files later, so it is marked as moving.
        revision.movingRevision = !isFortyHexCommit(repo->revision);
        facts.push_back(revision);
    }

    if (primary) {
        ModelPageFact location = textFact("Location", primary->rootPath, ValueProvenance::measured);
        location.kind = ModelPageFact::Kind::location;
        facts.push_back(location);
        if (primary->verifiedAt)
            facts.push_back(
                textFact("Last verified", CVFormat::dateTime(*primary->verifiedAt), ValueProvenance::measured));
    }

    if (!inputs.runRecords.empty()) {
        // Relies on the records being ordered newest first, as ModelPageInputs states; with
        // another order this row would show an older run.
        const auto& newest = inputs.runRecords.front();
        facts.push_back(textFact("Last run",
                                 perTokenSecondsText(newest.secondsPerToken) + " s per token, peak " +
                                     CVFormat::bytes(newest.peakFootprintBytes),
                                 ValueProvenance::measured));
    }

    // Both are required because the projection belongs to the volume holding the preferred copy.
    // The same flag guards the notes at the end, where the assessment is dereferenced again.
    const bool hasProjection = inputs.preferredCopy && inputs.assessment;
    if (hasProjection) {
        const auto& assessment = *inputs.assessment;
        const std::string volume =
            assessment.volumeName && !assessment.volumeName->empty() ? *assessment.volumeName : "this volume";
        facts.push_back(textFact(
            "Speed here",
            projectedTokenTimeText(assessment.secondsPerTokenLow, assessment.secondsPerTokenHigh) + " on " + volume,
            ValueProvenance::projected));
    }

    // These rows come last, so expanding the details adds lines at the end and leaves the order of
    // the earlier facts unchanged.
    if (sourceDetailsExpanded) {
        facts.push_back(textFact(
            "Payload", bytesOr(descriptor.payloadBytes, "not published") + fileCountSuffix(descriptor.payloadFileCount),
            ValueProvenance::declared));
        facts.push_back(
            textFact("Metadata",
                     bytesOr(descriptor.metadataBytes, "not published") + fileCountSuffix(descriptor.metadataFileCount),
                     ValueProvenance::declared));
        facts.push_back(
            textFact("Largest file", bytesOr(descriptor.largestFileBytes, "not published"), ValueProvenance::declared));
        if (inputs.entry->index.layers)
            facts.push_back(textFact("Layers", std::to_string(*inputs.entry->index.layers), ValueProvenance::declared));
    }
    about.toggleTitle = sourceDetailsExpanded ? "Fewer details" : "More details";
    about.toggleAccessibilityLabel = sourceDetailsExpanded ? "hide source details" : "show source details";

    if (hasProjection) {
        // A week is 604800 seconds and the comparison is strict: an age of exactly seven days adds
        // no note, one second more does. An assessment time later than `now` gives a negative age
        // and no note.
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(inputs.now - inputs.assessment->assessedAt);
        if (age.count() > 604800)
            about.notes.push_back({std::nullopt,
                                   "That measurement is more than a week old \u2014 re-assess the volume.",
                                   CVPageStatusTone::attention});
        if (inputs.assessment->linkText)
            about.notes.push_back({std::nullopt, *inputs.assessment->linkText, CVPageStatusTone::attention});
    }
    return about;
}

// The section is listed only when at least one copy exists, so in practice the plural title stands
// for two or more.
std::string ModelDetailPageSections::copiesTitle(const ModelPageInputs& inputs) {
    return inputs.copies.size() == 1 ? "This copy" : "Copies on this device";
}

// Verification, removal, blockers and outcomes are all matched to the copy by its root path, so
// that path must identify a copy uniquely; two copies sharing one would show the same activity and
// notes.
ModelPageCopyRow ModelDetailPageSections::copyRow(const ModelPageInputs& inputs, const DiscoveredArtifact& copy) {
    ModelPageCopyRow row;
    row.copy = copy;
    const bool mounted = H::isLocationMounted(inputs, copy);
    row.status.text = ModelReadinessTexts::copyLine(copy, H::locationName(inputs, copy), mounted);
    const bool verified = copy.verification == ArtifactVerification::fullyVerified;
    // The ready tone needs all three: a mounted location, a complete copy and full verification.
    // Lacking any one of them gives attention.
    if (!mounted)
        row.status.tone = CVPageStatusTone::attention;
    else if (isCompleteCopy(copy))
        row.status.tone = verified ? CVPageStatusTone::ready : CVPageStatusTone::attention;
    else
        row.status.tone = CVPageStatusTone::attention;
    // With a single copy the about facts already carry its path and verification date, so the row
    // repeats them only when there are several copies to tell apart.
    if (inputs.copies.size() > 1) {
        row.pathLine = copy.rootPath;
        if (copy.verifiedAt) row.verifiedLine = "Last verified " + CVFormat::dateTime(*copy.verifiedAt);
    }
    row.sizeText = bytesOr(copy.bytesOnDisk, "not measured");
    row.beingVerified = inputs.verificationInFlight == copy.rootPath;
    // The inputs hold one progress value, not one per copy, so it is applied only to the row being
    // verified. Checking 25 of 100 bytes gives 0.25, and nothing to check counts as finished with
    // 1.0.
    if (row.beingVerified && inputs.verificationProgress) {
        const auto& progress = *inputs.verificationProgress;
        row.progressFraction = progress.bytesToCheck == 0
                                   ? 1.0
                                   : std::min(1.0, static_cast<double>(progress.bytesChecked) /
                                                       static_cast<double>(progress.bytesToCheck));
        row.progressPath = progress.currentPath;
    }
    // A verification in flight disables this button on every row, including those of other copies.
    row.verifyEnabled = !inputs.verificationInFlight.has_value();
    row.verifyHelp = "Check every published digest. This reads about " +
                     bytesOr(copy.expectedBytes.value_or(copy.bytesOnDisk), "not measured") + " and writes nothing.";
    row.removing = inputs.removalInFlight && inputs.removalInFlight->rootPath == copy.rootPath;
    // A blocker stops removal of this copy alone, and its text replaces the usual help. The
    // iterator is dereferenced only when removeEnabled is false, which means an entry was found.
    const auto blocker = inputs.removalBlocker.find(copy.rootPath);
    row.removeEnabled = blocker == inputs.removalBlocker.end();
    row.removeHelp = row.removeEnabled ? "Permanently remove this exact local model directory." : blocker->second;
    // A finished verification and a finished removal attempt report separately, so one row can
    // carry both texts.
    if (const auto outcome = inputs.verificationOutcome.find(copy.rootPath);
        outcome != inputs.verificationOutcome.end())
        row.verificationOutcome = outcome->second;
    if (const auto note = inputs.removalOutcome.find(copy.rootPath); note != inputs.removalOutcome.end())
        row.removalNote = note->second;
    // The last copy gets no separator. It is recognised by root path because the function sees one
    // copy and not its index.
    row.showsHairline = !inputs.copies.empty() && inputs.copies.back().rootPath != copy.rootPath;
    return row;
}

// The order must match the cells built in runRow, six titles for six cells; a change in one place
// needs the same change in the other.
std::vector<std::string> ModelDetailPageSections::runColumnTitles() {
    return {"Date", "Budget", "s/token", "Peak", "Thermal", "Logits"};
}

std::string ModelDetailPageSections::perTokenSecondsText(double seconds) {
    if (!std::isfinite(seconds)) return std::string(CVFormat::missing);
    // A token that takes less than a second keeps two decimals, so a fast run never reads as 0.0.
    if (seconds > 0 && seconds < 0.01) return "<0.01";
    return fixedText(seconds, seconds > 0 && seconds < 1 ? 2 : 1);
}

// Truncates toward zero, so 12.9 is spoken as 12. The range test must precede the cast, because
// converting a double outside the signed 64-bit range is undefined. The lower literal rounds to
// -2^63 as a double, so that value is refused too.
std::string ModelDetailPageSections::spokenWholeSeconds(double seconds) {
    // 2^63 is the first double beyond signed 64 bits.
    if (!std::isfinite(seconds) || seconds >= 9223372036854775808.0 || seconds <= -9223372036854775809.0)
        return "not reported";
    return std::to_string(static_cast<std::int64_t>(std::trunc(seconds)));
}

ModelPageRunRow ModelDetailPageSections::runRow(const RunRecord& record) {
    ModelPageRunRow row;
    const std::string date = CVFormat::dateTime(record.at);
    const std::string budget = CVFormat::bytes(record.declaredBudgetBytes);
    const std::string peak = CVFormat::bytes(record.peakFootprintBytes);
    const std::string seconds = perTokenSecondsText(record.secondsPerToken);
    row.cells = {date, budget, seconds, peak, thermalName(record.thermalState), record.logitsDigest};
    row.budgetRespected = record.budgetRespected;
    // Whole seconds would turn a fast run into 0, so values between 0 and 1 are spoken as the
    // table prints them: 0.25 stays "0.25", while 12.9 becomes "12".
    const std::string spoken = record.secondsPerToken > 0 && record.secondsPerToken < 1
                                   ? perTokenSecondsText(record.secondsPerToken)
                                   : spokenWholeSeconds(record.secondsPerToken);
    // The exact text "not reported" is how spokenWholeSeconds signals an unusable number, so its
    // wording must stay the same in both functions.
    row.accessibilityLabel =
        "run at " + date + ", budget " + budget + ", " +
        (spoken == "not reported" ? std::string("seconds per token not reported") : spoken + " seconds per token") +
        ", peak " + peak + ", thermal " + thermalName(record.thermalState);
    return row;
}

// A transfer without a job identifier is never listed. Without a current job, every identified
// transfer counts as earlier; otherwise only those with a different identifier do.
bool ModelDetailPageSections::isEarlierTransfer(const ModelPageInputs& inputs, const ModelPageTransferFacts& transfer) {
    if (!transfer.jobID) return false;
    if (!inputs.current || !inputs.current->jobID) return true;
    return *transfer.jobID != *inputs.current->jobID;
}

// Works on code points and not on bytes, so a first letter of several bytes is converted whole.
// The rest is copied from U16_LENGTH on, which is 1 or 2 units. The mapping is one code point to
// one, so a letter whose capital needs two, such as "ß", stays as it is.
std::string ModelDetailPageSections::capitalisedFirst(const std::string& text) {
    if (text.empty()) return text;
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    const UChar32 first = unicode.char32At(0);
    icu::UnicodeString result;
    result.append(u_toupper(first));
    result.append(unicode, U16_LENGTH(first), unicode.length() - U16_LENGTH(first));
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::vector<ModelPageEarlierTransferRow> ModelDetailPageSections::earlierTransfers(const ModelPageInputs& inputs) {
    // The pointers refer into inputs.transfers, so no facts are copied. Filtering finishes before
    // rows are built because the last kept transfer decides where the separators end.
    std::vector<const ModelPageTransferFacts*> kept;
    for (const auto& transfer : inputs.transfers)
        if (isEarlierTransfer(inputs, transfer)) kept.push_back(&transfer);
    std::vector<ModelPageEarlierTransferRow> rows;
    for (const auto* transfer : kept) {
        ModelPageEarlierTransferRow row;
        row.jobID = transfer->jobID;
        row.headline = capitalisedFirst(transfer->state.statusLine());
        row.path = transfer->destinationPath;
        row.updatedText = CVFormat::dateTime(transfer->updatedAt);
        row.forgettable = transfer->jobID && transfer->canForget;
        // Calling kept.back() is valid here, since the loop body runs only when the list has an
        // element. The last kept transfer gets no separator.
        row.showsHairline = transfer->jobID != kept.back()->jobID;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace corvane
