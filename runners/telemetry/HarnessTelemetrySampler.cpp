#include "runners/telemetry/HarnessTelemetrySampler.hpp"

#include "platform/device/PowerState.hpp"
#include "storage/core/ThermalState.hpp"

namespace corvane {

HarnessTelemetrySampler::HarnessTelemetrySampler(const HarnessTelemetrySources& sources)
    : thermal_(sources.thermal),
      status_(sources.memory.statusFile),
      meminfo_(sources.memory.meminfoFile),
      profile_(platformProfileFile(sources.sysfsRoot)),
      cgroup_(CgroupMemoryRoots{sources.memory.cgroupFile, sources.memory.cgroupMount}) {}

std::optional<ProcessStatus> HarnessTelemetrySampler::readStatus() {
    const auto text = status_.readReopening();
    if (!text) return std::nullopt;
    return parseProcessStatus(*text);
}

std::optional<ProcessStatus> HarnessTelemetrySampler::readStatusForNextSample() {
    const std::lock_guard lock(mutex_);
    keptStatus_ = readStatus();
    return *keptStatus_;
}

HarnessTelemetry HarnessTelemetrySampler::sample(std::uint64_t declaredBudgetBytes) {
    const std::lock_guard lock(mutex_);
    HarnessTelemetry sample;
    sample.declaredBudgetBytes = declaredBudgetBytes;
    const std::optional<ProcessStatus> status = keptStatus_ ? *keptStatus_ : readStatus();
    keptStatus_.reset();
    lastStatus_ = status;
    if (status) {
        const std::uint64_t footprint = status->footprintBytes().value_or(0);
        sample.footprintBytes = footprint;
        sample.peakFootprintBytes = observeFootprint(footprint);
        sample.residentBytes = status->residentBytes.value_or(0);
        sample.peakResidentBytes = status->peakResidentBytes.value_or(0);
    } else {
        sample.peakFootprintBytes = observeFootprint(0);
    }
    sample.availableBytes = cgroup_.available();
    if (!sample.availableBytes) {
        if (const auto meminfo = meminfo_.readReopening()) sample.availableBytes = meminfoAvailableBytes(*meminfo);
    }
    const ThermalSource& thermal = thermal_ != nullptr ? *thermal_ : CachedThermalZones::shared();
    sample.thermalState = std::string(ThermalState::currentName(thermal));
    const auto profile = profile_.readReopening();
    sample.lowPowerModeEnabled = profile && lowPowerProfileText(*profile);
    return sample;
}

std::optional<ProcessStatus> HarnessTelemetrySampler::lastStatus() const {
    const std::lock_guard lock(mutex_);
    return lastStatus_;
}

std::int64_t HarnessTelemetrySampler::cgroupWalkCount() const {
    const std::lock_guard lock(mutex_);
    return cgroup_.walkCount();
}

}  // namespace corvane
