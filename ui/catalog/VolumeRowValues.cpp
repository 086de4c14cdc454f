/*
 * Derives the card's wording from a volume's description, the bytes asked for and an optional
 * ready-made verdict. effectiveVerdict() is the common source of the capacity line and the spoken
 * value, which keeps the two in agreement. The header's free space follows its own order of
 * sources and looks only at a verdict that was handed in.
 */
#include "ui/catalog/VolumeRowValues.hpp"

#include "display-text/CVFormat.hpp"
#include "ui/catalog/ModelRowValues.hpp"

namespace corvane {

std::string VolumeRowValues::driveSymbol() const {
    // Comparing with true sends an unknown location to the external symbol as well.
    std::string symbol = volume.isInternal == true ? "internaldrive" : "externaldrive";
    if (isSelected) symbol += ".fill";
    return symbol;
}

std::string VolumeRowValues::title() const { return volume.name ? *volume.name : volume.mountPath; }

VolumeRowValues::Line VolumeRowValues::freeSpace() const {
    // A shortage the card states says how much is free: the header shows that same figure.
    if (capacityVerdict) {
        if (const auto* refused = std::get_if<SpaceVerdict::Refused>(&capacityVerdict->value)) {
            // Only a refusal for lack of space carries a figure; any other refusal falls through
            // to the volume's own numbers.
            if (const auto* shortage = std::get_if<DownloadError::InsufficientFreeSpace>(&refused->error.errorCase())) {
                if (shortage->availableBytes > 0)
                    return {CVFormat::signedBytes(shortage->availableBytes) + " free", Tone::secondary};
                return {"no free space", Tone::secondary};
            }
        }
    }
    const auto& space = volume.space;
    // An optimistic figure of 0 does not settle the matter: the dependable one is tried next. With
    // 0 optimistic and 5 GB dependable the header shows the 5 GB, and with no dependable figure it
    // says the space is unknown.
    if (space.optimisticBytes && *space.optimisticBytes > 0)
        return {CVFormat::signedBytes(*space.optimisticBytes) + " free", Tone::secondary};
    if (!space.dependableBytes) return {"free space unknown", Tone::caution};
    if (*space.dependableBytes < 1) return {"no free space", Tone::secondary};
    return {CVFormat::signedBytes(*space.dependableBytes) + " free", Tone::secondary};
}

// The order of the checks is the order on the card. An unknown internal or ejectable state adds no
// word.
std::vector<std::string> VolumeRowValues::facts() const {
    std::vector<std::string> facts;
    if (volume.isInternal == true) facts.emplace_back("Internal");
    if (volume.space.isRemovable) facts.emplace_back("Removable");
    if (volume.isEjectable == true) facts.emplace_back("Ejectable");
    if (volume.space.isReadOnly) facts.emplace_back("Read-only");
    return facts;
}

// A verdict handed in wins over everything, then the write refusal, and only then is one computed
// from the space. A volume that refuses writes is thus refused however much room it has.
SpaceVerdict VolumeRowValues::effectiveVerdict() const {
    if (capacityVerdict) return *capacityVerdict;
    if (volume.writeRefusal)
        return SpaceVerdict{
            SpaceVerdict::Refused{DownloadError(DownloadError::DestinationIsReadOnlyVolume{volume.mountPath})}};
    return SpaceVerdict::make(requiredBytes, headroomBytes, volume.space, volume.mountPath);
}

std::string VolumeRowValues::refusalText(const DownloadError& error) const {
    if (const auto* shortage = std::get_if<DownloadError::InsufficientFreeSpace>(&error.errorCase()))
        return modelRowFreeSpaceText(shortage->needBytes, shortage->headroomBytes, shortage->availableBytes);
    // effectiveVerdict() wraps a write refusal in this error with only the mount path, so the
    // actual wording is fetched back from the volume. The fixed sentence serves a verdict handed
    // in for a volume without such a text.
    if (std::holds_alternative<DownloadError::DestinationIsReadOnlyVolume>(error.errorCase()))
        return volume.writeRefusal ? *volume.writeRefusal : std::string("this volume is read-only");
    return DownloadError::describe(error.errorCase());
}

VolumeRowValues::Line VolumeRowValues::capacityLine() const {
    // The verdict is kept in a local because the pointers from get_if point into it.
    const auto verdict = effectiveVerdict();
    if (const auto* fits = std::get_if<SpaceVerdict::Fits>(&verdict.value))
        return {"fits, " + CVFormat::signedBytes(fits->spareBytes) + " to spare", Tone::ok};
    if (const auto* refused = std::get_if<SpaceVerdict::Refused>(&verdict.value))
        return {refusalText(refused->error), Tone::refuse};
    // Fits and Refused are ruled out by now; std::get would throw if the verdict ever gained a
    // further alternative.
    return {std::get<SpaceVerdict::Unknown>(verdict.value).reason, Tone::caution};
}

std::optional<VolumeRowValues::Line> VolumeRowValues::footerLine() const {
    // Headroom alone is enough to count as a request. With both at 0, a write refusal appears in
    // the caution tone rather than as a refused download.
    if (requiredBytes != 0 || headroomBytes != 0) return capacityLine();
    if (volume.writeRefusal) return Line{*volume.writeRefusal, Tone::caution};
    return std::nullopt;
}

// Unlike the footer, this states a verdict even when no bytes are asked for, so a card without a
// capacity line still has a spoken one.
std::string VolumeRowValues::accessibilityValue() const {
    const auto verdict = effectiveVerdict();
    if (const auto* fits = std::get_if<SpaceVerdict::Fits>(&verdict.value))
        return "fits, " + CVFormat::signedBytes(fits->spareBytes) + " spare";
    if (const auto* refused = std::get_if<SpaceVerdict::Refused>(&verdict.value))
        return "refused: " + refusalText(refused->error);
    return "unknown: " + std::get<SpaceVerdict::Unknown>(verdict.value).reason;
}

}  // namespace corvane
