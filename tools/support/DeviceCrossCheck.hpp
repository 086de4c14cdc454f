// What the kernel says the device did beside what the read pipeline counted: /proc/diskstats of the
// device holding the artifact, sampled at the ends of a stretch, against the pipeline's counters of
// the same stretch (bytes read, mean reads at the device while busy, bytes per second while busy).
// The kernel counts every process's I/O on the device, writes included in its queue.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/environment/BlockDeviceCounters.hpp"
#include "tools/support/Median.hpp"

namespace corvane::tools {

// The kernel's counters of a stretch: begin() and end() sample the device holding `path`.
class DeviceCountersWindow {
public:
    explicit DeviceCountersWindow(std::string path) : path_(std::move(path)) {}
    void begin() { first_ = blockDeviceCountersFor(path_); }
    void end() { last_ = blockDeviceCountersFor(path_); }
    // The growth between the two samples; none where either could not be read.
    std::optional<BlockDeviceCounters> stretch() const {
        if (!first_ || !last_) return std::nullopt;
        return last_->since(*first_);
    }

private:
    std::string path_;
    std::optional<BlockDeviceCounters> first_;
    std::optional<BlockDeviceCounters> last_;
};

// The pipeline's figures of a stretch (its counters as JSON, member names as keys) beside the
// kernel's; the kernel's side is null where /proc/diskstats could not be read for the device.
inline nlohmann::ordered_json deviceCrossCheck(const nlohmann::json& pipelineCounters,
                                               const std::optional<BlockDeviceCounters>& kernel,
                                               const std::string& window) {
    nlohmann::ordered_json check;
    check["window"] = window;
    const auto value = [&](const char* key) {
        return pipelineCounters.is_object() ? pipelineCounters.value(key, 0.0) : 0.0;
    };
    check["pipeline"] = {{"deviceBytes", value("deviceBytes")},
                         {"busySeconds", value("busySeconds")},
                         {"meanInFlightWhileBusy", value("meanInFlightWhileBusy")},
                         {"bytesPerSecondWhileBusy", value("bytesPerSecondWhileBusy")}};
    if (!kernel) {
        check["kernel"] = nullptr;
        check["kernelNote"] = "/proc/diskstats names no device holding the artifact here";
        return check;
    }
    const double ioSeconds = static_cast<double>(kernel->ioMilliseconds) / 1e3;
    check["kernel"] = {
        {"device", kernel->name},
        {"bytesRead", kernel->bytesRead()},
        {"ioSeconds", ioSeconds},
        {"meanQueueWhileBusy", kernel->meanQueueWhileBusy()},
        {"bytesPerSecondWhileBusy", ioSeconds > 0 ? static_cast<double>(kernel->bytesRead()) / ioSeconds : 0.0}};
    const double pipelineBytes = value("deviceBytes");
    check["kernelBytesOverPipeline"] =
        pipelineBytes > 0 ? static_cast<double>(kernel->bytesRead()) / pipelineBytes : 0.0;
    return check;
}

// Medians over the runs' checks of the two mean queues and the two rates while busy.
inline nlohmann::ordered_json deviceCrossCheckMedians(const std::vector<nlohmann::ordered_json>& checks) {
    std::vector<double> pipelineQueue, pipelineRate, kernelQueue, kernelRate, bytesRatio;
    for (const auto& check : checks) {
        pipelineQueue.push_back(check["pipeline"]["meanInFlightWhileBusy"].get<double>());
        pipelineRate.push_back(check["pipeline"]["bytesPerSecondWhileBusy"].get<double>());
        if (check["kernel"].is_null()) continue;
        kernelQueue.push_back(check["kernel"]["meanQueueWhileBusy"].get<double>());
        kernelRate.push_back(check["kernel"]["bytesPerSecondWhileBusy"].get<double>());
        bytesRatio.push_back(check["kernelBytesOverPipeline"].get<double>());
    }
    nlohmann::ordered_json medians;
    medians["pipelineMeanInFlightWhileBusy"] = median(pipelineQueue);
    medians["pipelineBytesPerSecondWhileBusy"] = median(pipelineRate);
    const auto medianOrNull = [](const std::vector<double>& values) {
        return values.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(median(values));
    };
    medians["kernelMeanQueueWhileBusy"] = medianOrNull(kernelQueue);
    medians["kernelBytesPerSecondWhileBusy"] = medianOrNull(kernelRate);
    medians["kernelBytesOverPipeline"] = medianOrNull(bytesRatio);
    return medians;
}

}  // namespace corvane::tools
