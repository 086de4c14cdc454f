// The texts of one volume's card in the destination picker: the drive symbol, the free space of
// the header, the facts, the verdict the card shows, its capacity line and its spoken value. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage-locations/space/FreeSpace.hpp"
#include "storage-locations/space/VolumeDescriptor.hpp"

namespace corvane {

struct VolumeRowValues {
    VolumeDescriptor volume;
    std::uint64_t requiredBytes = 0;
    std::uint64_t headroomBytes = 0;
    std::optional<SpaceVerdict> capacityVerdict;
    bool isSelected = false;

    // How a text of the card is coloured.
    enum class Tone { primary, secondary, tertiary, accent, ok, caution, refuse };
    struct Line {
        std::string text;
        Tone tone = Tone::secondary;
        bool operator==(const Line&) const = default;
    };

    std::string driveSymbol() const;
    // The name, or the mount path without one.
    std::string title() const;
    // "… free" (measured), "no free space" (measured) or "free space unknown" (caution).
    Line freeSpace() const;
    // "Internal", "Removable", "Ejectable", "Read-only", each when it holds.
    std::vector<std::string> facts() const;
    Tone factsTone() const { return volume.space.isReadOnly ? Tone::caution : Tone::secondary; }
    SpaceVerdict effectiveVerdict() const;
    // The sentence of a refused verdict.
    std::string refusalText(const DownloadError& error) const;
    Line capacityLine() const;
    // The fourth line: the capacity line when bytes are asked for, else the write refusal, else none.
    std::optional<Line> footerLine() const;
    std::string accessibilityValue() const;
};

}  // namespace corvane
