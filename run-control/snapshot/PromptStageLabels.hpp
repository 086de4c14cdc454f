// The texts that name the prompt stage of a turn: restoring a conversation token by token, or
// reading the user's message in one or more parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runs/contract/RunRecords.hpp"

namespace corvane {

// "Restoring the conversation, token <token> of <of>", numbers as given.
std::string replayProgressLabel(std::int64_t token, std::int64_t of);

// "Reading your message" without progress or with a count below 2; otherwise
// "Reading your message, part <min(pass, count)> of <count>".
std::string promptPassLabel(const std::optional<RunPromptPassProgress>& progress);

// The label a turn in progress shows: the replay label while the run is validating or running in
// its prefill stage and the phase carries replay progress, else the prompt-pass label of the phase
// (of no progress without a phase).
std::string promptStageLabel(bool isValidatingOrRunningInPrefill, const std::optional<RunPhase>& phase);

}  // namespace corvane
