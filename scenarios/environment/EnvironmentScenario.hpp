// The scenario that records the machine the others run on: device, system, page size, the
// process's footprint and the memory still available to it, and the working folder's volume. It
// reads no model data and returns "environment.json".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "scenarios/harness/HarnessScenario.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "storage/environment/EnvironmentReport.hpp"

namespace corvane {

// Where the scenario takes its facts from; tests hand in their own.
struct EnvironmentProbes {
    std::function<EnvironmentReport(const std::string& path)> captureEnvironment;
    std::function<std::optional<ProcessFootprint>()> footprint;
    static EnvironmentProbes system();
};

class EnvironmentScenario final : public HarnessScenario {
public:
    explicit EnvironmentScenario(bool expectsIncreasedMemoryLimit,
                                 EnvironmentProbes probes = EnvironmentProbes::system())
        : expectsIncreasedMemoryLimit_(expectsIncreasedMemoryLimit), probes_(std::move(probes)) {}

    std::string id() const override { return "environment"; }
    std::string title() const override { return "Environment"; }
    std::string summary() const override {
        return "Device, OS, page size, memory budget, thermal state. Reads nothing.";
    }
    bool expectsIncreasedMemoryLimit() const { return expectsIncreasedMemoryLimit_; }
    // Never fails, reports no progress and does not look at the stop flag.
    ScenarioResult run(const ScenarioContext& context) override;

private:
    bool expectsIncreasedMemoryLimit_;
    EnvironmentProbes probes_;
};

}  // namespace corvane
