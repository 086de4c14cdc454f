/*
 * Takes HarnessController through whole runs on one thread, with the clock, task starter, echo and
 * telemetry replaced. A start logs its header at once and hands the run's body to pendingRuns;
 * what the body logs, reports or returns reaches the controller later, when the ManualMainExecutor
 * is drained. runPending does both steps, while tests that look between them take the bodies out
 * and drain by hand. The outcome is read back from the controller's status, log, results and
 * written files.
 */
#include "scenarios/harness/HarnessController.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/StrictValue.hpp"

namespace corvane {
namespace {

// A scenario whose run does what the test sets: return a result or throw, checking the stop flag
// first when asked to.
class FakeScenario final : public HarnessScenario {
public:
    // Must be set before the scenario is run, because calling an empty std::function throws
    // std::bad_function_call.
    std::function<ScenarioResult(const ScenarioContext&)> body;
    // One id for all fakes, so successive runs in a controller use the same key, "fake", in
    // results.
    std::string id() const override { return "fake"; }
    std::string title() const override { return "Fake"; }
    std::string summary() const override { return "a test scenario"; }
    ScenarioResult run(const ScenarioContext& context) override { return body(context); }
};

std::chrono::system_clock::time_point at(int seconds) {
    // 2026-01-02T03:04:05Z plus `seconds`.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045 + seconds));
}

// A controller whose run bodies wait until the test starts them and whose clock the test sets.
struct HarnessFixture {
    // The order of the members matters: controller is declared last, so the fixture lets go of it
    // first, while the executor, the folder and the vectors its services write to still exist.
    ManualMainExecutor main;
    TemporaryFolder folder;
    std::vector<std::function<void()>> pendingRuns;
    std::vector<std::string> echoed;
    // Seconds after the fixed start time. It moves only when a test sets it, so runs without a
    // change between them carry the same stamp.
    int clock = 0;
    std::shared_ptr<HarnessController> controller;

    // The services capture this, so a fixture must stay where it was built. An empty working path
    // selects the fixture's own temporary folder.
    explicit HarnessFixture(std::int64_t maximumLogLines = 100, std::filesystem::path working = {}) {
        HarnessController::Services services;
        services.now = [this] { return at(clock); };
        services.startTask = [this](std::function<void()> body) { pendingRuns.push_back(std::move(body)); };
        services.echo = [this](const std::string& line) { echoed.push_back(line); };
        // Fills in nothing but the budget, so no expectation depends on the memory or heat of the
        // machine running the tests.
        services.sample = [](std::uint64_t budget) {
            HarnessTelemetry sample;
            sample.declaredBudgetBytes = budget;
            return sample;
        };
        controller = HarnessController::create(main, working.empty() ? std::filesystem::path(folder.path()) : working,
                                               maximumLogLines, services);
    }
    // The list is moved out before the loop because a body that started another run would grow the
    // vector being walked; such a run waits for the next call. The drain has to follow the bodies,
    // since their lines and their finish are queued on the main executor.
    void runPending() {
        auto runs = std::move(pendingRuns);
        pendingRuns.clear();
        for (auto& run : runs) run();
        main.drain();
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& line : controller->log()) out.push_back(line.text);
        return out;
    }
};

// The result is captured by value and copied out on each run, so the scenario can be started again
// with the same outcome.
std::shared_ptr<FakeScenario> returning(ScenarioResult result) {
    auto scenario = std::make_shared<FakeScenario>();
    scenario->body = [result](const ScenarioContext&) { return result; };
    return scenario;
}

TEST(HarnessController, AStartWhileRunningChangesNothing) {
    HarnessFixture f;
    f.controller->start(returning({"H", {}, std::nullopt, std::nullopt}), 7);
    const auto lines = f.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "=== Fake \u2014 2026-01-02T03:04:05Z ===");
    EXPECT_TRUE(lines[1].starts_with("revision "));
    // The first body has not begun, yet the controller already counts as running, so this start is
    // refused: no line is added, no second body is queued and the budget stays 7 instead of 9.
    f.controller->start(returning({"other", {}, std::nullopt, std::nullopt}), 9);
    EXPECT_EQ(f.texts(), lines);
    EXPECT_EQ(f.pendingRuns.size(), 1u);
    EXPECT_EQ(f.controller->declaredBudgetBytes(), 7u);
    EXPECT_EQ(f.controller->status(), (HarnessController::Status{HarnessController::Status::Kind::running, "Fake"}));
    f.runPending();
    EXPECT_EQ(f.controller->status(), (HarnessController::Status{HarnessController::Status::Kind::finished, "H"}));
}

TEST(HarnessController, AStopRequestReachesTheRunOnlyWhileItRuns) {
    HarnessFixture f;
    f.controller->requestStop();
    EXPECT_TRUE(f.texts().empty());
    EXPECT_FALSE(f.controller->isCancelRequested());

    auto scenario = std::make_shared<FakeScenario>();
    scenario->body = [](const ScenarioContext& context) -> ScenarioResult {
        context.checkCancellation();
        return {"done", {}, std::nullopt, std::nullopt};
    };
    std::vector<HarnessController::Status> finished;
    f.controller->onRunFinished = [&](const HarnessController::Status& status) { finished.push_back(status); };
    f.controller->start(scenario, 0);
    // The body is still pending, so it meets the flag at its first checkCancellation and throws.
    // The request is logged at once, but the failure shows only after runPending.
    f.controller->requestStop();
    EXPECT_TRUE(f.controller->isCancelRequested());
    EXPECT_EQ(f.texts().back(), "stop requested \u2014 the scenario will end at its next checkpoint");
    f.runPending();
    EXPECT_EQ(f.texts().back(), "FAILED: cancelled");
    EXPECT_EQ(f.controller->status(),
              (HarnessController::Status{HarnessController::Status::Kind::failed, "cancelled"}));

    // After the run a stop request does nothing; the next start clears the flag.
    const auto before = f.texts();
    f.controller->requestStop();
    EXPECT_EQ(f.texts(), before);
    // The same scenario now finishes, which it could not do if the flag of the earlier request
    // were still set.
    f.controller->start(scenario, 0);
    EXPECT_FALSE(f.controller->isCancelRequested());
    f.runPending();
    EXPECT_EQ(f.controller->status().kind, HarnessController::Status::Kind::finished);
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[0].kind, HarnessController::Status::Kind::failed);
    EXPECT_EQ(finished[1].kind, HarnessController::Status::Kind::finished);
}

TEST(HarnessController, AFailureIsLoggedAfterFAILEDAndKeepsEarlierResults) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string message;
    };
    // A notReady error gets "not ready: " before its text. The other messages come through as they
    // are, also for an exception that is not a ScenarioError.
    const std::vector<Case> cases{
        {"not ready", [] { throw ScenarioError::notReady("R"); }, "not ready: R"},
        {"failed", [] { throw ScenarioError::failed("M"); }, "M"},
        {"cancelled", [] { throw ScenarioError::cancelled(); }, "cancelled"},
        {"any other error", [] { throw std::runtime_error("disk gone"); }, "disk gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HarnessFixture f;
        // A good run comes first, under the id the failing run will use. The failure must neither
        // remove nor replace this entry in results.
        f.controller->start(returning({"kept", {}, std::nullopt, std::nullopt}), 0);
        f.runPending();
        auto scenario = std::make_shared<FakeScenario>();
        scenario->body = [raise = c.raise](const ScenarioContext&) -> ScenarioResult {
            raise();
            // Not reached, since each raise throws.
            return {};
        };
        f.controller->start(scenario, 0);
        f.runPending();
        EXPECT_EQ(f.texts().back(), "FAILED: " + c.message);
        EXPECT_EQ(f.controller->status(),
                  (HarnessController::Status{HarnessController::Status::Kind::failed, c.message}));
        ASSERT_EQ(f.controller->results().count("fake"), 1u);
        EXPECT_EQ(f.controller->results().at("fake").headline, "kept");
    }
}

TEST(HarnessController, AResultWithoutADocumentLogsItsLinesAndWritesNothing) {
    HarnessFixture f;
    // A file name without a document is not enough to write a file. The headline is logged as it
    // stands and the lines follow it, indented by two spaces.
    f.controller->start(returning({"H", {"A", "B"}, std::nullopt, std::string("x.json")}), 0);
    f.runPending();
    const auto lines = f.texts();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), (std::vector<std::string>{"H", "  A", "  B"}));
    EXPECT_TRUE(f.controller->writtenFiles().empty());
    EXPECT_TRUE(std::filesystem::is_empty(f.folder.path()));
}

TEST(HarnessController, ResultFilesAreStampedAndTheSameSecondReplacesTheFirst) {
    HarnessFixture f;
    f.controller->start(returning({"first", {}, std::string("{\"a\":1}"), std::string("environment.json")}), 0);
    f.runPending();
    // The clock has not moved, so both runs produce 20260102-030405-environment.json. The second
    // replaces the first on disk, yet writtenFiles lists the name twice, once per write. The text
    // {"a":2} has 7 characters, hence "(7 B)".
    f.controller->start(returning({"second", {}, std::string("{\"a\":2}"), std::string("environment.json")}), 0);
    f.runPending();
    const std::string name = "20260102-030405-environment.json";
    EXPECT_EQ(f.controller->writtenFiles(), (std::vector<std::string>{name, name}));
    EXPECT_EQ(f.texts().back(), "wrote " + name + " (7 B)");
    std::ifstream in(f.folder.file(name));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "{\"a\":2}");

    // 61 seconds after 03:04:05 is 03:05:06, which gives a new name and leaves the earlier file
    // alone.
    f.clock = 61;
    f.controller->start(returning({"third", {}, std::string("{}"), std::string("environment.json")}), 0);
    f.runPending();
    EXPECT_EQ(f.controller->writtenFiles().back(), "20260102-030506-environment.json");
}

TEST(HarnessController, AnUnwritableFolderCostsOnlyTheFile) {
    TemporaryFolder folder;
    // Neither "missing" nor "deeper" exists, so no file can be opened there. The run still
    // finishes and keeps its result; the text of the failure goes both to the log and to
    // resultWriteFailure.
    HarnessFixture f(100, folder.file("missing/deeper"));
    f.controller->start(returning({"H", {}, std::string("{}"), std::string("r.json")}), 0);
    f.runPending();
    EXPECT_TRUE(f.texts().back().starts_with("could not write 20260102-030405-r.json: ")) << f.texts().back();
    EXPECT_TRUE(f.controller->writtenFiles().empty());
    EXPECT_EQ(f.controller->results().count("fake"), 1u);
    EXPECT_EQ(f.controller->status().kind, HarnessController::Status::Kind::finished);
    ASSERT_TRUE(f.controller->resultWriteFailure()) << "a program running the scenario can tell";
    EXPECT_EQ(*f.controller->resultWriteFailure(), f.texts().back());
}

TEST(HarnessController, AWrittenResultLeavesNoWriteFailure) {
    TemporaryFolder folder;
    HarnessFixture f(100, folder.path());
    f.controller->start(returning({"H", {}, std::string("{}"), std::string("r.json")}), 0);
    f.runPending();
    EXPECT_EQ(f.controller->writtenFiles().size(), 1u);
    EXPECT_FALSE(f.controller->resultWriteFailure());
}

TEST(HarnessController, TheLogKeepsItsNewestLinesAndEchoesEveryOne) {
    HarnessFixture f(3);
    for (int i = 1; i <= 5; ++i) f.controller->appendLog("line " + std::to_string(i));
    EXPECT_EQ(f.texts(), (std::vector<std::string>{"line 3", "line 4", "line 5"}));
    EXPECT_EQ(f.echoed.size(), 5u);

    // A limit of 0 means that no line is kept, not that the log is unlimited.
    HarnessFixture none(0);
    none.controller->appendLog("gone");
    EXPECT_TRUE(none.texts().empty());
    EXPECT_EQ(none.echoed, (std::vector<std::string>{"gone"}));
}

TEST(HarnessController, TheTranscriptStampsEachLineInUTC) {
    HarnessFixture f;
    f.controller->appendLog("one");
    // The first line keeps its old stamp after this change, so the time is taken when a line is
    // added and not when the transcript is built. Line breaks stand between lines, with none after
    // the last.
    f.clock = 1;
    f.controller->appendLog("two");
    EXPECT_EQ(f.controller->logTranscript(), "2026-01-02T03:04:05Z one\n2026-01-02T03:04:06Z two");
    f.controller->clearLog();
    EXPECT_EQ(f.controller->logTranscript(), "");
}

TEST(HarnessController, ARunWhoseControllerIsGoneFinishesAndKeepsNothing) {
    auto f = std::make_unique<HarnessFixture>();
    bool ran = false;
    auto scenario = std::make_shared<FakeScenario>();
    scenario->body = [&ran](const ScenarioContext& context) -> ScenarioResult {
        context.log("late line");
        context.report({"phase", std::nullopt, "detail", std::nullopt, 0, std::nullopt, std::nullopt});
        ran = true;
        return {"H", {}, std::string("{}"), std::string("late.json")};
    };
    f->controller->start(scenario, 0);
    // The body is taken out so that it can still run once the controller has gone.
    auto pending = std::move(f->pendingRuns);
    const std::filesystem::path folder = f->folder.path();
    // Gives up the fixture's reference while the run is queued. The body must then work without a
    // controller: its line, its progress and its finish are still posted, but find nothing to act
    // on.
    f->controller.reset();
    for (auto& run : pending) run();
    EXPECT_EQ(f->main.drain(), 3);  // the line, the progress and the finish, each dropped
    EXPECT_TRUE(ran);
    // The body returned a document named late.json, so an empty folder shows that no file is
    // written for a controller that is gone.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(HarnessController, ObserversHearOfAChangeBeforeItHappens) {
    HarnessFixture f;
    std::vector<std::pair<HarnessController::Property, HarnessController::Status::Kind>> heard;
    // The status is read inside the call. Hearing idle for the change to running shows that
    // observers are told before the value is set, so one that needs the new value has to read it
    // afterwards.
    f.controller->addObserver(
        [&](HarnessController::Property property) { heard.emplace_back(property, f.controller->status().kind); });
    f.controller->start(returning({"H", {}, std::nullopt, std::nullopt}), 0);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().first, HarnessController::Property::status);
    EXPECT_EQ(heard.front().second, HarnessController::Status::Kind::idle);
}

TEST(HarnessController, ProgressReachesTheControllerOnTheMainExecutor) {
    HarnessFixture f;
    auto scenario = std::make_shared<FakeScenario>();
    scenario->body = [](const ScenarioContext& context) -> ScenarioResult {
        context.report({"reading", 0.5, "half", std::nullopt, 10, std::nullopt, std::nullopt});
        return {"H", {}, std::nullopt, std::nullopt};
    };
    f.controller->start(scenario, 0);
    // runPending would also drain the executor and hide the moment between the report being sent
    // and its arrival, so the bodies are run by hand.
    auto pending = std::move(f.pendingRuns);
    f.pendingRuns.clear();
    for (auto& run : pending) run();
    EXPECT_FALSE(f.controller->progress().has_value());
    f.main.drain();
    // The drain has delivered the finish as well, so the last progress stays readable after the
    // run.
    ASSERT_TRUE(f.controller->progress().has_value());
    EXPECT_EQ(f.controller->progress()->detail, "half");
}

TEST(HarnessTelemetryJSON, AnAbsentAvailableFigureIsLeftOutAndReadBack) {
    HarnessTelemetry sample;
    sample.footprintBytes = 1;
    sample.peakFootprintBytes = 6ull << 30;
    sample.declaredBudgetBytes = 8ull << 30;
    sample.thermalState = "nominal";
    const nlohmann::json json = sample;
    EXPECT_FALSE(json.contains("availableBytes"));
    EXPECT_EQ(json.get<HarnessTelemetry>(), sample);
    // 6 GiB of an 8 GiB budget is 0.75.
    EXPECT_DOUBLE_EQ(sample.peakBudgetFraction(), 0.75);
    sample.availableBytes = 5;
    EXPECT_EQ(nlohmann::json(sample).get<HarnessTelemetry>(), sample);

    // availableBytes may be absent, but thermalState may not: reading throws instead of filling in
    // a default.
    nlohmann::json missing = json;
    missing.erase("thermalState");
    EXPECT_THROW((void)missing.get<HarnessTelemetry>(), StrictReadError);
    HarnessTelemetry noBudget;
    noBudget.peakFootprintBytes = 5;
    // With a budget of 0 the fraction is defined as 0, which avoids dividing 5 by 0.
    EXPECT_EQ(noBudget.peakBudgetFraction(), 0);
}

}  // namespace
}  // namespace corvane
