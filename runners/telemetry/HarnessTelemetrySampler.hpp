// Telemetry samples of this process taken often (after every layer of a run): the status, meminfo,
// memory cgroup and platform profile files are found once and kept open, each sample reads them
// again from their start, so every figure is as live as a fresh walk gives it at a fraction of the
// opens. A reader of the footprint just before a sample (a layer boundary's reclaim) may share its
// status read with that sample.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/device/CgroupMemory.hpp"
#include "platform/files/KernelTextFile.hpp"
#include "runners/telemetry/HarnessTelemetry.hpp"

namespace corvane {

class HarnessTelemetrySampler {
public:
    explicit HarnessTelemetrySampler(const HarnessTelemetrySources& sources = {});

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
    std::optional<ProcessStatus> readStatus();

    mutable std::mutex mutex_;
    const ThermalSource* thermal_;
    KernelTextFile status_;
    KernelTextFile meminfo_;
    KernelTextFile profile_;
    CgroupMemoryFiles cgroup_;
    std::optional<std::optional<ProcessStatus>> keptStatus_;
    std::optional<ProcessStatus> lastStatus_;
};

}  // namespace corvane
