// Test support: one turn of a runner driven by the run controller on a manual main executor, in a
// working folder of its own, its reply decoded by the prepared tokenizer.
#pragma once

#include <memory>
#include <optional>

#include "run-control/controller/RunController.hpp"
#include "run-control/runtimes/ModelRuntime.hpp"

namespace corvane::runtimetesting {

// The snapshot the turn ended with; none when it was still live after five minutes.
std::optional<RunSnapshot> runControllerTurn(RunnerFacade& runner, RunRequest request,
                                             std::shared_ptr<const PromptTokenizing> tokenizer);

}  // namespace corvane::runtimetesting
