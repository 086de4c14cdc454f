/*
 * Adds up the least memory a run needs, with its sums and products checked for 64-bit overflow,
 * and converts that floor and a link's timing figures to and from JSON. checkedTotalBytes does the
 * addition; the saturating total and the representable test both read its result, so the three
 * agree. Decoding fills the fields one by one and so bypasses the constructor's handling of a zero
 * transient.
 */
#include "runs/memory/WorkingSetFloor.hpp"

#include <algorithm>
#include <cmath>

#include "platform/json/StrictReader.hpp"
#include "runs/common/FiniteJSON.hpp"
#include "runs/common/JSONCounts.hpp"
#include "runs/memory/ByteArithmetic.hpp"

namespace corvane {

WorkingSetFloor::WorkingSetFloor(std::uint64_t widest, std::uint64_t pool, std::uint64_t reserve,
                                 std::optional<std::uint64_t> transient)
    : widestResidentLayerBytes(widest), expertPoolBytes(pool), workingReserveBytes(reserve) {
    // Equality compares the optional itself, so a stored 0 would make two floors with the same
    // cost unequal.
    if (transient && *transient != 0) transientBytesPerPinnedLayer = transient;
}

std::optional<std::uint64_t> WorkingSetFloor::checkedTotalBytes() const {
    const auto partial = bytes::checkedAdd(widestResidentLayerBytes, expertPoolBytes);
    if (!partial) return std::nullopt;
    return bytes::checkedAdd(*partial, workingReserveBytes);
}

// A result equal to the maximum may be a real sum or an overflow; isRepresentable tells the two
// apart.
std::uint64_t WorkingSetFloor::totalBytes() const { return checkedTotalBytes().value_or(bytes::maxU64); }

bool WorkingSetFloor::isRepresentable() const { return checkedTotalBytes().has_value(); }

std::optional<WorkingSetFloor> WorkingSetFloor::withPinnedLayers(std::int64_t pinnedLayerCount) const {
    // The count must be known non-negative before the unsigned cast below, which would turn -1
    // into 2^64 - 1. With widest 100, transient 5 and 3 layers, extra is 15 and the new widest is
    // 115.
    if (pinnedLayerCount < 0) return std::nullopt;
    const auto extra =
        bytes::checkedMul(transientBytesPerPinnedLayer.value_or(0), static_cast<std::uint64_t>(pinnedLayerCount));
    if (!extra) return std::nullopt;
    const auto widest = bytes::checkedAdd(widestResidentLayerBytes, *extra);
    if (!widest) return std::nullopt;
    // Leaving the transient out keeps a second call from charging for pinned layers again.
    return WorkingSetFloor(*widest, expertPoolBytes, workingReserveBytes);
}

WorkingSetFloor WorkingSetFloor::k3Flagship(const std::vector<std::uint64_t>& layerResidentBytes) {
    // For an empty table max_element returns end(), which must not be dereferenced, so the widest
    // is 0.
    const std::uint64_t widest =
        layerResidentBytes.empty() ? 0 : *std::max_element(layerResidentBytes.begin(), layerResidentBytes.end());
    return WorkingSetFloor(widest, 46792704, 500000000);
}

void to_json(nlohmann::json& json, const WorkingSetFloor& floor) {
    json = {{"widestResidentLayerBytes", floor.widestResidentLayerBytes},
            {"expertPoolBytes", floor.expertPoolBytes},
            {"workingReserveBytes", floor.workingReserveBytes}};
    if (floor.transientBytesPerPinnedLayer) json["transientBytesPerPinnedLayer"] = *floor.transientBytesPerPinnedLayer;
}

WorkingSetFloor decodeWorkingSetFloor(const StrictReader& reader) {
    // Direct assignment keeps a decoded 0 present, which the four-argument constructor would drop.
    WorkingSetFloor floor;
    floor.widestResidentLayerBytes = jsoncount::uint64(reader, "widestResidentLayerBytes");
    floor.expertPoolBytes = jsoncount::uint64(reader, "expertPoolBytes");
    floor.workingReserveBytes = jsoncount::uint64(reader, "workingReserveBytes");
    floor.transientBytesPerPinnedLayer = jsoncount::optionalUInt64(reader, "transientBytesPerPinnedLayer");
    return floor;
}

void from_json(const nlohmann::json& json, WorkingSetFloor& floor) {
    floor = decodeWorkingSetFloor(StrictReader(json));
}

LinkCalibration LinkCalibration::usb4Rig() { return {"USB4 rig", 3.5211e-10, 2.0169e-10, 53.38, 85.6}; }

bool LinkCalibration::isUsable() const {
    // The comparison alone rejects NaN but would let positive infinity through, hence isfinite.
    const auto usable = [](double v) { return std::isfinite(v) && v >= 0.0; };
    return usable(inlineSecondsPerByte) && usable(stagedSecondsPerByte) && usable(computeSeconds) &&
           usable(baselineTokenSeconds);
}

void to_json(nlohmann::json& json, const LinkCalibration& calibration) {
    // Left to itself the JSON library writes NaN and infinity as null, so the four figures pass
    // through finiteNumber first.
    json = {{"label", calibration.label},
            {"inlineSecondsPerByte", finiteNumber("inlineSecondsPerByte", calibration.inlineSecondsPerByte)},
            {"stagedSecondsPerByte", finiteNumber("stagedSecondsPerByte", calibration.stagedSecondsPerByte)},
            {"computeSeconds", finiteNumber("computeSeconds", calibration.computeSeconds)},
            {"baselineTokenSeconds", finiteNumber("baselineTokenSeconds", calibration.baselineTokenSeconds)}};
}

void from_json(const nlohmann::json& json, LinkCalibration& calibration) {
    const StrictReader reader(json);
    calibration.label = reader.string("label");
    calibration.inlineSecondsPerByte = reader.number("inlineSecondsPerByte");
    calibration.stagedSecondsPerByte = reader.number("stagedSecondsPerByte");
    calibration.computeSeconds = reader.number("computeSeconds");
    calibration.baselineTokenSeconds = reader.number("baselineTokenSeconds");
}

}  // namespace corvane
