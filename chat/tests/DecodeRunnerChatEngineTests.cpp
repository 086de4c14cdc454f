// The chat engine written once over a family's decode runner, driven through a scripted family
// whose runners write what happens to them into one log: which runner checks the one-id turn,
// which runs each turn, and when each is made and goes, in both turn-runner modes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chat/runner-engine/DecodeRunnerChatEngine.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

using TurnRunner = DecodeRunnerChatEngine::TurnRunner;
using Log = std::vector<std::string>;

std::string idsText(const RunRequest& request) {
    std::string text;
    for (const std::int64_t id : std::get<Prompt::TokenIDs>(request.prompt.value).ids)
        text += (text.empty() ? "" : ",") + std::to_string(id);
    return "[" + text + "] x" + std::to_string(request.maximumNewTokens);
}

// A runner that logs its making, its checks, its runs and its end; each run sends one log line
// naming the runner and finishes.
class LoggedRunner final : public RunnerFacade {
public:
    LoggedRunner(int number, std::shared_ptr<Log> log, bool refuses)
        : number_(number), log_(std::move(log)), refuses_(refuses) {
        log_->push_back("made " + name());
    }
    ~LoggedRunner() override { log_->push_back("gone " + name()); }

    RunnerCapabilities capabilities() const override { return {}; }
    void validate(const RunRequest& request) const override {
        log_->push_back("check " + idsText(request) + " on " + name());
        if (refuses_) throw RunError(RunError::BudgetBelowMinimum{1, 2, ModelID::kimiK3});
    }
    RunSession start(const RunRequest& request) override {
        log_->push_back("run " + idsText(request) + " on " + name());
        auto [events, producer] = AsyncStream<RunEvent>::make();
        producer.yield(RunEvent{RunEvent::Log{"ran on " + name()}});
        producer.finish();
        return RunSession{RunHandleID::random(), std::move(events), std::nullopt, [] {}};
    }

private:
    std::string name() const { return "runner " + std::to_string(number_); }

    int number_;
    std::shared_ptr<Log> log_;
    bool refuses_;
};

// A family whose turn request carries the prompt and whose runners are numbered as made; what it
// holds between turns logs its end, after the family has let go of the runner.
class ScriptedFamily final : public DecodeRunnerChatEngine {
public:
    ScriptedFamily(TurnRunner turnRunner, std::shared_ptr<Log> log, bool refuses = false)
        : DecodeRunnerChatEngine(turnRunner), log_(log), held_(std::make_unique<Held>(log)), refuses_(refuses) {
        checkOnRunner();
    }
    ~ScriptedFamily() override { releaseRunner(); }

    std::string label() const override { return "scripted"; }
    std::int64_t vocabularySize() const override { return 16; }
    std::optional<ChatStorageProbe> storageProbe() const override { return std::nullopt; }

private:
    struct Held {
        explicit Held(std::shared_ptr<Log> log) : log(std::move(log)) {}
        ~Held() { log->push_back("held state gone"); }
        std::shared_ptr<Log> log;
    };

    RunRequest request(const std::vector<std::int64_t>& ids, std::int64_t tokens) const override {
        RunRequest request;
        request.prompt = Prompt::tokenIDs(ids);
        request.maximumNewTokens = tokens;
        return request;
    }
    std::unique_ptr<RunnerFacade> makeRunner(const std::vector<std::int64_t>* promptIDs) override {
        if (promptIDs) log_->push_back("making a runner for " + std::to_string(promptIDs->size()) + " ids");
        return std::make_unique<LoggedRunner>(++made_, log_, refuses_);
    }
    RunRequest turnRequest(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) override {
        log_->push_back("request of " + std::to_string(promptIDs.size()) + " ids");
        return request(promptIDs, maximumNewTokens);
    }

    std::shared_ptr<Log> log_;
    std::unique_ptr<Held> held_;
    bool refuses_;
    int made_ = 0;
};

// Every event of a run, as the lines of its log events.
std::vector<std::string> runLines(RunSession session) {
    std::vector<std::string> lines;
    while (const std::optional<RunEvent> event = session.events.next()) {
        if (const auto* log = event->as<RunEvent::Log>()) lines.push_back(log->line);
    }
    return lines;
}

struct TurnRunnerCase {
    std::string name;
    TurnRunner turnRunner;
    Log expected;
    // The runner each of the two turns ran on, as its run's events say.
    std::vector<std::string> ranOn;
};

TEST(DecodeRunnerChatEngine, ChecksAOneIDTurnThenRunsEachTurnOnItsRunnerAndEndsTheRunnerBeforeTheHeldState) {
    const std::vector<TurnRunnerCase> cases{
        {"kept",
         TurnRunner::kept,
         {"made runner 1", "check [0] x1 on runner 1", "request of 2 ids", "run [5,6] x3 on runner 1",
          "request of 4 ids", "run [5,6,7,8] x2 on runner 1", "gone runner 1", "held state gone"},
         {"ran on runner 1", "ran on runner 1"}},
        {"each turn",
         TurnRunner::eachTurn,
         {"made runner 1", "check [0] x1 on runner 1", "gone runner 1", "request of 2 ids", "making a runner for 2 ids",
          "made runner 2", "run [5,6] x3 on runner 2", "request of 4 ids", "gone runner 2", "making a runner for 4 ids",
          "made runner 3", "run [5,6,7,8] x2 on runner 3", "gone runner 3", "held state gone"},
         {"ran on runner 2", "ran on runner 3"}},
    };
    for (const TurnRunnerCase& c : cases) {
        auto log = std::make_shared<Log>();
        std::vector<std::string> ranOn;
        {
            ScriptedFamily engine(c.turnRunner, log);
            EXPECT_EQ(engine.readPath(), "") << c.name;
            for (const auto& [ids, tokens] :
                 std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>>{{{5, 6}, 3}, {{5, 6, 7, 8}, 2}}) {
                const std::vector<std::string> lines = runLines(engine.start(ids, tokens));
                ranOn.insert(ranOn.end(), lines.begin(), lines.end());
            }
        }
        EXPECT_EQ(*log, c.expected) << c.name;
        EXPECT_EQ(ranOn, c.ranOn) << c.name;
    }
}

TEST(DecodeRunnerChatEngine, ARunnerThatRefusesTheOneIDTurnRefusesTheEngineBeforeAnyRun) {
    for (const TurnRunner turnRunner : {TurnRunner::kept, TurnRunner::eachTurn}) {
        auto log = std::make_shared<Log>();
        try {
            ScriptedFamily engine(turnRunner, log, true);
            ADD_FAILURE() << "the engine was made over a runner that refuses its turn";
        } catch (const RunError& error) {
            EXPECT_TRUE(std::holds_alternative<RunError::BudgetBelowMinimum>(error.errorCase())) << error.what();
        }
        EXPECT_EQ(*log, (Log{"made runner 1", "check [0] x1 on runner 1", "gone runner 1", "held state gone"}));
    }
}

}  // namespace
}  // namespace corvane
