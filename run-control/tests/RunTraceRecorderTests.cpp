/*
 * Drives the trace recorder against real files in temporary folders and reads back what reached
 * the disk. Callers hand over lines, which are written later on a writer queue, so a test waits
 * with waitUntilWritten before it reads the file. RecorderRig replaces the clock, the memory
 * readings and the writer, which makes heartbeat samples and failed writes repeatable. Most tests
 * go through make, writeLine or the heartbeat, then finish, and check which lines remain and in
 * which order. The last two work as a pair: one starts this program again as a child that writes
 * until it is killed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"

namespace corvane {
namespace {

const SystemTime turnStart{std::chrono::seconds{1'772'357'400}};  // 2026-03-01T09:30:00Z
const Uuid conversation = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Splits at line feeds and parses each piece, so a line cut short fails the test either as a
// missing line feed or as broken JSON.
std::vector<nlohmann::json> traceLines(const std::string& path) {
    const std::string text = readWholeFile(path, testFileCap);
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // EXPECT is used because ASSERT cannot return from a function that yields a value. The
        // break below then keeps the missing position from being used as a length.
        EXPECT_NE(end, std::string::npos) << "the trace ends inside a line";
        if (end == std::string::npos) break;
        lines.push_back(parseBoundedJSON<nlohmann::json>(std::string_view(text).substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

// A recorder whose heartbeat ticks only when the test calls it, with a clock and memory readings
// the test sets.
struct RecorderRig {
    // Declared first because directory is built from its path; members are initialised in the
    // order of declaration.
    TemporaryFolder folder{"corvane-traces-"};
    std::string directory = folder.path() + "/RunTraces";
    SystemTime now = turnStart;
    std::optional<RunTraceRecorder::MemoryReading> memory = RunTraceRecorder::MemoryReading{300, 400, std::nullopt};
    // Atomic because the writer counts on the queue while the test thread reads the number.
    std::atomic<int> writes{0};
    int failingWrite = 0;  // the 1-based write that fails; 0: none

    // The callbacks hold a pointer to the rig, so the rig has to outlive each recorder made from
    // it. The tests declare it first, which destroys it last.
    RunTraceRecorder::Options options() {
        RunTraceRecorder::Options options;
        options.readings.memory = [this] { return memory; };
        options.readings.compressed = [] { return std::optional<std::uint64_t>(); };
        options.readings.now = [this] { return now; };
        options.writer = [this](int descriptor, std::string_view bytes) {
            // The count rises before the comparison, so failingWrite = 2 lets the first write
            // through and fails the second. Returning here leaves the file untouched, as nothing
            // has been appended yet.
            if (++writes == failingWrite) return false;
            return RunTraceRecorder::appendAndSync(descriptor, bytes);
        };
        options.schedulesHeartbeat = false;
        return options;
    }
    // The rig never creates the RunTraces folder itself; make has to do that.
    std::shared_ptr<RunTraceRecorder> make(SystemTime start = turnStart) {
        return RunTraceRecorder::make(directory, conversation, start, false, options());
    }
};

RunTraceStart startLine() {
    RunTraceStart start;
    start.at = turnStart;
    start.conversation = conversation;
    start.declaredBudgetBytes = 1000;
    start.model = "kimi-k3";
    return start;
}

RunTraceEnd endLine() {
    RunTraceEnd end;
    end.at = turnStart;
    end.outcome = RunTraceOutcome::finished;
    return end;
}

// The name joins the conversation and the start in UTC to the second, 09:30:00 becoming T093000Z.
// The file exists, empty, as soon as make returns.
TEST(RunTraceRecorder, NamesTheFileByConversationAndStartSecond) {
    RecorderRig rig;
    const auto recorder = rig.make();
    ASSERT_NE(recorder, nullptr);
    EXPECT_EQ(std::filesystem::path(recorder->path()).filename(),
              "E621E1F8-C36C-495A-93FC-0C247A3E6E5F-20260301T093000Z.ndjson");
    EXPECT_EQ(std::filesystem::file_size(recorder->path()), 0u);
}

// The first trace gets a line before the others are made, so reopening or truncating its file
// would show as a wrong line count. The suffix counts up, and latest has to choose _2 over _1 and
// the plain name.
TEST(RunTraceRecorder, SameSecondTurnsGetNumberedNamesAndKeepTheEarlierTrace) {
    RecorderRig rig;
    const auto first = rig.make();
    ASSERT_NE(first, nullptr);
    first->writeLine(startLine());
    first->waitUntilWritten();
    const auto second = rig.make();
    const auto third = rig.make();
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(std::filesystem::path(second->path()).filename(),
              "E621E1F8-C36C-495A-93FC-0C247A3E6E5F-20260301T093000Z_1.ndjson");
    EXPECT_EQ(std::filesystem::path(third->path()).filename(),
              "E621E1F8-C36C-495A-93FC-0C247A3E6E5F-20260301T093000Z_2.ndjson");
    EXPECT_EQ(traceLines(first->path()).size(), 1u);
    EXPECT_EQ(RunRecordFile::latest(rig.directory, conversation), third->path());
}

// A regular file stands where a parent folder is needed, so creating the folder must fail. The
// caller gets a null pointer and no exception.
TEST(RunTraceRecorder, NoRecorderWhenTheFolderCannotBeMade) {
    RecorderRig rig;
    const std::string blocker = rig.folder.file("file");
    writeFileAtomically(blocker, std::string_view("x"));
    EXPECT_EQ(RunTraceRecorder::make(blocker + "/RunTraces", conversation, turnStart, false, rig.options()), nullptr);
}

// One start line, 50 tokens and one end make 52 lines. Token i therefore stands at position i + 1,
// which checks the order as well as the number.
TEST(RunTraceRecorder, WritesLinesInCallOrderAndEachEndsWithALineFeed) {
    RecorderRig rig;
    const auto recorder = rig.make();
    recorder->writeLine(startLine());
    for (int i = 0; i < 50; ++i) recorder->writeLine(RunTraceToken{std::nullopt, i, false, 0.01});
    recorder->finish(endLine());
    recorder->waitUntilWritten();
    const auto lines = traceLines(recorder->path());
    ASSERT_EQ(lines.size(), 52u);
    EXPECT_EQ(lines.front().at("kind"), "start");
    for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i + 1)].at("index"), i);
    EXPECT_EQ(lines.back().at("kind"), "end");
}

// JSON has no number for NaN, so token 2 cannot be written as one. That costs this line alone;
// unlike a failed write, it does not close the trace.
TEST(RunTraceRecorder, ALineWithANaNIsDroppedAndItsNeighboursKept) {
    RecorderRig rig;
    const auto recorder = rig.make();
    recorder->writeLine(RunTraceToken{std::nullopt, 1, false, 0.5});
    recorder->writeLine(RunTraceToken{std::nullopt, 2, false, std::numeric_limits<double>::quiet_NaN()});
    recorder->writeLine(RunTraceToken{std::nullopt, 3, false, 0.5});
    recorder->waitUntilWritten();
    const auto lines = traceLines(recorder->path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("index"), 1);
    EXPECT_EQ(lines[1].at("index"), 3);
    EXPECT_FALSE(recorder->isClosed());
}

TEST(RunTraceRecorder, AFailedWriteClosesTheTraceForGood) {
    RecorderRig rig;
    rig.failingWrite = 2;
    const auto recorder = rig.make();
    recorder->startHeartbeat(1000, turnStart);
    recorder->writeLine(startLine());
    // Waiting here makes the start line a write of its own, so the token that follows is the
    // second write, the one set to fail.
    recorder->waitUntilWritten();
    EXPECT_FALSE(recorder->isClosed());
    recorder->writeLine(RunTraceToken{std::nullopt, 0, false, 0.5});
    recorder->waitUntilWritten();
    EXPECT_TRUE(recorder->isClosed());
    // The trace is closed by now. None of the next three calls may reach the writer, which the
    // count of 2 confirms, and the heartbeat has to be stopped as well.
    recorder->writeLine(RunTraceToken{std::nullopt, 1, false, 0.5});
    recorder->sampleHeartbeat();
    recorder->finish(endLine());
    recorder->waitUntilWritten();
    EXPECT_FALSE(recorder->isHeartbeatRunning());
    EXPECT_EQ(rig.writes.load(), 2);
    const auto lines = traceLines(recorder->path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("kind"), "start");
}

// The first finish puts the end line after the start and one sample, which makes 3 lines. The
// sample, token and second finish that follow are dropped without an error.
TEST(RunTraceRecorder, FinishTwiceWritesOneEndAndNothingFollowsIt) {
    RecorderRig rig;
    const auto recorder = rig.make();
    recorder->writeLine(startLine());
    recorder->startHeartbeat(1000, turnStart);
    recorder->sampleHeartbeat();
    recorder->finish(endLine());
    recorder->sampleHeartbeat();
    recorder->writeLine(RunTraceToken{std::nullopt, 9, false, 0.5});
    recorder->finish(endLine());
    recorder->waitUntilWritten();
    const auto lines = traceLines(recorder->path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].at("source"), "timer");
    EXPECT_EQ(lines[2].at("kind"), "end");
    EXPECT_TRUE(recorder->isClosed());
}

TEST(RunTraceRecorder, HeartbeatStartsOnce) {
    RecorderRig rig;
    const auto recorder = rig.make();
    recorder->startHeartbeat(1000, turnStart);
    // The second call must change neither the budget nor the start time. Had the later start been
    // taken, the sample at 1.5 seconds would lie before it and could not report 1.5 elapsed.
    recorder->startHeartbeat(5, turnStart + std::chrono::seconds(9));
    EXPECT_TRUE(recorder->isHeartbeatRunning());
    EXPECT_EQ(recorder->basis().declaredBudgetBytes, 1000u);
    rig.now = turnStart + std::chrono::milliseconds(1500);
    recorder->sampleHeartbeat();
    recorder->waitUntilWritten();
    EXPECT_DOUBLE_EQ(traceLines(recorder->path()).at(0).at("elapsed").get<double>(), 1.5);
}

// With no phase or telemetry noted yet, a sample falls back on the starting values, such as stage
// "preparing" and 0 tokens. The whole object is compared, so an added or missing field fails the
// test too.
TEST(RunTraceRecorder, TimerSampleBeforeAnyEventReportsTheInitialBasis) {
    RecorderRig rig;
    const auto recorder = rig.make();
    recorder->startHeartbeat(1000, turnStart);
    // The difference of -3 seconds is reported as 0.0 elapsed.
    rig.now = turnStart - std::chrono::seconds(3);  // a clock that went backwards
    recorder->sampleHeartbeat();
    rig.memory.reset();  // no reading: no sample
    recorder->sampleHeartbeat();
    recorder->waitUntilWritten();
    const auto lines = traceLines(recorder->path());
    ASSERT_EQ(lines.size(), 1u);
    const nlohmann::json expected = {{"budgetedFootprintBytes", 0},
                                     {"declaredBudgetBytes", 1000},
                                     {"elapsed", 0.0},
                                     {"footprintBytes", 300},
                                     {"kind", "sample"},
                                     {"mlxActiveBytes", 0},
                                     {"mlxCacheBytes", 0},
                                     {"peakFootprintBytes", 0},
                                     {"phase", "submitted"},
                                     {"residentBytes", 400},
                                     {"source", "timer"},
                                     {"stage", "preparing"},
                                     {"tokens", 0}};
    EXPECT_EQ(lines[0], expected);
}

// The basis is what the next timer sample reports. Phases and telemetry each update it, and the
// two halves show which values survive an update that lacks them: the stage is kept, while the
// block and the sentry figures are cleared.
TEST(RunTraceRecorder, BasisFollowsPhasesAndTelemetry) {
    RecorderRig rig;
    const auto recorder = rig.make();
    recorder->notePhase(RunGenerationStage::prefill, "prefill", TraceBlock{3, 61});
    EXPECT_EQ(recorder->basis().stage, "prefill");
    EXPECT_EQ(recorder->basis().block, (TraceBlock{3, 61}));

    RunTelemetry telemetry;
    telemetry.phase = "layers";
    // The footprint of 50 is below the entry footprint of 80. The budgeted part is the difference,
    // held at 0 because an unsigned -30 would wrap to a huge number.
    telemetry.footprintBytes = 50;
    telemetry.setEntryFootprintBytes(80);
    telemetry.peakFootprintBytes = 90;
    telemetry.declaredBudgetBytes = 2000;
    telemetry.instrumentation =
        RunInstrumentationTelemetry{std::nullopt, std::nullopt, RunBudgetSentryTelemetry{4, 5, 6}};
    recorder->noteTelemetry(telemetry, TraceBlock{4, 61}, 12);
    auto basis = recorder->basis();
    EXPECT_EQ(basis.stage, "prefill");  // a telemetry without a stage keeps the basis's
    EXPECT_EQ(basis.phase, "layers");
    EXPECT_EQ(basis.budgetedFootprintBytes, 0u);  // footprint below the entry footprint
    EXPECT_EQ(basis.peakFootprintBytes, 90u);
    EXPECT_EQ(basis.entryFootprintBytes, 80u);
    EXPECT_EQ(basis.declaredBudgetBytes, 2000u);
    EXPECT_EQ(basis.sentryChecks, 4u);
    EXPECT_EQ(basis.sentryWorstOvershootBytes, 5u);
    EXPECT_EQ(basis.tokens, 12);

    telemetry.instrumentation.reset();
    telemetry.generationStage = RunGenerationStage::decode;
    recorder->noteTelemetry(telemetry, std::nullopt, 13);
    // A phase without a stage keeps "decode" from the telemetry before it and changes only the
    // phase name.
    recorder->notePhase(std::nullopt, "sampling", std::nullopt);
    basis = recorder->basis();
    EXPECT_EQ(basis.stage, "decode");
    EXPECT_EQ(basis.phase, "sampling");
    EXPECT_FALSE(basis.block.has_value());
    EXPECT_FALSE(basis.sentryChecks.has_value());

    recorder->startHeartbeat(1, turnStart);
    recorder->sampleHeartbeat();
    recorder->waitUntilWritten();
    const auto sample = traceLines(recorder->path()).at(0);
    // An absent block leaves both keys out of the line; they are not written as null or 0.
    EXPECT_FALSE(sample.contains("block"));
    EXPECT_FALSE(sample.contains("blockCount"));
    EXPECT_EQ(sample.at("stage"), "decode");
}

// Uses the recorder's own options, so the real timer, clock and writer work together here.
TEST(RunTraceRecorder, RealHeartbeatWritesTimerSamplesUntilFinish) {
    TemporaryFolder folder{"corvane-traces-"};
    const auto recorder = RunTraceRecorder::make(folder.path(), conversation, std::chrono::system_clock::now(), false);
    ASSERT_NE(recorder, nullptr);
    recorder->writeLine(startLine());
    recorder->startHeartbeat(1000, std::chrono::system_clock::now());
    // Waits for a first tick; no figure about its timing is asserted.
    for (int i = 0; i < 200 && std::filesystem::file_size(recorder->path()) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The start line alone can end the loop above, so this pause gives the timer room for the
    // sample expected as the second line.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    recorder->finish(endLine());
    recorder->waitUntilWritten();
    const auto lines = traceLines(recorder->path());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].at("source"), "timer");
    EXPECT_EQ(lines.back().at("kind"), "end");
}

// The 25 older traces have rising modification times. Keeping 19 of them removes numbers 0 to 5,
// so the oldest survivor is number 6, and the new trace brings the folder to 20.
TEST(RunTraceRecorder, WriterPrunesTheFolderToNineteenTracesBesidesItsOwn) {
    RecorderRig rig;
    std::filesystem::create_directories(rig.directory);
    for (int i = 0; i < 25; ++i) {
        // The date digit starts over after ten files: number 10 is named for day 00 although it is
        // newer than number 9 with day 09. Name order and age therefore disagree, and the check on
        // times shows that age decides.
        const std::string path = rig.directory + "/" + Uuid::random().text() + "-2026010" + std::to_string(i % 10) +
                                 "T0000" + std::to_string(10 + i) + "Z.ndjson";
        writeFileAtomically(path, std::string_view("{}\n"));
        const timespec times[2] = {{1'700'000'000 + i, 0}, {1'700'000'000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    const auto recorder = rig.make();
    ASSERT_NE(recorder, nullptr);
    recorder->waitUntilWritten();  // the folder's upkeep runs on the writer queue
    int traces = 0;
    for (const auto& entry : std::filesystem::directory_iterator(rig.directory)) {
        ++traces;
        // The new trace is left out, as the check is about which of the older ones were kept.
        if (entry.path() == recorder->path()) continue;
        struct stat facts {};
        ASSERT_EQ(::stat(entry.path().c_str(), &facts), 0);
        EXPECT_GE(facts.st_mtim.tv_sec, 1'700'000'000 + 6) << entry.path();
    }
    EXPECT_EQ(traces, 20);
}

// The writer the next test kills: it runs only when that test starts this executable again with
// the folder in CORVANE_TRACE_CHILD_FOLDER, and writes token lines until it is killed.
TEST(RunTraceRecorderChild, WritesUntilKilled) {
    const char* folder = std::getenv("CORVANE_TRACE_CHILD_FOLDER");
    if (folder == nullptr) GTEST_SKIP() << "run by TraceOfAKilledProcessHoldsOnlyCompleteLines";
    const auto recorder = RunTraceRecorder::make(folder, conversation, turnStart, false);
    // The parent expects death by signal, so leaving with a status makes its WIFSIGNALED check
    // fail.
    if (!recorder) std::_Exit(2);
    recorder->writeLine(startLine());
    for (std::int64_t i = 0;; ++i) {
        recorder->writeLine(RunTraceToken{std::nullopt, i, false, 0.001});
        // Waiting after every 64 lines keeps the endless loop from running far ahead of the disk
        // and piling up lines in memory.
        if (i % 64 == 63) recorder->waitUntilWritten();
    }
}

// A process killed while it writes leaves only whole lines: each line is appended whole and synced
// before the writer takes the next ones.
TEST(RunTraceRecorder, TraceOfAKilledProcessHoldsOnlyCompleteLines) {
    TemporaryFolder folder{"corvane-traces-"};
    // Everything the child needs is prepared before the fork: it only replaces itself with this
    // executable, running the writer above.
    const std::string variable = "CORVANE_TRACE_CHILD_FOLDER=" + folder.path();
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
    // The environment stores only the pointer, so variable has to live until execve has run. The
    // cast is needed because the array type asks for non-const characters.
    environment.push_back(const_cast<char*>(variable.c_str()));
    environment.push_back(nullptr);
    // After the fork this link still leads to the same test program, so the child runs the same
    // build without knowing its location.
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=RunTraceRecorderChild.WritesUntilKilled";
    char* arguments[] = {program.data(), filter.data(), nullptr};
    // execve returns only when it fails. The child then leaves through _exit with 127, which skips
    // exit handlers and buffers copied from the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execve(program.c_str(), arguments, environment.data());
        ::_exit(127);
    }
    // The child uses the same conversation and start in a fresh folder, so the parent can work out
    // the file name without hearing from it.
    const std::string path = folder.path() + "/" + RunTraceRecorder::fileName(conversation, turnStart);
    for (int i = 0; i < 4000; ++i) {
        std::error_code error;
        // On an error such as a file not yet created, file_size returns the largest value, which
        // is above 8192 too. Only the error check keeps that from ending the wait early. The loop
        // gives up after 4000 * 5 ms, 20 seconds.
        if (std::filesystem::file_size(path, error) > 8192 && !error) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Shows that the child was still running when the signal came; a skipped test, a missing
    // recorder or a failed execve would have ended it with a status.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string text = readWholeFile(path, testFileCap);
    ASSERT_GT(text.size(), 8192u);
    EXPECT_EQ(text.back(), '\n') << "a cut line after the last complete one";
    const auto lines = traceLines(path);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("kind"), "start");
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].at("index"), static_cast<std::int64_t>(i - 1));
    EXPECT_EQ(RunTraceRecorder::tokenIDState(path), TraceTokenIDState::clean);
}

}  // namespace
}  // namespace corvane
