/*
 * Turns completed passes into the one-based pass being fed: with 2 of 5 done it reports 3, with 5
 * done still 5.
 */
#include "deepseek-v41/runner/DeepSeekV41RunProgress.hpp"

namespace corvane {

std::optional<RunPromptPassProgress> currentV41PromptPass(std::int64_t passesCompleted, std::int64_t passTotal) {
    if (passTotal < 1) return std::nullopt;
    const std::int64_t pass = passesCompleted < passTotal ? passesCompleted + 1 : passTotal;
    return RunPromptPassProgress{pass, passTotal};
}

}  // namespace corvane
