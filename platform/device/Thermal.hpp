// The machine's thermal state from the kernel's thermal zones: each zone's temperature against its
// trip points gives 0 nominal, 1 fair (within 10 degrees C of a passive trip), 2 serious (at or
// above a passive trip) or 3 critical (at or above a critical trip); the hottest zone decides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct ThermalTrip {
    std::string type;  // "passive", "critical", "hot", "active"...
    std::int64_t milliCelsius = 0;
    bool operator==(const ThermalTrip&) const = default;
};

struct ThermalZone {
    std::int64_t milliCelsius = 0;
    std::vector<ThermalTrip> trips;
    bool operator==(const ThermalZone&) const = default;
};

inline constexpr int thermalNominal = 0;
inline constexpr int thermalFair = 1;
inline constexpr int thermalSerious = 2;
inline constexpr int thermalCritical = 3;

// The state of a set of zones; nominal when there is none.
int thermalStateOfZones(const std::vector<ThermalZone>& zones);

// Reads every "thermal_zone*" below `root` (normally /sys/class/thermal); zones whose temperature
// cannot be read are left out, as are unreadable trip points.
std::vector<ThermalZone> readThermalZones(const std::string& root = "/sys/class/thermal");

// Where the thermal state comes from; tests substitute their own.
class ThermalSource {
public:
    virtual ~ThermalSource() = default;
    virtual int currentState() const = 0;
};

class SysfsThermalSource final : public ThermalSource {
public:
    explicit SysfsThermalSource(std::string root = "/sys/class/thermal") : root_(std::move(root)) {}
    int currentState() const override { return thermalStateOfZones(readThermalZones(root_)); }

private:
    std::string root_;
};

}  // namespace corvane
