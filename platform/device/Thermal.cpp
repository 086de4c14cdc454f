/*
 * Turns a sysfs folder into zones with their trip points, then reduces these to one number. The
 * state constants rise with severity, so std::max picks the worst trip within a zone and the worst
 * zone overall, and the order in which the folder lists its zones does not matter.
 */
#include "platform/device/Thermal.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>

namespace corvane {

namespace {

constexpr std::int64_t fairMarginMilliCelsius = 10'000;

std::optional<std::string> firstLineOfThermalFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The line must be a whole number after trimming; an empty line or trailing text such as "45000 C"
// is absent.
std::optional<std::int64_t> integerAt(const std::filesystem::path& path) {
    const auto line = firstLineOfThermalFile(path);
    if (!line || line->empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), value);
    if (ec != std::errc() || end != line->data() + line->size()) return std::nullopt;
    return value;
}

// Only "critical" and "passive" trips can raise the state; a zone with other types alone stays
// nominal.
int zoneState(const ThermalZone& zone) {
    int state = thermalNominal;
    for (const ThermalTrip& trip : zone.trips) {
        if (trip.type == "critical" && zone.milliCelsius >= trip.milliCelsius) {
            state = std::max(state, thermalCritical);
        } else if (trip.type == "passive") {
            if (zone.milliCelsius >= trip.milliCelsius) {
                state = std::max(state, thermalSerious);
            } else if (zone.milliCelsius >= trip.milliCelsius - fairMarginMilliCelsius) {
                state = std::max(state, thermalFair);
            }
        }
    }
    return state;
}

}  // namespace

int thermalStateOfZones(const std::vector<ThermalZone>& zones) {
    int state = thermalNominal;
    for (const ThermalZone& zone : zones) state = std::max(state, zoneState(zone));
    return state;
}

std::vector<ThermalZone> readThermalZones(const std::string& root) {
    std::vector<ThermalZone> zones;
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    // A missing or unreadable root gives no zones, which thermalStateOfZones reports as nominal.
    if (error) return zones;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("thermal_zone", 0) != 0) continue;
        const auto temperature = integerAt(entry.path() / "temp");
        if (!temperature) continue;
        ThermalZone zone{*temperature, {}};
        for (int index = 0;; ++index) {
            const std::string stem = "trip_point_" + std::to_string(index);
            const auto type = firstLineOfThermalFile(entry.path() / (stem + "_type"));
            // Trip points are numbered from 0 without a stored count, so the first missing type
            // file ends the search.
            if (!type) break;
            // An unreadable temperature drops this trip only; the following indexes are still
            // tried.
            if (const auto at = integerAt(entry.path() / (stem + "_temp"))) zone.trips.push_back({*type, *at});
        }
        zones.push_back(std::move(zone));
    }
    return zones;
}

}  // namespace corvane
