// What is known of a model's memory needs: its byte census, working-set terms, minimum budgets
// and, for the families that have one, the DeepSeek dial inputs or the Qwen4 rung ladder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "runs/memory/ArtifactCensus.hpp"
#include "runs/memory/DeepSeekArtifactProfile.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane {

// The census a profile holds when it has none of its own: one empty layer and every figure 0.
// Built once.
const ArtifactCensus& placeholderArtifactCensus();

// A Qwen4 model's rung ladder with the conversation length its rungs are planned for.
struct Qwen4DialProfile {
    struct SnapPoint {
        Qwen4MemoryRung rung = Qwen4MemoryRung::floor;
        // The budget at which the rung's plan fits.
        std::uint64_t bytes = 0;
        bool operator==(const SnapPoint&) const = default;
    };

    Qwen4DialLadder ladder;
    std::int64_t positions = 1;
    std::vector<SnapPoint> snapPoints;

    // Positions below 1 become 1; one snap point per rung of the ladder, in its order.
    Qwen4DialProfile(Qwen4DialLadder ladder, std::int64_t positions);

    bool operator==(const Qwen4DialProfile&) const = default;
};

struct MemoryProfile {
    enum class Provenance { measured, declaredByIndex, unknown };

    ArtifactCensus census = placeholderArtifactCensus();
    std::uint64_t expertPoolBytes = 0;
    std::uint64_t workingSetReserveBytes = 0;
    std::optional<std::uint64_t> requiredMinimumBudgetBytes;
    std::optional<std::uint64_t> onRecordMinimumBudgetBytes;
    Provenance provenance = Provenance::unknown;
    std::optional<DeepSeekV4MemoryDialInputs::ArtifactProfile> deepSeekLadder;
    std::optional<Qwen4DialProfile> qwen4;

    // The profile of a Qwen4 model: the placeholder census, no pool or reserve, and its first snap
    // point's budget (0 without one) as the required minimum.
    static MemoryProfile ofQwen4(Qwen4DialProfile qwen4, Provenance provenance);

    // The largest entry of the census's resident layer table, 0 when it is empty.
    std::uint64_t widestResidentLayerBytes() const;
    // Widest resident layer, expert pool and working reserve, no per-pinned-layer transient.
    WorkingSetFloor workingSetFloor() const;
    // The floor's total, saturating.
    std::uint64_t floorTotalBytes() const;
    // The largest of the floor total, the required minimum (0 when absent) and the on-record minimum.
    std::uint64_t planMinimumBytes() const;
    // The largest stored layer after the first (one staged layer), 0 for at most one layer.
    std::uint64_t largestLaterLayerBytes() const;

    bool operator==(const MemoryProfile&) const = default;
};

// "measured", "declaredByIndex", "unknown"; any other text is no provenance.
std::string_view rawValue(MemoryProfile::Provenance provenance);
std::optional<MemoryProfile::Provenance> memoryProfileProvenanceFromRaw(std::string_view text);

}  // namespace corvane
