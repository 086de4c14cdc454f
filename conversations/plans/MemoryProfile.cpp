/*
 * Derives the smallest budget a model can be planned at from its layer census, expert pool,
 * reserve and recorded minimums. The working set floor starts from the widest resident layer, and
 * the plan minimum is the largest of that floor and the optional minimums. Qwen4 profiles take
 * their required minimum from the first snap point of their dial instead. The provenance names
 * convert both ways between enum and text.
 */
#include "conversations/plans/MemoryProfile.hpp"

#include <algorithm>
#include <utility>

namespace corvane {

const ArtifactCensus& placeholderArtifactCensus() {
    static const ArtifactCensus census({0}, {0}, 0, 0, 0, 0, 0, 0, 0);
    return census;
}

Qwen4DialProfile::Qwen4DialProfile(Qwen4DialLadder ladder_, std::int64_t positions_)
    : ladder(std::move(ladder_)), positions(std::max<std::int64_t>(1, positions_)) {
    // Uses the member, already raised to at least 1, and not the raw argument. The order of the
    // ladder's rungs is kept, and ofQwen4 relies on the first being the minimum.
    for (const auto& [rung, bytes] : ladder.rungBudgets(positions)) snapPoints.push_back({rung, bytes});
}

MemoryProfile MemoryProfile::ofQwen4(Qwen4DialProfile qwen4, Provenance provenance) {
    MemoryProfile profile;
    // Must be read before qwen4 is moved into the profile below.
    profile.requiredMinimumBudgetBytes = qwen4.snapPoints.empty() ? 0 : qwen4.snapPoints.front().bytes;
    profile.provenance = provenance;
    profile.qwen4 = std::move(qwen4);
    return profile;
}

std::uint64_t MemoryProfile::widestResidentLayerBytes() const {
    const auto& resident = census.layerResidentBytes();
    // An empty list has no maximum to dereference, so it counts as 0.
    return resident.empty() ? 0 : *std::max_element(resident.begin(), resident.end());
}

WorkingSetFloor MemoryProfile::workingSetFloor() const {
    return WorkingSetFloor(widestResidentLayerBytes(), expertPoolBytes, workingSetReserveBytes);
}

std::uint64_t MemoryProfile::floorTotalBytes() const { return workingSetFloor().totalBytes(); }

std::uint64_t MemoryProfile::planMinimumBytes() const {
    // An absent minimum counts as 0 and has no effect. A floor of 30, a required minimum of 50 and
    // an on-record minimum of 45 give 50.
    std::uint64_t minimum = std::max(floorTotalBytes(), requiredMinimumBudgetBytes.value_or(0));
    if (onRecordMinimumBudgetBytes) minimum = std::max(minimum, *onRecordMinimumBudgetBytes);
    return minimum;
}

std::uint64_t MemoryProfile::largestLaterLayerBytes() const {
    const auto& stored = census.layerStoredBytes();
    if (stored.size() <= 1) return 0;
    // Skips the first layer: sizes {9, 4, 6} give 6. The check above returns 0 for one layer or
    // none, where this range would be empty or invalid.
    return *std::max_element(stored.begin() + 1, stored.end());
}

std::string_view rawValue(MemoryProfile::Provenance provenance) {
    switch (provenance) {
        case MemoryProfile::Provenance::measured:
            return "measured";
        case MemoryProfile::Provenance::declaredByIndex:
            return "declaredByIndex";
        case MemoryProfile::Provenance::unknown:
            return "unknown";
    }
    return "unknown";
}

std::optional<MemoryProfile::Provenance> memoryProfileProvenanceFromRaw(std::string_view text) {
    // The text must match a rawValue exactly, case included. A new provenance has to join this
    // list, or its own name could not be read back.
    for (const auto provenance : {MemoryProfile::Provenance::measured, MemoryProfile::Provenance::declaredByIndex,
                                  MemoryProfile::Provenance::unknown}) {
        if (rawValue(provenance) == text) return provenance;
    }
    return std::nullopt;
}

}  // namespace corvane
