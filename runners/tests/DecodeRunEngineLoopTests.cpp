// The shared decode run over a scripted family: the token loop's stop rule, the order of its
// events, the budget stop on a telemetry peak, impossible progress and short passes refused in the
// family's words, the last check of the artifact, and the teardown once before the terminal event.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runners/engine/DecodeRunEngine.hpp"
#include "runners/testing/RunEventWords.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t budget = 10'000;
constexpr std::int64_t vocabulary = 8;
constexpr std::int64_t stopToken = 7;

class QuietStop final : public RunCancellation {
public:
    void checkExecution() const override {}

private:
    void stopExecution(const std::string&) override {}
};

struct Script {
    // The prefill's id, then each decode pass's.
    std::vector<std::int64_t> ids;
    std::int64_t newTokens = 8;
    // The pass (0: the prefill) whose progress report is impossible, or that completes one unit short.
    std::optional<std::size_t> impossibleProgressAt;
    std::optional<std::size_t> shortPassAt;
    // The footprint every sample reports.
    std::uint64_t footprint = 1'000;
    // The units the admitted workload has (every pass completes two).
    std::int64_t units = 2;
    // The family replaces every hook it may: it holds its admission's events until it is accepted,
    // checks its passes itself, keeps running over its budget, names its decode passes and unit
    // progress, logs after a token in place of the telemetry, and reads no verified artifact.
    bool ownWays = false;
    // The family times its tokens on its own clock (a quarter second each), reads its own allocator
    // figures, opens its thermal trail at its first telemetry value and words its failures itself.
    bool ownFigures = false;
};

Script script(std::vector<std::int64_t> ids, std::int64_t newTokens) {
    Script s;
    s.ids = std::move(ids);
    s.newTokens = newTokens;
    return s;
}

// A family of two units per pass whose ids come from the script; it has no artifact authority, so a
// run that reaches its end is refused there.
class ScriptedFamily final : public DecodeRunEngine {
public:
    ScriptedFamily(Script script, std::shared_ptr<QuietStop> cancellation,
                   AsyncStream<RunEvent>::Continuation continuation)
        : DecodeRunEngine(
              testing_support::idsRequest(ModelID::deepseekV4Flash, "/models/scripted", {1, 2}, budget,
                                          script.newTokens),
              RunnerCapabilities(ModelID::deepseekV4Flash, ArtifactLayout::v4FlashUnitBundle, {}, 0, 1'048'576,
                                 std::nullopt, false, true, false, TokenEventGranularity::perPass),
              RunHandleID::random(), std::move(cancellation), std::move(continuation), settings(script), nullptr,
              "Scripted", "unit"),
          script_(std::move(script)) {}

    RunSummary makeSummary(bool, const TeardownRecord&) override { return {}; }
    int releases = 0;
    // The allocator figures of every telemetry value, in order.
    mutable std::vector<std::vector<std::uint64_t>> tensorFigures;

private:
    static DecodeRunSettings settings(const Script& script) {
        DecodeRunSettings s;
        if (script.ownFigures) s.tensorMemory = [] { return TensorMemoryFigures{11, 22, 33}; };
        s.sampleTelemetry =
            testing_support::settableFootprintSampler(std::make_shared<std::atomic<std::uint64_t>>(script.footprint));
        s.currentThermalState = [] { return ThermalStateName::nominal; };
        s.capturesEnvironment = false;
        return s;
    }

    DecodePass pass() {
        const std::size_t index = passes_++;
        const bool impossible = script_.impossibleProgressAt == index;
        reportUnitProgress(1, 2);
        reportUnitProgress(impossible ? 3 : 2, 2);
        const std::int64_t units = script_.shortPassAt == index ? 1 : 2;
        return DecodePass{script_.ids.at(index), std::vector<float>(vocabulary, 0.5F), units};
    }

    void admit() override {
        requireAdmittedWorkload();
        setSource("scripted/source", "abc123");
        if (script_.ownWays) log(sourceLine(4096));
        emit({RunEvent::Accepted{acceptance(std::nullopt, RunKnobs{})}});
    }
    void prefill() override {
        phaseName_ = "prefill";
        generationStage_ = RunGenerationStage::prefill;
        acceptPass(pass(), true, 0.5);
    }
    DecodePass decodeOne(std::int64_t) override {
        throwIfStopped();
        return pass();
    }
    bool isStopToken(std::int64_t id) const override { return id == stopToken; }
    std::shared_ptr<const ArtifactRuntimeAuthority> runtimeAuthority() const override { return nullptr; }
    std::int64_t unitCount() const override { return script_.units; }
    std::int64_t vocabularySize() const override { return vocabulary; }
    std::optional<DeepSeekV4ReadAccountingSnapshot> readSnapshot() const override { return std::nullopt; }
    std::uint64_t chargePeak(const HarnessTelemetry& sample, bool) override {
        peak_ = std::max(peak_, sample.peakFootprintBytes);
        return peak_;
    }
    void completeTelemetry(RunTelemetry& t) const override {
        tensorFigures.push_back({t.mlxActiveBytes, t.mlxCacheBytes, t.mlxPeakBytes});
    }
    void recordPassFigures(bool, double) override {}
    bool holdsWorkload() const override { return true; }
    void releaseWorkload() override { ++releases; }
    void closePeak() override {}

    bool holdsEventsUntilAccepted() const override { return script_.ownWays; }
    void checkPass(std::int64_t completedUnits, std::int64_t tokenID, const std::vector<float>& logits) const override {
        if (!script_.ownWays) DecodeRunEngine::checkPass(completedUnits, tokenID, logits);
    }
    bool stopsOverBudget() const override { return !script_.ownWays; }
    void beginDecodePhase(std::int64_t n) override {
        if (!script_.ownWays) return DecodeRunEngine::beginDecodePhase(n);
        phaseName_ = "pass " + std::to_string(n - 1);
        generationStage_ = RunGenerationStage::decode;
        sendPhase("opening");
    }
    std::string unitProgressDetail(std::int64_t completed, std::int64_t total) const override {
        if (!script_.ownWays) return DecodeRunEngine::unitProgressDetail(completed, total);
        return "part " + std::to_string(completed) + " of " + std::to_string(total);
    }
    void tokenSent(bool isPrefill) override {
        if (!script_.ownWays) return DecodeRunEngine::tokenSent(isPrefill);
        log("sent");
    }
    bool readsVerifiedArtifact() const override { return !script_.ownWays; }
    double tokenSeconds(bool isPrefill, double passSeconds) override {
        return script_.ownFigures ? 0.25 : DecodeRunEngine::tokenSeconds(isPrefill, passSeconds);
    }
    bool recordsThermalAtStart() const override { return !script_.ownFigures; }
    std::exception_ptr runFailure(std::exception_ptr thrown) const override {
        if (!script_.ownFigures) return thrown;
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& error) {
            return std::make_exception_ptr(RunError(RunError::Underlying{std::string("scripted: ") + error.what()}));
        }
    }

    Script script_;
    std::size_t passes_ = 0;
    std::uint64_t peak_ = 0;
};

struct Ran {
    std::vector<std::int64_t> ids;
    std::vector<double> passSeconds;
    std::vector<ThermalTransition> thermalTrail;
    std::vector<std::vector<std::uint64_t>> tensorFigures;
    std::vector<std::string> words;
    std::string error;
    int releases = 0;
};

Ran runScript(Script script) {
    auto [events, continuation] = AsyncStream<RunEvent>::make(StreamBuffering::unbounded());
    auto engine = std::make_unique<ScriptedFamily>(std::move(script), std::make_shared<QuietStop>(), continuation);
    engine->execute();
    Ran ran{engine->tokenIDs(), engine->passSeconds(), engine->thermalTrail(), engine->tensorFigures, {}, "",
            engine->releases};
    EXPECT_EQ(engine->teardown(), engine->teardown());
    EXPECT_EQ(engine->releases, 1) << "a second teardown released again";
    engine.reset();
    const testing_support::RunEventWords seen = testing_support::drainRunEvents(events, [](const std::string& line) {
        return line.starts_with("Scripted source") ? "log:" + line : std::string("log");
    });
    ran.words = seen.words;
    ran.error = testing_support::thrownText([&] {
        if (seen.endError) std::rethrow_exception(seen.endError);
    });
    return ran;
}

const std::string noAuthority =
    RunError(RunError::ArtifactNotReady{"the Scripted runtime authority was released early"}).what();

TEST(DecodeRunEngine, TheTokenLoopStopsAtTheStopTokenOrTheRequestedCount) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
        std::int64_t newTokens;
        std::vector<std::int64_t> generated;
    };
    const std::vector<Case> cases{
        {"the stop token ends the loop", {3, 4, stopToken, 5}, 8, {3, 4, stopToken}},
        {"the requested count ends it", {3, 4, 5, 6}, 3, {3, 4, 5}},
        {"a stop token from the prefill runs no decode pass", {stopToken, 4}, 8, {stopToken}},
        {"one requested token runs no decode pass", {3, 4}, 1, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = runScript(script(c.ids, c.newTokens));
        EXPECT_EQ(ran.ids, c.generated);
        // No authority: the run's last check refuses it, after every pass.
        EXPECT_EQ(ran.error, noAuthority);
        EXPECT_EQ(ran.releases, 1);
    }
}

TEST(DecodeRunEngine, EachPassReportsItsUnitsThenItsTokenAndTelemetry) {
    const Ran ran = runScript(script({3, 4}, 2));
    // Every unit report and every token is followed by a telemetry value.
    EXPECT_EQ(ran.words,
              (std::vector<std::string>{"accepted", "phase:prefill:unit 1/2", "telemetry", "phase:prefill:unit 2/2",
                                        "telemetry", "token:3", "telemetry", "phase:decode token 2:reading units",
                                        "phase:decode token 2:unit 1/2", "telemetry", "phase:decode token 2:unit 2/2",
                                        "telemetry", "token:4", "telemetry"}));
}

TEST(DecodeRunEngine, FaultsEndTheRunInTheFamilysWords) {
    struct Case {
        const char* name;
        Script script;
        std::vector<std::int64_t> generated;
        std::string error;
    };
    Script impossible = script({3, 4, 5}, 8);
    impossible.impossibleProgressAt = 1;
    Script shortPass = script({3, 4, 5}, 8);
    shortPass.shortPassAt = 1;
    Script over = script({3, 4, 5}, 8);
    over.footprint = budget + 1;
    Script atBudget = script({3, 4}, 2);
    atBudget.footprint = budget;
    Script noUnits = script({3, 4}, 2);
    noUnits.units = 0;
    const std::vector<Case> cases{
        {"an impossible progress report",
         impossible,
         {3, 4},
         RunError(RunError::ArtifactNotReady{"the Scripted workload reported an invalid unit progress boundary"})
             .what()},
        {"a pass one unit short",
         shortPass,
         {3},
         RunError(
             RunError::ArtifactNotReady{"the Scripted generation step returned incomplete units, token, or logits"})
             .what()},
        {"a peak one byte over the budget", over, {3}, RunError(RunError::BudgetExceeded{budget + 1, budget}).what()},
        {"a peak equal to the budget", atBudget, {3, 4}, noAuthority},
        {"an admitted workload without units",
         noUnits,
         {},
         RunError(RunError::ArtifactNotReady{"the admitted Scripted workload has no units or vocabulary"}).what()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = runScript(c.script);
        EXPECT_EQ(ran.ids, c.generated);
        EXPECT_EQ(ran.error, c.error);
        EXPECT_EQ(ran.releases, 1);
    }
}

TEST(DecodeRunEngine, AFamilysOwnHooksReplaceTheSharedDefaults) {
    Script own = script({3, 4, stopToken}, 8);
    own.ownWays = true;
    own.shortPassAt = 1;
    own.footprint = budget + 1;
    const Ran ran = runScript(own);
    // A short pass and a peak over the budget both pass, and without an authority the run finishes.
    EXPECT_EQ(ran.ids, (std::vector<std::int64_t>{3, 4, stopToken}));
    EXPECT_EQ(ran.error, "");
    EXPECT_EQ(ran.releases, 1);
    EXPECT_EQ(ran.words, (std::vector<std::string>{"accepted",
                                                   "log:Scripted source scripted/source@abc123; 2 units; read arena "
                                                   "4.0 KiB",
                                                   "phase:prefill:part 1 of 2",
                                                   "telemetry",
                                                   "phase:prefill:part 2 of 2",
                                                   "telemetry",
                                                   "token:3",
                                                   "log",
                                                   "phase:pass 1:opening",
                                                   "phase:pass 1:part 1 of 2",
                                                   "telemetry",
                                                   "phase:pass 1:part 2 of 2",
                                                   "telemetry",
                                                   "token:4",
                                                   "log",
                                                   "phase:pass 2:opening",
                                                   "phase:pass 2:part 1 of 2",
                                                   "telemetry",
                                                   "phase:pass 2:part 2 of 2",
                                                   "telemetry",
                                                   "token:7",
                                                   "log",
                                                   "finished"}));
}

TEST(DecodeRunEngine, AFamilysClockFiguresTrailAndFailureWordsReplaceTheDefaults) {
    const Ran shared = runScript(script({3, 4}, 2));
    Script own = script({3, 4}, 2);
    own.ownFigures = true;
    const Ran ran = runScript(own);
    EXPECT_EQ(ran.ids, shared.ids);
    // The prefill's stated half second and the timed decode pass give way to the family's clock.
    EXPECT_EQ(shared.passSeconds.front(), 0.5);
    EXPECT_EQ(ran.passSeconds, (std::vector<double>{0.25, 0.25}));
    // The shared trail opens at the thread's start; the family's at its first telemetry value.
    ASSERT_FALSE(shared.thermalTrail.empty());
    EXPECT_EQ(shared.thermalTrail.front().phase, "starting");
    ASSERT_EQ(ran.thermalTrail.size(), 1u);
    EXPECT_EQ(ran.thermalTrail.front().phase, "prefill");
    EXPECT_EQ(ran.thermalTrail.front().state, ThermalStateName::nominal);
    // Every telemetry value carries the family's allocator figures.
    ASSERT_EQ(ran.tensorFigures.size(), shared.tensorFigures.size());
    for (const auto& figures : ran.tensorFigures) EXPECT_EQ(figures, (std::vector<std::uint64_t>{11, 22, 33}));
    // The run's failure ends the stream in the family's words.
    EXPECT_EQ(shared.error, noAuthority);
    EXPECT_EQ(ran.error, RunError(RunError::Underlying{"scripted: " + noAuthority}).what());
}

}  // namespace
}  // namespace corvane
