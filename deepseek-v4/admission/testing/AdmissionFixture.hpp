// Admission of the tiny repacked V4 artifact for tests: a schedule derived from the configuration
// alone (hash routing for the first hash layers, the configured compression ratios) whose contract
// test can be told to fail, and spies that count manifest reads, file opens and cancellation tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v4/admission/DeepSeekV4ModelArtifact.hpp"

namespace corvane::testing_v4 {

// Counts every contract test it runs; `failingLayer` makes that layer's test throw
// DeepSeekV4Error (experts) "contract refused for layer <L>".
struct ScheduleSpy {
    std::atomic<int> contractTests{0};
    std::optional<std::int64_t> failingLayer;
};

// The schedule of `config` as the layer kinds would give it, without their geometries.
DeepSeekV4SchedulePlanner configurationSchedule(std::shared_ptr<ScheduleSpy> spy = std::make_shared<ScheduleSpy>());

// What admission read and opened. Guarded: the openers may run on reader threads.
struct AdmissionSpy {
    std::mutex lock;
    std::vector<std::string> manifestReads;
    std::vector<std::string> opens;
    int cancellationChecks = 0;
    // Replaces the manifest read from disk for a unit.
    std::map<std::string, std::string> manifestOverrides;
    // Consulted by every cancellation test: throw CancellationError when it answers true.
    std::function<bool(AdmissionSpy&)> cancelWhen;

    std::vector<std::string> openedPaths() {
        std::lock_guard guard(lock);
        return opens;
    }
    std::vector<std::string> readUnits() {
        std::lock_guard guard(lock);
        return manifestReads;
    }
};

// Inputs over the shared artifact folder (or `root`): an opener resolving "<unit>/<file>" under the
// root, a manifest reader that serves overrides first, fresh accountings, verifyEveryLoad.
DeepSeekV4ModelArtifact::Inputs admissionInputs(const std::shared_ptr<AdmissionSpy>& spy,
                                                DeepSeekV4SchedulePlanner planner = configurationSchedule(),
                                                std::optional<std::string> root = std::nullopt);

std::string artifactConfigBytes();
std::string artifactIndexBytes();

}  // namespace corvane::testing_v4
