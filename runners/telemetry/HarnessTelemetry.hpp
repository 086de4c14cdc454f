// One telemetry sample of the process for the benchmark harness and the runners: its footprint and
// the highest footprint it has observed, resident size and peak, the memory still available, the
// declared budget, the machine's thermal state and whether low-power mode is on. Cheap enough to take
// after every layer: one read of /proc/self/status, the memory cgroup's usage, and the thermal zones
// found once per process (none on many machines, then nothing is read for them).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/Thermal.hpp"
#include "platform/process/ProcessMemory.hpp"

namespace corvane {

struct HarnessTelemetry {
    std::uint64_t footprintBytes = 0;
    std::uint64_t peakFootprintBytes = 0;
    std::optional<std::uint64_t> availableBytes;
    std::uint64_t residentBytes = 0;
    std::uint64_t peakResidentBytes = 0;
    std::uint64_t declaredBudgetBytes = 0;
    std::string thermalState;
    bool lowPowerModeEnabled = false;

    bool operator==(const HarnessTelemetry&) const = default;

    // A sample of this process against `declaredBudgetBytes`. Sizes the kernel does not report are 0.
    static HarnessTelemetry sample(std::uint64_t declaredBudgetBytes);

    // The peak footprint as a share of the declared budget; 0 without a budget.
    double peakBudgetFraction() const;
};

// The eight fields under their own names; "availableBytes" is left out when absent. Reading takes a
// missing "availableBytes" as absent and requires the seven others.
void to_json(nlohmann::json& json, const HarnessTelemetry& telemetry);
void from_json(const nlohmann::json& json, HarnessTelemetry& telemetry);

// The thermal zones of a sysfs tree, listed once with their trip points; each reading re-reads only
// the zones' temperatures.
class CachedThermalZones final : public ThermalSource {
public:
    explicit CachedThermalZones(const std::string& root = "/sys/class/thermal");
    int currentState() const override;
    std::size_t zoneCount() const { return zones_.size(); }

    // The process's zones under /sys/class/thermal, listed on first use.
    static const CachedThermalZones& shared();

private:
    struct Zone {
        std::string temperatureFile;
        std::vector<ThermalTrip> trips;
    };
    std::vector<Zone> zones_;
};

// Where a sample reads from; tests point it at prepared files.
struct HarnessTelemetrySources {
    ProcessMemoryRoots memory;
    const ThermalSource* thermal = nullptr;  // nullptr: CachedThermalZones::shared()
    std::string sysfsRoot = "/sys";
};

HarnessTelemetry sampleHarnessTelemetry(std::uint64_t declaredBudgetBytes, const HarnessTelemetrySources& sources);

}  // namespace corvane
