// Test support for the decode engines' and runners' tests: a run's events collected as short words
// until the stream ends (with the terminal summary, the error the stream ended with and the log
// lines), the text of what a piece of work threw, a request of prompt ids, and a telemetry sampler
// that reports a settable footprint.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runners/telemetry/HarnessTelemetry.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane::testing_support {

struct RunEventWords {
    // accepted, the log word, phase:<name>:<detail>, telemetry, summary, token:<id>, finished and
    // cancelled, in the stream's order.
    std::vector<std::string> words;
    // The terminal event's summary.
    std::optional<RunSummary> terminalSummary;
    // The error the stream ended with.
    std::exception_ptr endError;
    // The log lines in full.
    std::vector<std::string> logs;
};

// Reads `events` to its end; a log line's word is `logWord(line)`.
RunEventWords drainRunEvents(AsyncStream<RunEvent>& events,
                             const std::function<std::string(const std::string&)>& logWord);

// The text of what `work` threw; empty when it returned.
std::string thrownText(const std::function<void()>& work);

// A request for `model`'s runner: the prompt's ids from the artifact at `root`, within `budgetBytes`,
// for at most `newTokens` new ids.
RunRequest idsRequest(ModelID model, const std::string& root, std::vector<std::int64_t> prompt,
                      std::uint64_t budgetBytes, std::int64_t newTokens);

// Every sample reports `footprint` now as the footprint and its peak, in a nominal thermal state.
std::function<HarnessTelemetry(std::uint64_t)> settableFootprintSampler(
    std::shared_ptr<std::atomic<std::uint64_t>> footprint);

}  // namespace corvane::testing_support
