// Test support: one V4.1 run through the runner's start, its event stream read to the end on the
// test's thread (ids, log lines, phases, the terminal summary or the stream's error) and both
// streams drained, then the runner dropped so that its decode thread is joined.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane::v41runnertest {

struct V41RunOutcome {
    std::vector<std::int64_t> ids;
    std::vector<std::string> logs;
    std::vector<RunPhase> phases;
    std::optional<RunSummary> summary;
    bool cancelled = false;
    // The stream's error, when it ended with one.
    std::optional<RunError> runError;
    std::string error;
    // The weight bytes the run's payload flow reported, dense and routed.
    std::uint64_t payloadBytes = 0;
    // Whether the run sent its acceptance, and the pin plan it announced.
    bool accepted = false;
    std::optional<PinPlan> pinPlan;

    // The run document of the summary (null without one).
    nlohmann::json document() const {
        if (!summary || !summary->resultJSON) return nullptr;
        return nlohmann::json::parse(summary->resultJSON->begin(), summary->resultJSON->end());
    }
    std::string logitsDigest() const {
        return summary && summary->logitsDigest ? summary->logitsDigest->hex : std::string();
    }
};

inline V41RunOutcome driveV41Run(std::unique_ptr<DeepSeekV41DecodeRunner> runner, const RunRequest& request) {
    V41RunOutcome run;
    RunSession session = runner->start(request);
    try {
        while (auto event = session.events.next()) {
            if (const auto* token = event->as<RunEvent::Token>()) run.ids.push_back(token->token.tokenID);
            if (const auto* log = event->as<RunEvent::Log>()) run.logs.push_back(log->line);
            if (const auto* accepted = event->as<RunEvent::Accepted>()) {
                run.accepted = true;
                run.pinPlan = accepted->acceptance.pinPlan;
            }
            if (const auto* phase = event->as<RunEvent::Phase>()) run.phases.push_back(phase->phase);
            if (const auto* finished = event->as<RunEvent::Finished>()) run.summary = finished->summary;
            if (const auto* cancelled = event->as<RunEvent::Cancelled>()) {
                run.summary = cancelled->summary;
                run.cancelled = true;
            }
        }
    } catch (const RunError& error) {
        run.runError = error;
        run.error = error.what();
    } catch (const std::exception& error) {
        run.error = error.what();
    }
    if (session.payloadFlow) {
        while (const auto sample = session.payloadFlow->next()) {
            run.payloadBytes += sample->deterministicBytes + sample->expertBytes;
        }
    }
    runner.reset();  // joins the decode thread
    return run;
}

// The entries below `folder`, relative, at any depth.
inline std::set<std::string> treeBelow(const std::filesystem::path& folder) {
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        entries.insert(std::filesystem::relative(entry.path(), folder).string());
    }
    return entries;
}

}  // namespace corvane::v41runnertest
