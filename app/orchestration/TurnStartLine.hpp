// The first line of a chat turn's run trace: everything needed to reproduce the run's conditions
// (request, scale, memory policy and plan, memory readings, build, device, publication, budgets).
#pragma once

#include <cstdint>
#include <optional>

#include "run-control/traces/RunTraceRecorder.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/memory/PinPlan.hpp"

namespace corvane {

struct TurnStartFacts {
    SystemTime at;
    Uuid conversation;
    // The request's pin plan, else the chat plan's; none when neither has one.
    std::optional<PinPlan> pinPlan;
    // None when the process's memory cannot be read (the figures are then 0).
    std::optional<RunTraceRecorder::MemoryReading> memory;
    DeviceLine device;
    // The conversation's stated budget (none when the chat is gone) and its plan's device ceiling.
    std::optional<std::uint64_t> statedBudgetBytes;
    std::optional<std::uint64_t> deviceCeilingBytes;
    bool recordsTokenIDs = false;
};

// The device line of this process's machine: the OS's name, version and build and the model are
// read once (they do not change under a running process); the memory, which a cgroup limit can
// change, is read on every call.
DeviceLine turnDeviceLine();

// The scale the first family entry that knows the runner names (for a DeepSeek V4.1 decode runner
// built at a stated scale, "stated(<minimum budget>,<maximum new tokens>)"), else "product".
std::string runnerScaleText(const RunnerFacade& runner);

// The memory policy line the model's family entry states (DeepSeek V4.1's); none for every other model.
std::optional<PolicyLine> turnPolicyLine(const ModelID& model);

// The publication the run's verified copy came from; none without a runtime authority.
std::optional<PublicationLine> turnPublicationLine(const ArtifactReference& artifact);

RunTraceStart turnStartLine(const RunRequest& request, const RunnerFacade& runner, const TurnStartFacts& facts);

}  // namespace corvane
