/*
 * Runs EnvironmentScenario on made-up figures and checks the exact wording of its log, result
 * lines, headline and JSON document. runEnvironment turns a page size, an optional footprint and
 * optional volume figures into probes, runs the scenario once and returns what it left behind. An
 * absent optional stands for a figure the platform could not supply. Runs share no state, so the
 * tests can come in any order.
 */
#include "scenarios/environment/EnvironmentScenario.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane {
namespace {

// logged holds the lines sent to the context during the run, result.lines those returned at the
// end, and document is result.json parsed. The two lists word the same fact differently ("page
// size is 4096 B, ..." against "page size: 4096 B"), so a test has to look in the right one.
struct EnvironmentRun {
    ScenarioResult result;
    std::vector<std::string> logged;
    nlohmann::json document;
};

EnvironmentRun runEnvironment(std::int64_t pageSize, std::optional<ProcessFootprint> footprint,
                              std::optional<std::int64_t> free, std::optional<std::int64_t> total,
                              bool expectsIncreasedMemoryLimit = true) {
    EnvironmentProbes probes;
    // The string argument is ignored and the figures are captured by value, so the report is the
    // same however often it is asked for.
    probes.captureEnvironment = [=](const std::string&) {
        EnvironmentReport report;
        report.device.pageSizeBytes = pageSize;
        report.storage.volumeAvailableBytes = free;
        report.storage.volumeTotalBytes = total;
        return report;
    };
    probes.footprint = [=] { return footprint; };
    EnvironmentScenario scenario(expectsIncreasedMemoryLimit, probes);
    EnvironmentRun run;
    // The log callback writes into run by reference, so the context must not be used after this
    // function returns. The stop check answers no throughout.
    ScenarioContext context{"/work/here", [&](const std::string& line) { run.logged.push_back(line); },
                            [](const ScenarioProgress&) {}, [] { return false; }};
    run.result = scenario.run(context);
    // value() throws when the scenario returned no document, which fails the test here instead of
    // at a later key.
    run.document = nlohmann::json::parse(run.result.json.value());
    return run;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

ProcessFootprint footprintOf(std::uint64_t used, std::optional<std::uint64_t> available) {
    ProcessFootprint footprint;
    footprint.footprintBytes = used;
    footprint.peakFootprintBytes = used;
    footprint.availableBytes = available;
    return footprint;
}

TEST(EnvironmentScenario, ThePageSizeVerdictAndLine) {
    const EnvironmentRun linux = runEnvironment(4096, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(linux.logged.front(), "page size is 4096 B, NOT the 16 KiB the container alignment assumes");
    EXPECT_TRUE(contains(linux.result.lines, "page size: 4096 B"));
    EXPECT_EQ(linux.result.headline, "page 4096 B");
    EXPECT_EQ(linux.document["pageSizeBytes"], 4096);

    // 16384 B is 16 KiB, so the verdict in the log changes, while the result line still gives
    // plain bytes.
    const EnvironmentRun mac = runEnvironment(16384, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(mac.logged.front(), "page size is 16 KiB here, as on the Mac \u2014 container alignment is free");
    EXPECT_TRUE(contains(mac.result.lines, "page size: 16384 B"));
}

TEST(EnvironmentScenario, AnAvailableFigureNamesTheBudget) {
    // 1024 B used and 3072 B available make 4096 B, the 4.0 KiB budget; the headline shows this
    // sum, not the available figure.
    const EnvironmentRun run = runEnvironment(4096, footprintOf(1024, 3072), 10, 20);
    EXPECT_TRUE(contains(run.logged, "available to this process: 3.0 KiB (+ 1.0 KiB already used = 4.0 KiB budget)"));
    EXPECT_TRUE(contains(run.result.lines, "os_proc_available_memory: 3.0 KiB"));
    EXPECT_EQ(run.result.headline, "budget 4.0 KiB, page 4096 B");
    EXPECT_EQ(run.document["footprint"]["footprintBytes"], 1024);
    EXPECT_EQ(run.result.jsonFilename, "environment.json");
}

TEST(EnvironmentScenario, WithoutAnAvailableFigureOnlyThePageIsInTheHeadline) {
    const EnvironmentRun run = runEnvironment(4096, footprintOf(1024, std::nullopt), std::nullopt, std::nullopt);
    EXPECT_TRUE(contains(run.result.lines, "os_proc_available_memory: unavailable on this platform"));
    EXPECT_TRUE(contains(run.logged,
                         "no os_proc_available_memory here \u2014 the budget cannot be read, only inferred from where "
                         "a run dies"));
    EXPECT_EQ(run.result.headline, "page 4096 B");
    // The same figures with no increased limit expected: the line about the unreadable budget is
    // then left out of the log.
    const EnvironmentRun quiet =
        runEnvironment(4096, footprintOf(1024, std::nullopt), std::nullopt, std::nullopt, false);
    EXPECT_EQ(std::count_if(quiet.logged.begin(), quiet.logged.end(),
                            [](const std::string& line) { return line.starts_with("no os_proc"); }),
              0);
}

TEST(EnvironmentScenario, AFailedFootprintQueryLeavesOutItsLinesAndKey) {
    const EnvironmentRun run = runEnvironment(4096, std::nullopt, std::nullopt, std::nullopt);
    for (const std::string& line : run.result.lines) EXPECT_FALSE(line.starts_with("footprint: ")) << line;
    EXPECT_FALSE(run.document.contains("footprint"));
    EXPECT_FALSE(run.document.contains("volumeFreeBytes"));
    EXPECT_FALSE(run.document.contains("volumeTotalBytes"));
    EXPECT_EQ(run.result.lines.back(), "documents: /work/here");
}

TEST(EnvironmentScenario, ANegativeVolumeFigureIsWrittenAsZero) {
    // -5 becomes 0 in the text and in the document, while 2048 is kept, as 2.0 KiB in one and as
    // the plain number in the other.
    const EnvironmentRun run = runEnvironment(4096, std::nullopt, -5, 2048);
    EXPECT_TRUE(contains(run.result.lines, "documents free: 0 B"));
    EXPECT_TRUE(contains(run.result.lines, "documents volume: 2.0 KiB"));
    EXPECT_EQ(run.document["volumeFreeBytes"], 0);
    EXPECT_EQ(run.document["volumeTotalBytes"], 2048);
}

}  // namespace
}  // namespace corvane
