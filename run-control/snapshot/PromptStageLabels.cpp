/*
 * Chooses and words the prompt-stage label from the phase's optional replay and prompt-pass
 * progress.
 */
#include "run-control/snapshot/PromptStageLabels.hpp"

#include <algorithm>

namespace corvane {

std::string replayProgressLabel(std::int64_t token, std::int64_t of) {
    return "Restoring the conversation, token " + std::to_string(token) + " of " + std::to_string(of);
}

std::string promptPassLabel(const std::optional<RunPromptPassProgress>& progress) {
    if (!progress || progress->of < 2) return "Reading your message";
    // Caps the part at the count, so pass 4 of 3 reads "part 3 of 3".
    const std::int64_t part = std::min(progress->pass, progress->of);
    return "Reading your message, part " + std::to_string(part) + " of " + std::to_string(progress->of);
}

std::string promptStageLabel(bool isValidatingOrRunningInPrefill, const std::optional<RunPhase>& phase) {
    // Replay progress takes precedence over a prompt pass in the same phase; outside validation
    // and prefill it is ignored.
    if (isValidatingOrRunningInPrefill && phase && phase->replay) {
        return replayProgressLabel(phase->replay->token, phase->replay->of);
    }
    return promptPassLabel(phase ? phase->promptPass : std::nullopt);
}

}  // namespace corvane
