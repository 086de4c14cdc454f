/*
 * Turns one snapshot of inputs into the facts the picker shows: the summary, a row for each volume
 * and the verdict on the chosen folder. The chosen folder is looked at first, because its free
 * space is also used for the headroom in the summary. Sizes start at basisBytes() and shrink in
 * remainingBytes() by what is already on disk; storage then judges whether the rest fits. The
 * calls to storage run inside askPatiently(), so a volume that gives no answer gets an Unknown
 * verdict while the other rows are still worked out.
 */
#include "ui/downloads/DestinationPickerFacts.hpp"

#include "display-text/CVFormat.hpp"
#include "hub/kept-files/KeptFiles.hpp"
#include "ui/catalog/ModelRowValues.hpp"

namespace corvane {

namespace {

std::optional<HuggingFaceRepoRef> hubRepository(const std::optional<CatalogEntry>& entry) {
    if (!entry) return std::nullopt;
    return entry->descriptor.source.repoRef();
}

// What the whole download weighs: the plan's own total once there is a plan (the tree is what
// will be fetched, whatever the catalog declared), else the catalog's declared size.
std::uint64_t basisBytes(const DestinationPickerInputs& inputs) {
    if (!inputs.entry) return 0;
    if (inputs.plan) return inputs.plan->totalBytes();
    return DestinationPickerText::declaredBytes(inputs.entry);
}

// Kept files can be counted only with a plan, which says what to look for, and a directory to look
// in. Lacking either, or when the directory is not Present, the whole size remains.
std::uint64_t remainingBytes(const DestinationPickerInputs& inputs, const std::optional<std::string>& directory) {
    const std::uint64_t basis = basisBytes(inputs);
    if (!directory || !inputs.plan) return basis;
    const KeptFiles kept(*inputs.plan, *directory);
    if (!std::holds_alternative<KeptFiles::Destination::Present>(kept.destination.value)) return basis;
    const std::uint64_t keptBytes = kept.keptBytes();
    // The sizes are unsigned, so kept bytes beyond the basis must give 0 and not wrap round. With
    // a basis of 10 GB, 4 GB kept leaves 6 GB and 12 GB kept leaves 0.
    return keptBytes >= basis ? 0 : basis - keptBytes;
}

// Works out what the model would still need if its folder went straight into the volume's top
// folder. A partial copy there lowers the figure; one kept deeper in the volume does not.
std::uint64_t requiredBytes(const DestinationPickerInputs& inputs, const VolumeDescriptor& volume,
                            const IndexVerdictRule& indexVerdict) {
    if (!inputs.entry) return 0;
    if (const auto repository = hubRepository(inputs.entry)) {
        if (const auto layout = DownloadDestinationLayout::make(volume.mountPath, *repository, inputs.model,
                                                                std::nullopt, indexVerdict))
            return remainingBytes(inputs, layout->directory);
    }
    return basisBytes(inputs);
}

// Uses the plan once there is one, and the repository and model before that. Without a destination
// or a hub repository there is no layout.
std::optional<DownloadDestinationLayout> destinationLayout(const DestinationPickerInputs& inputs,
                                                           const IndexVerdictRule& indexVerdict) {
    if (!inputs.destination) return std::nullopt;
    const auto repository = hubRepository(inputs.entry);
    if (!repository) return std::nullopt;
    if (inputs.plan) return DownloadDestinationLayout::make(*inputs.destination, *inputs.plan, indexVerdict);
    return DownloadDestinationLayout::make(*inputs.destination, *repository, inputs.model, std::nullopt, indexVerdict);
}

SpaceVerdict volumeVerdict(const VolumeDescriptor& volume, std::uint64_t required, std::uint64_t headroom,
                           const StorageManaging& storage) {
    // A known write refusal settles the matter before storage is asked, so ample free space cannot
    // make such a volume look as if it fits.
    if (volume.writeRefusal)
        return {SpaceVerdict::Refused{
            DownloadError(DownloadError::DestinationNotWritable{volume.mountPath, *volume.writeRefusal})}};
    return storage.spaceVerdict(required, volume.mountPath, headroom);
}

std::vector<DownloadMetric> summaryFacts(const DestinationPickerInputs& inputs, std::uint64_t keptFree) {
    const auto& entry = inputs.entry;
    // The declared size is shown even when a plan gives its own total, so the row stays marked as
    // declared. A size of 0 reads as not published.
    const std::uint64_t declared = DestinationPickerText::declaredBytes(entry);
    return {
        {"artifact", entry ? entry->descriptor.displayName : inputs.model.rawValue, DownloadFactProvenance::measured,
         std::nullopt},
        {"size", entry && declared > 0 ? CVFormat::bytes(declared) : "not published", DownloadFactProvenance::declared,
         "declared by index, not yet checked"},
        {"files", CVFormat::countFormatter(entry ? entry->descriptor.totalFileCount() : std::int64_t{0}),
         DownloadFactProvenance::measured, std::nullopt},
        {"kept free", CVFormat::bytes(keptFree, 1), DownloadFactProvenance::measured, std::nullopt},
    };
}

// Gives one of two rows. With 10 GB in all and 6 GB remaining, it is what is still to download,
// with a note that 4 GB of the 10 GB is already there. With nothing kept, it is the plain download
// size.
DownloadMetric sizeFact(const DestinationPickerInputs& inputs, const std::optional<DownloadDestinationLayout>& layout) {
    const std::uint64_t remaining =
        remainingBytes(inputs, layout ? std::optional<std::string>(layout->directory) : std::nullopt);
    const std::uint64_t whole = basisBytes(inputs);
    // If both sizes are 0, the size is unknown and reads as not published. A complete copy leaves
    // 0 of a larger whole, so it goes on to the second row.
    if (!inputs.entry || remaining >= whole)
        return {"download size", remaining == 0 ? "not published" : CVFormat::bytes(remaining),
                DownloadFactProvenance::declared, std::nullopt};
    return {"still to download", CVFormat::bytes(remaining), DownloadFactProvenance::measured,
            CVFormat::bytes(whole - remaining) + " of " + CVFormat::bytes(whole) + " is already in the folder"};
}

// Fills either space or capacity, not both: a verdict that fits gives a metric, while a refusal or
// an unknown answer gives a card.
void capacityPlace(DestinationVerdictFacts& facts, const SpaceVerdict& verdict,
                   const std::optional<FreeSpace>& destinationSpace) {
    if (const auto* fits = std::get_if<SpaceVerdict::Fits>(&verdict.value)) {
        facts.space = DownloadMetric{"space after download", CVFormat::signedBytes(fits->spareBytes),
                                     DownloadFactProvenance::measured, std::nullopt, true};
    } else if (const auto* refused = std::get_if<SpaceVerdict::Refused>(&verdict.value)) {
        // A shortage is spelled out in figures, with advice on freeing space. Another refusal,
        // such as a folder that cannot be written, shows its own error text.
        if (const auto* short_ = std::get_if<DownloadError::InsufficientFreeSpace>(&refused->error.errorCase()))
            facts.capacity = DownloadCard{
                "Not enough free space here.",
                DestinationPickerText::freeSpaceText(short_->needBytes, short_->headroomBytes, short_->availableBytes) +
                    " " + DestinationPickerText::freeUpAdvice(destinationSpace),
                std::nullopt, DownloadCardTone::refuse};
        else
            facts.capacity =
                DownloadCard{"This folder cannot take the download.", "Choose another folder before starting.",
                             std::string(refused->error.what()), DownloadCardTone::refuse};
    } else {
        // std::get throws on another alternative, so this branch relies on Unknown being the only
        // one left after Fits and Refused.
        facts.capacity = DownloadCard{"Available space could not be confirmed.",
                                      "Corvane will not start without a safe capacity decision.",
                                      std::get<SpaceVerdict::Unknown>(verdict.value).reason, DownloadCardTone::caution};
    }
}

// Needs a destination in the inputs, and the layout, silence flag, free space and capacity verdict
// already set in the facts, so it must be called after those are filled.
DestinationVerdictFacts verdictFacts(const DestinationPickerInputs& inputs, const DestinationPickerFacts& facts) {
    const std::string& folder = *inputs.destination;
    DestinationVerdictFacts verdict;
    // The full path is added only when it says more than the name: /data/models shows models with
    // the path as detail, while / shows just itself.
    const std::string name = DestinationPickerText::displayName(folder);
    verdict.chosenFolder = {"chosen folder", name, DownloadFactProvenance::measured,
                            folder == name ? std::nullopt : std::optional<std::string>(folder)};
    if (const auto& layout = facts.layout) {
        const bool absent = std::holds_alternative<ArtifactFolderState::Absent>(layout->state.value);
        const bool occupied = std::holds_alternative<ArtifactFolderState::Occupied>(layout->state.value);
        // An occupied folder is there but will not be reused: the card below says why.
        verdict.modelFolder = DownloadMetric{"model folder", layout->subfolderName, DownloadFactProvenance::measured,
                                             absent     ? "created inside the folder you chose"
                                             : occupied ? "already there"
                                                        : "already there; this transfer reuses it"};
        verdict.savedTo = layout->savedToText();
        if (const auto reason = layout->state.reason(); occupied)
            verdict.occupied = DownloadCard{"That folder already holds something else.",
                                            "Nothing was written. Choose another folder, or move what is there out of "
                                            "the way.",
                                            reason, DownloadCardTone::refuse};
    } else if (!facts.destinationSilent) {
        // A layout can be missing for more than one reason, so the name is checked again before
        // the card blames it. A silent folder does not get here, as its layout is missing for want
        // of an answer.
        const auto repository = hubRepository(inputs.entry);
        if (!repository || !DownloadDestinationLayout::subfolderNameForRepository(repository->repoID))
            verdict.noFolderName =
                DownloadCard{"This model publishes no folder name.",
                             "Corvane will not write a repository into a folder it cannot name.",
                             "artifact folder: no canonical repository name", DownloadCardTone::refuse};
    }
    verdict.size = sizeFact(inputs, facts.layout);
    capacityPlace(verdict, facts.capacityVerdict, facts.destinationFreeSpace);
    return verdict;
}

}  // namespace

std::uint64_t DestinationPickerText::declaredBytes(const std::optional<CatalogEntry>& entry) {
    return entry ? entry->descriptor.totalBytes() : 0;
}

std::string DestinationPickerText::freeSpaceText(std::uint64_t need, std::uint64_t headroom, std::int64_t available) {
    return modelRowFreeSpaceText(need, headroom, available);
}

std::string DestinationPickerText::folderExplanation(const std::optional<CatalogEntry>& entry) {
    if (const auto repository = hubRepository(entry))
        if (const auto name = DownloadDestinationLayout::subfolderNameForRepository(repository->repoID))
            return "Choose where to keep this model. Corvane creates a folder named " + *name + " inside it.";
    return "Choose where to keep this model. Corvane creates a folder for it inside the one you choose.";
}

// Trailing slashes are dropped down to one character, so /data/models/ gives models. For / the
// part after the slash is empty and the folder comes back unchanged, as does an empty string.
std::string DestinationPickerText::displayName(const std::string& folder) {
    std::string_view path = folder;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last.empty() ? folder : std::string(last);
}

std::string DestinationPickerText::freeUpAdvice(const std::optional<FreeSpace>& space) {
    if (!space || space->isFixedInternal()) return "Free up space on this computer, or choose a drive.";
    return "Free up space on this drive, or choose another one.";
}

namespace {

// The part of the facts that reads the chosen folder and its volume.
struct DestinationPart {
    std::optional<DownloadDestinationLayout> layout;
    FreeSpace freeSpace;
    SpaceVerdict verdict{SpaceVerdict::Unknown{}};
};

// Runs as a single question, so the layout, free space and verdict arrive together or not at all.
// The destination must be set.
DestinationPart destinationPart(const DestinationPickerInputs& inputs, const StorageManaging& storage,
                                const IndexVerdictRule& indexVerdict) {
    DestinationPart part;
    part.layout = destinationLayout(inputs, indexVerdict);
    // Space is asked of the layout's parent, because the model folder itself may not exist yet.
    const std::string at = part.layout ? part.layout->parent : *inputs.destination;
    part.freeSpace = storage.freeSpace(at);
    // Without an override the headroom is the same for every volume; with one it is the override.
    const std::uint64_t headroom = inputs.options.freeSpaceHeadroomBytes(part.freeSpace);
    // Files already in the model folder are taken off first, so a resumed download can fit where a
    // whole one would not.
    const std::uint64_t required =
        remainingBytes(inputs, part.layout ? std::optional<std::string>(part.layout->directory) : std::nullopt);
    part.verdict = storage.spaceVerdict(required, at, headroom);
    return part;
}

// Without VolumeQuestions the question runs right here and has an answer. With it the result may
// be empty, which callers must treat as silence and not as a size of zero.
template <class T>
std::optional<T> askPatiently(const std::shared_ptr<VolumeQuestions>& questions, const std::string& mount,
                              std::function<T()> question) {
    if (!questions) return question();
    return questions->template ask<T>(mount, std::move(question));
}

}  // namespace

DestinationPickerFacts computeDestinationPickerFacts(std::shared_ptr<const DestinationPickerInputs> in,
                                                     std::shared_ptr<StorageManaging> storage,
                                                     IndexVerdictRule indexVerdict,
                                                     std::shared_ptr<VolumeQuestions> questions) {
    const DestinationPickerInputs& inputs = *in;
    DestinationPickerFacts facts;
    std::optional<DestinationPart> destination;
    if (inputs.destination) {
        // The lambda copies the shared pointers and the rule and refers to no locals, so the
        // question does not depend on this call still being there.
        destination = askPatiently<DestinationPart>(questions, *inputs.destination, [in, storage, indexVerdict] {
            return destinationPart(*in, *storage, indexVerdict);
        });
        if (destination) {
            facts.layout = destination->layout;
            facts.destinationFreeSpace = destination->freeSpace;
        } else {
            // Tells a folder that gave no answer from one that answered without a layout; only the
            // second can lead to the card about a missing folder name.
            facts.destinationSilent = true;
        }
    }

    // Takes the chosen folder's space, then the selected volume's, then an empty FreeSpace. A
    // silent folder also falls back to the selected volume.
    const FreeSpace headroomSpace = facts.destinationFreeSpace
                                        ? *facts.destinationFreeSpace
                                        : (inputs.selected ? inputs.selected->space : FreeSpace{});
    facts.keptFreeBytes = inputs.options.freeSpaceHeadroomBytes(headroomSpace);
    facts.summary = summaryFacts(inputs, facts.keptFreeBytes);
    if (inputs.entry && !inputs.hasRuntime)
        facts.compatibility = DownloadCard{"This version cannot use this model in chat.",
                                           "You can still download it for storage or another device.",
                                           "app compatibility: not supported", DownloadCardTone::caution};

    for (const auto& volume : inputs.volumes) {
        using Row = std::pair<std::uint64_t, SpaceVerdict>;
        const std::uint64_t headroom = inputs.options.freeSpaceHeadroomBytes(volume.space);
        const auto answer =
            askPatiently<Row>(questions, volume.mountPath, [in, storage, indexVerdict, volume, headroom] {
                const std::uint64_t required = requiredBytes(*in, volume, indexVerdict);
                return Row{required, volumeVerdict(volume, required, headroom, *storage)};
            });
        // A silent volume keeps its row. It shows the whole size, because the files kept there
        // could not be counted.
        DestinationVolumeFacts row{volume, answer ? answer->first : basisBytes(inputs), headroom};
        row.verdict = answer ? answer->second
                             : SpaceVerdict{SpaceVerdict::Unknown{VolumeQuestions::silenceReason(volume.mountPath)}};
        facts.volumes.push_back(std::move(row));
    }

    // Without a destination facts.verdict stays empty, and the picker leaves out its Ready to
    // start panel.
    if (!inputs.destination) {
        facts.capacityVerdict = {SpaceVerdict::Unknown{std::string(DestinationPickerText::noDestinationReason)}};
        return facts;
    }
    facts.capacityVerdict =
        destination ? destination->verdict
                    : SpaceVerdict{SpaceVerdict::Unknown{VolumeQuestions::silenceReason(*inputs.destination)}};
    facts.verdict = verdictFacts(inputs, facts);
    return facts;
}

}  // namespace corvane
