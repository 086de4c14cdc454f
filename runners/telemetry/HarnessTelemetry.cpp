/*
 * Lists a machine's thermal zones, rereads their temperatures on demand, and converts telemetry
 * samples to and from JSON. Sampling itself is left to a HarnessTelemetrySampler built for a
 * single reading, which uses the shared zones when its sources name no thermal source. Zone
 * numbers pass through integerIn, so an unreadable or malformed one drops a zone or trip point
 * instead of failing the sample. Reading JSON is strict by contrast, and replaces the target only
 * once every member has been read.
 */
#include "runners/telemetry/HarnessTelemetry.hpp"

#include "platform/json/StrictValue.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>

#include "runners/telemetry/HarnessTelemetrySampler.hpp"

namespace corvane {

namespace {

// Takes the first line only and requires all of it to be a number once trailing spaces and
// carriage returns are gone: "45000 " gives 45000, while "45000mC", a leading space or a plus sign
// gives nothing.
std::optional<std::int64_t> integerIn(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || end != line.data() + line.size() || line.empty()) return std::nullopt;
    return value;
}

}  // namespace

CachedThermalZones::CachedThermalZones(const std::string& root) {
    // The trip points come from the zone reader; the temperature files are kept to re-read.
    std::error_code error;
    // With the error code, a directory that cannot be opened leaves the zone list empty instead of
    // throwing.
    std::filesystem::directory_iterator entries(root, error);
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("thermal_zone", 0) != 0) continue;
        const std::string temperatureFile = (entry.path() / "temp").string();
        // A zone whose temperature is unreadable now stays out of this object's list, even if it
        // becomes readable later.
        if (!integerIn(temperatureFile)) continue;
        Zone zone{temperatureFile, {}};
        // Trip points are numbered from 0 and the first missing type file ends the scan. An
        // unreadable trip temperature skips only that trip: with types 0, 1 and 2 but no
        // temperature for 1, trips 0 and 2 are kept.
        for (int index = 0;; ++index) {
            const std::string stem = (entry.path() / ("trip_point_" + std::to_string(index))).string();
            std::ifstream typeIn(stem + "_type");
            std::string type;
            if (!typeIn || !std::getline(typeIn, type)) break;
            while (!type.empty() && (type.back() == ' ' || type.back() == '\r')) type.pop_back();
            if (const auto at = integerIn(stem + "_temp")) zone.trips.push_back({type, *at});
        }
        zones_.push_back(std::move(zone));
    }
}

int CachedThermalZones::currentState() const {
    std::vector<ThermalZone> readings;
    readings.reserve(zones_.size());
    for (const Zone& zone : zones_) {
        // A zone that fails here is left out of this reading only and is tried again at the next.
        if (const auto temperature = integerIn(zone.temperatureFile)) readings.push_back({*temperature, zone.trips});
    }
    return thermalStateOfZones(readings);
}

const CachedThermalZones& CachedThermalZones::shared() {
    // The static is initialized once, even under concurrent first calls; zones that appear later
    // are not picked up.
    static const CachedThermalZones zones;
    return zones;
}

HarnessTelemetry sampleHarnessTelemetry(std::uint64_t declaredBudgetBytes, const HarnessTelemetrySources& sources) {
    // One sample: the files are opened, read once and closed again.
    return HarnessTelemetrySampler(sources).sample(declaredBudgetBytes);
}

double HarnessTelemetry::peakBudgetFraction() const {
    // Avoids dividing by zero. Otherwise the share is not capped: a peak of 5 GiB against 4 GiB
    // gives 1.25.
    if (declaredBudgetBytes == 0) return 0;
    return static_cast<double>(peakFootprintBytes) / static_cast<double>(declaredBudgetBytes);
}

void to_json(nlohmann::json& json, const HarnessTelemetry& telemetry) {
    json = nlohmann::json{{"footprintBytes", telemetry.footprintBytes},
                          {"peakFootprintBytes", telemetry.peakFootprintBytes},
                          {"residentBytes", telemetry.residentBytes},
                          {"peakResidentBytes", telemetry.peakResidentBytes},
                          {"declaredBudgetBytes", telemetry.declaredBudgetBytes},
                          {"thermalState", telemetry.thermalState},
                          {"lowPowerModeEnabled", telemetry.lowPowerModeEnabled}};
    // The key is added only with a value, so an absent size is never written as null.
    if (telemetry.availableBytes) json["availableBytes"] = *telemetry.availableBytes;
}

void from_json(const nlohmann::json& json, HarnessTelemetry& telemetry) {
    // Sizes are whole non-negative numbers: -1 or 1.5 is refused, never wrapped or cut.
    const StrictReader reader(json);
    // Members are read into a local, so a refusal part way leaves the caller's telemetry as it
    // was.
    HarnessTelemetry read;
    readStrictMember(reader, "footprintBytes", read.footprintBytes);
    readStrictMember(reader, "peakFootprintBytes", read.peakFootprintBytes);
    readStrictOptionalMember(reader, "availableBytes", read.availableBytes);
    readStrictMember(reader, "residentBytes", read.residentBytes);
    readStrictMember(reader, "peakResidentBytes", read.peakResidentBytes);
    readStrictMember(reader, "declaredBudgetBytes", read.declaredBudgetBytes);
    readStrictMember(reader, "thermalState", read.thermalState);
    readStrictMember(reader, "lowPowerModeEnabled", read.lowPowerModeEnabled);
    telemetry = std::move(read);
}

HarnessTelemetry HarnessTelemetry::sample(std::uint64_t declaredBudgetBytes) {
    return sampleHarnessTelemetry(declaredBudgetBytes, HarnessTelemetrySources{});
}

}  // namespace corvane
