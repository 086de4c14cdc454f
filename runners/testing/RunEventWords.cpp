/*
 * Helpers that let a test compare a run's event stream as a plain list of words, and that build
 * the inputs of such a run. The drain pulls events until the stream ends or throws, and returns
 * what it gathered in both cases. The request and the sampler give the run its prompt ids and a
 * footprint that the test can move while the run goes on.
 */
#include "runners/testing/RunEventWords.hpp"

#include <utility>

namespace corvane::testing_support {

RunEventWords drainRunEvents(AsyncStream<RunEvent>& events,
                             const std::function<std::string(const std::string&)>& logWord) {
    RunEventWords seen;
    while (true) {
        std::optional<RunEvent> event;
        try {
            event = events.next();
        } catch (...) {
            // Kept instead of rethrown, so a test can still check the words that came before the
            // failure.
            seen.endError = std::current_exception();
            break;
        }
        if (!event) break;
        // Reading goes on after a terminal event, so anything the stream delivers behind it shows
        // up in the words; a second terminal event would replace the summary.
        if (const auto* f = event->as<RunEvent::Finished>()) {
            seen.words.push_back("finished");
            seen.terminalSummary = f->summary;
        }
        if (const auto* c = event->as<RunEvent::Cancelled>()) {
            seen.words.push_back("cancelled");
            seen.terminalSummary = c->summary;
        }
        if (event->as<RunEvent::Accepted>()) seen.words.push_back("accepted");
        if (const auto* l = event->as<RunEvent::Log>()) {
            seen.words.push_back(logWord(l->line));
            seen.logs.push_back(l->line);
        }
        if (const auto* p = event->as<RunEvent::Phase>()) {
            seen.words.push_back("phase:" + p->phase.name + ":" + p->phase.detail);
        }
        if (event->as<RunEvent::Telemetry>()) seen.words.push_back("telemetry");
        if (event->as<RunEvent::PhaseSummary>()) seen.words.push_back("summary");
        if (const auto* t = event->as<RunEvent::Token>()) {
            seen.words.push_back("token:" + std::to_string(t->token.tokenID));
        }
    }
    return seen;
}

// Something thrown that is not a std::exception passes through to the caller.
std::string thrownText(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

RunRequest idsRequest(ModelID model, const std::string& root, std::vector<std::int64_t> prompt,
                      std::uint64_t budgetBytes, std::int64_t newTokens) {
    RunRequest request;
    request.model = model;
    request.artifact.root = root;
    request.prompt = Prompt::tokenIDs(std::move(prompt));
    request.memoryBudgetBytes = budgetBytes;
    request.maximumNewTokens = newTokens;
    return request;
}

std::function<HarnessTelemetry(std::uint64_t)> settableFootprintSampler(
    std::shared_ptr<std::atomic<std::uint64_t>> footprint) {
    // The sampler shares ownership of the atomic, so a value stored through the caller's pointer
    // appears in the next sample.
    return [footprint = std::move(footprint)](std::uint64_t declaredBytes) {
        HarnessTelemetry t;
        t.footprintBytes = footprint->load();
        // The peak is the present value, not a running maximum: lowering the footprint lowers it
        // too.
        t.peakFootprintBytes = footprint->load();
        t.declaredBudgetBytes = declaredBytes;
        t.thermalState = "nominal";
        return t;
    };
}

}  // namespace corvane::testing_support
