// The least memory any run of an artifact needs with nothing pinned: the widest layer streaming
// through memory, the routed-expert pool and a working reserve, plus an optional working cost
// per pinned layer. Its total is the smallest budget the memory dials accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct WorkingSetFloor {
    std::uint64_t widestResidentLayerBytes = 0;
    std::uint64_t expertPoolBytes = 0;
    std::uint64_t workingReserveBytes = 0;
    // Absent means none; readers treat it as 0.
    std::optional<std::uint64_t> transientBytesPerPinnedLayer;

    WorkingSetFloor() = default;
    // A transient of 0 is stored as absent.
    WorkingSetFloor(std::uint64_t widestResidentLayerBytes, std::uint64_t expertPoolBytes,
                    std::uint64_t workingReserveBytes, std::optional<std::uint64_t> transientBytesPerPinnedLayer = {});

    // widest + pool + reserve, saturating at the unsigned maximum (the transient is not part of it).
    std::uint64_t totalBytes() const;
    // Whether that sum fits in 64 bits without saturating.
    bool isRepresentable() const;
    // The same total, absent when it does not fit.
    std::optional<std::uint64_t> checkedTotalBytes() const;
    // The floor its `pinnedLayerCount` pinned layers imply: widest + transient x n, no transient.
    // Absent for a negative count or an overflow.
    std::optional<WorkingSetFloor> withPinnedLayers(std::int64_t pinnedLayerCount) const;

    // The K3 flagship floor over a census's resident layer table.
    static WorkingSetFloor k3Flagship(const std::vector<std::uint64_t>& layerResidentBytes);

    bool operator==(const WorkingSetFloor&) const = default;
};

WorkingSetFloor decodeWorkingSetFloor(const StrictReader& reader);
void to_json(nlohmann::json& json, const WorkingSetFloor& floor);
// Keeps a transient of 0 when the document holds it.
void from_json(const nlohmann::json& json, WorkingSetFloor& floor);

// A timing model of a storage link that turns per-token byte counts into a token time.
struct LinkCalibration {
    std::string label;
    double inlineSecondsPerByte = 0;
    double stagedSecondsPerByte = 0;
    double computeSeconds = 0;
    double baselineTokenSeconds = 0;

    static LinkCalibration usb4Rig();
    // All four figures finite and not negative: the planner uses only such a calibration.
    bool isUsable() const;

    bool operator==(const LinkCalibration&) const = default;
};

// Throws JSONEncodingError for a non-finite figure.
void to_json(nlohmann::json& json, const LinkCalibration& calibration);
void from_json(const nlohmann::json& json, LinkCalibration& calibration);

}  // namespace corvane
