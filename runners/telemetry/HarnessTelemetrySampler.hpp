// Telemetry samples of this process taken often (after every layer of a run): the status, meminfo,
// memory cgroup and platform profile files are found once and kept open, each sample reads them
// again from their start, so every figure is as live as a fresh walk gives it at a fraction of the
// opens. A reader of the footprint just before a sample (a layer boundary's reclaim) may share its
// status read with that sample. A sampler may instead keep the slow figures (memory available,
// thermal state, low power) fresh on a thread of its own, so that a sample reads only the status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/device/CgroupMemory.hpp"
#include "platform/files/KernelTextFile.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"

namespace corvane {

class HarnessTelemetrySampler {
public:
    explicit HarnessTelemetrySampler(const HarnessTelemetrySources& sources = {});
    // With `refreshEvery`: the memory available, the thermal state and low power are read on the
    // sampler's own thread at that period (the first time before the constructor returns), and a
    // sample takes the latest of those readings with the status it reads itself.
    HarnessTelemetrySampler(const HarnessTelemetrySources& sources, std::chrono::milliseconds refreshEvery);
    ~HarnessTelemetrySampler();
    HarnessTelemetrySampler(const HarnessTelemetrySampler&) = delete;
    HarnessTelemetrySampler& operator=(const HarnessTelemetrySampler&) = delete;

    // The same figures as sampleHarnessTelemetry over the same sources. The status is the one kept
    // by readStatusForNextSample since the last sample when there is one, else read now.
    HarnessTelemetry sample(std::uint64_t declaredBudgetBytes);

    // Reads the process status now (absent when unreadable) and keeps it for the next sample.
    std::optional<ProcessStatus> readStatusForNextSample();

    // The process status the last sample took (absent when it was unreadable, or before the first
    // sample), and the file it is read from: a reader of the same file at the same moment (the
    // run's peak meter) may take it instead of reading again.
    std::optional<ProcessStatus> lastStatus() const;
    const std::string& statusFile() const { return status_.path(); }

    // How many times the memory cgroup's control files were looked for.
    std::int64_t cgroupWalkCount() const;

private:
    // The figures that change slowly, read together.
    struct Environment {
        std::optional<std::uint64_t> availableBytes;
        std::string thermalState;
        bool lowPowerModeEnabled = false;
    };
    std::optional<ProcessStatus> readStatus();
    Environment readEnvironment();
    void refresh(std::chrono::milliseconds period);

    // Guards the status file and the status kept and last taken.
    mutable std::mutex mutex_;
    const ThermalSource* thermal_;
    KernelTextFile status_;
    std::optional<std::optional<ProcessStatus>> keptStatus_;
    std::optional<ProcessStatus> lastStatus_;
    // Guards the files of the slow figures.
    mutable std::mutex environmentFilesMutex_;
    KernelTextFile meminfo_;
    KernelTextFile profile_;
    CgroupMemoryFiles cgroup_;
    // The refreshing thread's latest reading, and its stop.
    std::mutex refreshedMutex_;
    std::condition_variable refreshedWake_;
    std::optional<Environment> refreshed_;
    bool stopping_ = false;
    std::thread refresher_;
};

}  // namespace corvane
