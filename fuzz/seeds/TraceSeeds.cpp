// Seeds of the run-trace target: traces written by the recorder itself (with and without raw
// token ids), one that holds ids it does not declare, one cut short, and a pair of traces.
#include <fstream>

#include "fuzz/seeds/SeedCorpus.hpp"
#include "fuzz/support/FuzzSupport.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"

namespace corvane::fuzzseeds {

namespace {

// One fixed moment serves the recorder, the start line and the end line, so none of these times
// depends on when the seeds are written.
const SystemTime seedTurn{std::chrono::seconds{1'772'357'400}};  // 2026-03-01T09:30:00Z

// Drives one recorder through a whole run in order: start, accepted, pass, token, sample, end. The
// flag goes to the recorder and to each line that can carry token ids, so the start line's
// declaration matches what follows it.
std::string recordedTrace(const SeedCorpus& corpus, bool recordsTokenIDs) {
    const auto folder = corpus.scratch(recordsTokenIDs ? "traces-ids" : "traces");
    const Uuid conversation = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    auto recorder = RunTraceRecorder::make(folder.string(), conversation, seedTurn, recordsTokenIDs);
    if (!recorder) throw std::runtime_error("the recorder could not create a seed trace");
    RunTraceStart start;
    start.at = seedTurn;
    start.conversation = conversation;
    start.containsTokenIDs = recordsTokenIDs;
    start.declaredBudgetBytes = 8'000'000'000;
    start.device = DeviceLine{std::nullopt, "#1 SMP", "Linux", "6.1.0", 17'179'869'184};
    start.model = "kimi-k3";
    start.publication = PublicationLine{"owner/name", "0123456789abcdef"};
    start.setPrompt(Prompt::tokenIDs({1, 20, 300}), recordsTokenIDs);
    recorder->writeLine(start);
    RunKnobs knobs;
    knobs.expertReadAhead = 1;
    recorder->writeLine(RunTraceAccepted{8'000'000'000, 0.25, knobs});
    recorder->writeLine(RunTracePass::from(
        RunPhaseSummary(RunPassKind::prefill, 0, 1, 1.5, {{"stagerWait", 0.5, 2, true}, {"gpuWait", 0.1, {}, false}})));
    recorder->writeLine(RunTraceToken::from(TokenEvent{0, 4242, "hi", 0.02, false, {}}, recordsTokenIDs));
    RunTelemetry telemetry;
    telemetry.phase = "decode";
    telemetry.generationStage = RunGenerationStage::decode;
    telemetry.footprintBytes = 5'000'000;
    recorder->writeLine(RunTraceSample::fromTelemetry(telemetry, TraceBlock{3, 61}, 1));
    RunTraceEnd end;
    end.at = seedTurn;
    end.outcome = RunTraceOutcome::finished;
    end.setTokenIDs({4242}, recordsTokenIDs);
    end.tokens = 1;
    recorder->finish(end);
    recorder->waitUntilWritten();
    // Copied out while the recorder still exists, because the reset destroys it before the file is
    // read back.
    const std::string path = recorder->path();
    recorder.reset();
    return fileBytes(path);
}

}  // namespace

void writeTraceSeeds(const SeedCorpus& corpus) {
    const std::string clean = recordedTrace(corpus, false);
    const std::string declared = recordedTrace(corpus, true);
    corpus.add("run-traces", "clean.ndjson", clean);
    corpus.add("run-traces", "declared.ndjson", declared);
    std::string undeclared = declared;
    const std::string flag = "\"containsTokenIDs\":true";
    // Only the declaration is flipped; the ids recorded further down stay. If the recorder spelled
    // the flag differently, say with a space after the colon, find would give npos and replace
    // would throw std::out_of_range, so a change of format stops the seed run.
    undeclared.replace(undeclared.find(flag), flag.size(), "\"containsTokenIDs\":false");
    corpus.add("run-traces", "undeclared.ndjson", undeclared);
    // Losing 7 bytes leaves the closing record incomplete while the lines before it stay whole.
    corpus.add("run-traces", "cut-short.ndjson", undeclared.substr(0, undeclared.size() - 7));
    // Joined with the separator that splitInput cuts at, so one input carries both traces, the
    // clean one first.
    corpus.add("run-traces", "pair.ndjson", clean + std::string(fuzz::fileSeparator) + undeclared);
}

}  // namespace corvane::fuzzseeds
