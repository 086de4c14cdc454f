/*
 * Turns readings of the process status into the two memory snapshots and carries the footprint to
 * and from JSON. A missing size makes the whole snapshot absent, while missing available memory
 * leaves just that member empty.
 */
#include "storage/core/MemorySnapshots.hpp"

#include "storage/core/JSONOutput.hpp"

namespace corvane {

std::optional<MemoryUsage> MemoryUsage::from(const ProcessStatus& status) {
    if (!status.residentBytes || !status.peakResidentBytes) return std::nullopt;
    return MemoryUsage{*status.residentBytes, *status.peakResidentBytes};
}

std::optional<MemoryUsage> MemoryUsage::current() {
    const auto status = readProcessStatus();
    return status ? from(*status) : std::nullopt;
}

std::optional<ProcessFootprint> ProcessFootprint::current(const ProcessMemoryRoots& roots) {
    const auto status = readProcessStatus(roots);
    if (!status) return std::nullopt;
    const auto footprint = status->footprintBytes();
    if (!footprint) return std::nullopt;
    ProcessFootprint snapshot;
    snapshot.footprintBytes = *footprint;
    // Reached only with a known footprint, so a failed reading returns earlier and leaves the
    // observed peak alone.
    snapshot.peakFootprintBytes = observeFootprint(*footprint);
    snapshot.availableBytes = availableMemoryBytes(roots);
    return snapshot;
}

std::optional<ProcessFootprint> ProcessFootprint::current() { return current(ProcessMemoryRoots{}); }

void to_json(nlohmann::json& json, const ProcessFootprint& footprint) {
    // Assigning the list replaces whatever the value held, so the optional members have to be
    // added after it.
    json = {{"footprintBytes", footprint.footprintBytes}, {"peakFootprintBytes", footprint.peakFootprintBytes}};
    encodeIfPresent(json, "availableBytes", footprint.availableBytes);
    encodeIfPresent(json, "compressedBytes", footprint.compressedBytes);
}

void from_json(const nlohmann::json& json, ProcessFootprint& footprint) {
    // Both sizes are required: at() throws when the key is missing.
    json.at("footprintBytes").get_to(footprint.footprintBytes);
    json.at("peakFootprintBytes").get_to(footprint.peakFootprintBytes);
    // A missing key and an explicit null both clear the member, so nothing survives from an
    // earlier content of the target.
    footprint.availableBytes = decodeIfPresent<std::uint64_t>(json, "availableBytes");
    footprint.compressedBytes = decodeIfPresent<std::uint64_t>(json, "compressedBytes");
}

}  // namespace corvane
