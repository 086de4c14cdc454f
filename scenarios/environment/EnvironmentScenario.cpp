/*
 * Gathers facts about the machine and the process through two replaceable probes and turns them
 * into log lines, a headline and a JSON document. run() calls each probe once and builds all three
 * from those same readings, so they agree with each other. An absent footprint or volume size is
 * left out rather than shown as zero.
 */
#include "scenarios/environment/EnvironmentScenario.hpp"

#include <algorithm>

#include "scenarios/harness/ReportJSON.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

// Both lambdas probe when called, so each run takes new readings.
EnvironmentProbes EnvironmentProbes::system() {
    return {[](const std::string& path) { return EnvironmentReport::capture(path); },
            [] { return ProcessFootprint::current(); }};
}

namespace {

// Cuts at each newline and keeps empty pieces: "a\nb\n" gives "a", "b" and "", and empty text
// gives one empty line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Available plus used, held at the largest count rather than wrapping.
std::uint64_t budgetOf(const ProcessFootprint& footprint) {
    const std::uint64_t available = footprint.availableBytes.value_or(0);
    const std::uint64_t used = footprint.footprintBytes;
    // Subtracting first keeps the test itself from wrapping. With used = 10, available may be at
    // most UINT64_MAX - 10 before the result is pinned.
    return available > UINT64_MAX - used ? UINT64_MAX : available + used;
}

// Clamps before the cast, since casting -1 directly would give the largest 64-bit count.
std::uint64_t atLeastZero(std::int64_t value) { return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)); }

}  // namespace

ScenarioResult EnvironmentScenario::run(const ScenarioContext& context) {
    const std::string path = context.workingDirectory.string();
    const EnvironmentReport report = probes_.captureEnvironment(path);
    const std::optional<ProcessFootprint> footprint = probes_.footprint();
    const std::int64_t pageSize = report.device.pageSizeBytes;
    const std::string pageText = std::to_string(pageSize);

    std::vector<std::string> lines = splitLines(report.textLines());
    lines.push_back("page size: " + pageText + " B");
    // 16384 B is 16 KiB. The verdict goes only to the log; the plain size also goes into the
    // result.
    if (pageSize == 16384) {
        context.log("page size is 16 KiB here, as on the Mac \u2014 container alignment is free");
    } else {
        context.log("page size is " + pageText + " B, NOT the 16 KiB the container alignment assumes");
    }
    if (footprint) {
        lines.push_back("footprint: " + ByteSize::format(footprint->footprintBytes));
        lines.push_back("peak footprint: " + ByteSize::format(footprint->peakFootprintBytes));
        // A missing value is stated in the result, but the warning is logged only when a raised
        // memory limit was expected.
        if (!footprint->availableBytes) {
            lines.push_back("os_proc_available_memory: unavailable on this platform");
            if (expectsIncreasedMemoryLimit_) {
                context.log(
                    "no os_proc_available_memory here \u2014 the budget cannot be read, only inferred from "
                    "where a run dies");
            }
        } else {
            const std::uint64_t available = *footprint->availableBytes;
            lines.push_back("os_proc_available_memory: " + ByteSize::format(available));
            context.log("available to this process: " + ByteSize::format(available) + " (+ " +
                        ByteSize::format(footprint->footprintBytes) +
                        " already used = " + ByteSize::format(budgetOf(*footprint)) + " budget)");
        }
    }
    if (report.storage.volumeAvailableBytes) {
        lines.push_back("documents free: " + ByteSize::format(atLeastZero(*report.storage.volumeAvailableBytes)));
    }
    if (report.storage.volumeTotalBytes) {
        lines.push_back("documents volume: " + ByteSize::format(atLeastZero(*report.storage.volumeTotalBytes)));
    }
    lines.push_back("documents: " + path);
    // The remarks logged directly above come before these lines in the log and are not part of
    // result.lines.
    for (const std::string& line : lines) context.log(line);

    nlohmann::json payload{{"scenario", id()},
                           {"revision", std::string(BuildInfo::gitRevision())},
                           {"environment", report},
                           {"pageSizeBytes", pageSize},
                           {"workingDirectory", path}};
    // These keys appear only when the reading exists, so a reader can tell an unknown size from 0.
    if (footprint) payload["footprint"] = *footprint;
    if (report.storage.volumeAvailableBytes) {
        payload["volumeFreeBytes"] = atLeastZero(*report.storage.volumeAvailableBytes);
    }
    if (report.storage.volumeTotalBytes) payload["volumeTotalBytes"] = atLeastZero(*report.storage.volumeTotalBytes);

    ScenarioResult result;
    // A budget needs the available count; without it the headline gives the page size alone.
    if (footprint && footprint->availableBytes) {
        result.headline = "budget " + ByteSize::format(budgetOf(*footprint)) + ", page " + pageText + " B";
    } else {
        result.headline = "page " + pageText + " B";
    }
    result.lines = std::move(lines);
    // encodeReport leaves the text absent when encoding fails; HarnessController then records the
    // result but writes no file.
    result.json = encodeReport(std::move(payload)).text;
    result.jsonFilename = "environment.json";
    return result;
}

}  // namespace corvane
