/*
 * Checks a family's runner on a one-id, one-token request, then starts each turn on the kept
 * runner or on one made for it; runner_ holds either, and checkOnRunner() fills it only in kept
 * mode.
 */
#include "chat/runner-engine/DecodeRunnerChatEngine.hpp"

#include <stdexcept>

namespace corvane {

DecodeRunnerChatEngine::~DecodeRunnerChatEngine() = default;

void DecodeRunnerChatEngine::checkOnRunner() {
    std::unique_ptr<RunnerFacade> runner = makeRunner(nullptr);
    if (!runner) throw std::logic_error("the chat's family made no runner");
    runner->validate(request({0}, 1));
    if (turnRunner_ == TurnRunner::kept) runner_ = std::move(runner);
}

RunSession DecodeRunnerChatEngine::start(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) {
    RunRequest request = turnRequest(promptIDs, maximumNewTokens);
    if (turnRunner_ == TurnRunner::eachTurn) {
        // Reset first: assignment alone would destroy the old runner only after makeRunner had
        // built the new one.
        runner_.reset();
        runner_ = makeRunner(&promptIDs);
    }
    if (!runner_) throw std::logic_error("the chat's runner was not made or was let go");
    return runner_->start(request);
}

}  // namespace corvane
