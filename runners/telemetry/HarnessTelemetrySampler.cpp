/*
 * Builds telemetry samples from two sets of readings: the process status, guarded by mutex_, and
 * the machine's environment of available memory, thermal state and power profile. The environment
 * is read during the sample, or by a background thread that publishes it in refreshed_ under
 * refreshedMutex_. The readers behind it are guarded by environmentFilesMutex_. A caller may read
 * the status ahead of a sample, which then uses that reading once and keeps a copy for
 * lastStatus().
 */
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

HarnessTelemetrySampler::HarnessTelemetrySampler(const HarnessTelemetrySources& sources,
                                                 std::chrono::milliseconds refreshEvery)
    : HarnessTelemetrySampler(sources) {
    // The first reading is made before the thread starts, so sample() can dereference refreshed_
    // without finding it empty.
    refreshed_ = readEnvironment();
    refresher_ = std::thread([this, refreshEvery] { refresh(refreshEvery); });
}

HarnessTelemetrySampler::~HarnessTelemetrySampler() {
    {
        // Setting the flag under the mutex keeps the refresher from missing the wake-up between
        // testing it and going to sleep. The join then waits for any reading in progress, so the
        // thread never outlives the members it uses.
        const std::lock_guard lock(refreshedMutex_);
        stopping_ = true;
    }
    refreshedWake_.notify_all();
    if (refresher_.joinable()) refresher_.join();
}

void HarnessTelemetrySampler::refresh(std::chrono::milliseconds period) {
    std::unique_lock lock(refreshedMutex_);
    // The wait returns false when the period runs out, which starts another reading, and true once
    // stopping_ is set, which ends the loop.
    while (!refreshedWake_.wait_for(lock, period, [this] { return stopping_; })) {
        // Released while files are read, so a sample copying refreshed_ does not wait for them.
        lock.unlock();
        std::optional<Environment> environment;
        try {
            environment = readEnvironment();
        } catch (...) {
            // A reading that fails on this thread would end the process; the samples keep the
            // last reading until the next one succeeds.
        }
        lock.lock();
        if (environment) refreshed_ = std::move(*environment);
    }
}

HarnessTelemetrySampler::Environment HarnessTelemetrySampler::readEnvironment() {
    const std::lock_guard lock(environmentFilesMutex_);
    Environment environment;
    environment.availableBytes = cgroup_.available();
    // The cgroup's figure takes precedence; meminfo is consulted only when the cgroup gives none.
    if (!environment.availableBytes) {
        if (const auto meminfo = meminfo_.readReopening()) environment.availableBytes = meminfoAvailableBytes(*meminfo);
    }
    const ThermalSource& thermal = thermal_ != nullptr ? *thermal_ : CachedThermalZones::shared();
    environment.thermalState = std::string(ThermalState::currentName(thermal));
    const auto profile = profile_.readReopening();
    environment.lowPowerModeEnabled = profile && lowPowerProfileText(*profile);
    return environment;
}

std::optional<ProcessStatus> HarnessTelemetrySampler::readStatus() {
    const auto text = status_.readReopening();
    if (!text) return std::nullopt;
    return parseProcessStatus(*text);
}

std::optional<ProcessStatus> HarnessTelemetrySampler::readStatusForNextSample() {
    const std::lock_guard lock(mutex_);
    // The outer optional says that a reading was kept, the inner one whether it succeeded. A kept
    // failure is therefore used by the next sample too, rather than read again.
    keptStatus_ = readStatus();
    return *keptStatus_;
}

HarnessTelemetry HarnessTelemetrySampler::sample(std::uint64_t declaredBudgetBytes) {
    std::unique_lock lock(mutex_);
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
        // Without a status the current sizes stay 0, but the peak observed earlier is still
        // reported.
        sample.peakFootprintBytes = observeFootprint(0);
    }
    // Released before the environment is gathered, so slow machine files do not block other users
    // of the status.
    lock.unlock();
    const Environment environment = [&] {
        // A joinable thread marks the sampler built with a refresh period; its samples copy the
        // last published environment and read no environment files themselves.
        if (refresher_.joinable()) {
            const std::lock_guard refreshedLock(refreshedMutex_);
            return *refreshed_;
        }
        return readEnvironment();
    }();
    sample.availableBytes = environment.availableBytes;
    sample.thermalState = environment.thermalState;
    sample.lowPowerModeEnabled = environment.lowPowerModeEnabled;
    return sample;
}

std::optional<ProcessStatus> HarnessTelemetrySampler::lastStatus() const {
    const std::lock_guard lock(mutex_);
    return lastStatus_;
}

std::int64_t HarnessTelemetrySampler::cgroupWalkCount() const {
    // The background thread may be using cgroup_ at this moment, so its count is read under the
    // same mutex as readEnvironment().
    const std::lock_guard lock(environmentFilesMutex_);
    return cgroup_.walkCount();
}

}  // namespace corvane
