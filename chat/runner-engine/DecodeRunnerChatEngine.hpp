// The chat engine over a model family's decode runner, written once for every family: a one-id
// turn of one token checked by the family's runner as the engine is made (so what the runner
// refuses is refused before any turn), and each reply one run of the family's request on the
// turn's runner, whose events pass to the chat unchanged. A family supplies its runner, its turn's
// request, its label, its vocabulary and its storage probe, and says whether one runner serves
// every turn or each turn has a runner of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chat/ChatEngine.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

class DecodeRunnerChatEngine : public ChatEngine {
public:
    // What a turn runs on.
    enum class TurnRunner {
        // The runner the check ran on, kept for every turn.
        kept,
        // A runner of its own for each turn, made once the previous turn's runner has gone (it
        // carries what the conversation holds between turns); the one the check ran on is let go.
        eachTurn,
    };

    ~DecodeRunnerChatEngine() override;
    DecodeRunnerChatEngine(const DecodeRunnerChatEngine&) = delete;
    DecodeRunnerChatEngine& operator=(const DecodeRunnerChatEngine&) = delete;

    // The family's request of a turn of `promptIDs` and a reply of up to `maximumNewTokens`.
    virtual RunRequest request(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) const = 0;

    // The turn's request (turnRequest), started on the turn's runner. The previous turn's run has
    // ended (the chat read its events to the end) before this one starts.
    RunSession start(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) final;
    // Empty: the figures take the read path from the run's own "read path: " line.
    std::string readPath() const final { return {}; }

protected:
    explicit DecodeRunnerChatEngine(TurnRunner turnRunner) : turnRunner_(turnRunner) {}

    // The runner of the turn whose prompt is `promptIDs`; null: the runner the check runs on.
    virtual std::unique_ptr<RunnerFacade> makeRunner(const std::vector<std::int64_t>* promptIDs) = 0;
    // The request of a turn as it starts: request(), after what a family makes for the turn first
    // (a folder, a plan) when it has something to make.
    virtual RunRequest turnRequest(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) {
        return request(promptIDs, maximumNewTokens);
    }

    // Has a runner of makeRunner(nullptr) validate the family's request of one id and one token and
    // throws its refusal. The family's constructor calls it once its own state is made.
    void checkOnRunner();
    // Lets go of the runner, whose last run's thread ends with it. A family whose state a run reads
    // (a session file) calls it first in its destructor, so that the run ends before that state goes.
    void releaseRunner() noexcept { runner_.reset(); }

private:
    TurnRunner turnRunner_;
    std::unique_ptr<RunnerFacade> runner_;
};

}  // namespace corvane
