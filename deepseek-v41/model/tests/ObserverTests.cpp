// The optional observers of a pass change nothing it computes: the forward trace (the folder
// writer, and a counting observer for which blocks report what) and the decode profile, timed or
// forced, leave every logit bit-identical; the profile records one pass per pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "deepseek-v41/model/tests/V41ModelFixture.hpp"
#include "deepseek-v41/trace/testing/DeepSeekV41TraceWriter.hpp"

namespace corvane {
namespace {

using namespace v41modeltesting;

// A 9-id prompt in passes of 4, then three greedy decodes: every pass's logits.
std::vector<std::vector<float>> runPrompt(DeepSeekV41Model& model) {
    std::vector<std::vector<float>> logits;
    // The prompt runs as passes of 4, 4 and 1. Together with three decodes that makes 6 passes,
    // the number the observer tests expect, but prefill returns a single step, so there are 4
    // logit vectors.
    auto [step, state] = model.prefill(promptIDs(9, unitConfig().vocabularySize), 20, 4);
    logits.push_back(step.logits);
    for (int i = 0; i < 3; ++i) {
        step = model.decode(step.greedyTokenID, state);
        logits.push_back(step.logits);
    }
    return logits;
}

// The baseline the observed runs are compared with. It is computed on the first call and kept, so
// the shared model must carry no trace or profile at that moment.
const std::vector<std::vector<float>>& plain() {
    static const std::vector<std::vector<float>> value = runPrompt(*shared().model);
    return value;
}

// Stores, under the name of each notification, the numbers it arrived with in call order, so a
// test can compare whole sequences and catch missing, repeated or misplaced reports.
class CountingTrace final : public DeepSeekV41ForwardTrace {
public:
    std::map<std::string, std::vector<std::int64_t>> blocks;
    // The number is a block index for the record calls, but beginPass stores the start position
    // and endPass the greedy id.
    void note(const char* what, std::int64_t block) { blocks[what].push_back(block); }
    void recordStreamLastRow(std::int64_t b, const tensor::array& row) override {
        EXPECT_EQ(row.ndim(), 2);
        note("streamLastRow", b);
    }
    void recordAttentionLastRow(std::int64_t b, const tensor::array&) override { note("attentionLastRow", b); }
    void recordFeedForwardLastRow(std::int64_t b, const tensor::array&) override { note("feedForwardLastRow", b); }
    void beginPass(std::int64_t start, const std::vector<std::int64_t>&) override { note("beginPass", start); }
    void recordStream(std::int64_t b, const tensor::array& stream, const tensor::array&) override {
        // The parameter is const, so the evaluation is forced on a copy of the array handle.
        // Evaluating in the middle of a pass must not alter the result.
        tensor::array copy = stream;
        copy.eval();
        note("stream", b);
    }
    void recordAttention(std::int64_t b, const tensor::array&) override { note("attention", b); }
    void recordFeedForward(std::int64_t b, const tensor::array&) override { note("feedForward", b); }
    void recordRouting(std::int64_t b, const DeepSeekV41Router::Selection&) override { note("routing", b); }
    void recordIndex(std::int64_t b, const std::vector<std::vector<std::int64_t>>&, std::int64_t,
                     const std::optional<std::vector<std::vector<bool>>>& candidates) override {
        note("index", b);
        // Noted separately from the index itself, because the mask is optional and an indexing
        // block may report none.
        if (candidates) note("candidates", b);
    }
    void recordEngram(std::int64_t b, const std::vector<std::vector<std::int64_t>>&, const tensor::array&) override {
        note("engram", b);
    }
    void endPass(std::int64_t greedy) override { note("endPass", greedy); }
};

TEST(V41ModelObservers, ATraceWriterChangesNoLogitAndSeesEveryPass) {
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "v41-model-trace";
    // Clears what an earlier run may have left, so that the directory check below sees this run's
    // output.
    std::filesystem::remove_all(folder);
    DeepSeekV41TraceWriter::Options options;
    options.directory = folder.string();
    options.tensorPasses = 2;
    options.producer = "model tests";
    options.freeReserve = 0;
    options.echoFailures = false;
    auto writer = std::make_shared<DeepSeekV41TraceWriter>(DeepSeekV41TraceWriter::open(options));
    DeepSeekV41Model& model = *shared().model;
    // The shared model is changed here, so the trace has to be taken off again before other tests
    // use it.
    model.trace = writer;
    const auto traced = runPrompt(model);
    // Must come before plain() below: if that is its first call, the baseline runs on this same
    // model and would otherwise be traced too.
    model.trace = nullptr;
    EXPECT_EQ(traced, plain());
    EXPECT_EQ(writer->passCount(), 6);
    // Equal logits say nothing about whether the trace was written, so the writer's failures are
    // checked on their own.
    EXPECT_EQ(writer->failureCount(), 0u);
    // tensorPasses is 2, yet a directory exists for number 5 as well: passes beyond that setting
    // still get one.
    EXPECT_TRUE(std::filesystem::is_directory(folder / DeepSeekV41TraceWriter::passDirectoryName(5)));
    std::filesystem::remove_all(folder);
}

// A single pass of 3 ids, so each list holds one pass's reports and its order is the order of the
// blocks.
TEST(V41ModelObservers, EachBlockReportsWhatItComputes) {
    auto trace = std::make_shared<CountingTrace>();
    DeepSeekV41Model& model = *shared().model;
    model.trace = trace;
    auto [step, state] = model.prefill({1, 2, 3}, 8, std::nullopt);
    model.trace = nullptr;
    const std::vector<std::int64_t> everyBlock{0, 1, 2, 3, 4};
    // Five blocks give six stream reports, with index 5 standing for the stream after the last
    // block.
    EXPECT_EQ(trace->blocks["stream"], (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5})) << "and the final stream";
    EXPECT_EQ(trace->blocks["streamLastRow"], (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(trace->blocks["attention"], everyBlock);
    EXPECT_EQ(trace->blocks["attentionLastRow"], everyBlock);
    EXPECT_EQ(trace->blocks["routing"], everyBlock);
    EXPECT_EQ(trace->blocks["feedForward"], everyBlock);
    EXPECT_EQ(trace->blocks["feedForwardLastRow"], everyBlock);
    EXPECT_EQ(trace->blocks["engram"], unitConfig().engramLayerIDs);
    std::vector<std::int64_t> indexed;
    // The expected list is derived from the configuration: blocks in full or reindex mode compute
    // an index, and the others must not report one.
    for (std::int64_t b = 0; b < unitConfig().numberOfLayers; ++b) {
        const auto mode = unitConfig().attentionMode(b);
        if (mode == DeepSeekV41AttentionMode::full || mode == DeepSeekV41AttentionMode::reindex) indexed.push_back(b);
    }
    EXPECT_EQ(trace->blocks["index"], indexed);
    // Several blocks may index, but the candidate mask comes from the source block alone.
    EXPECT_EQ(trace->blocks["candidates"], (std::vector<std::int64_t>{unitConfig().candidateSourceLayer}));
    EXPECT_EQ(trace->blocks["beginPass"], (std::vector<std::int64_t>{0}));
    EXPECT_EQ(trace->blocks["endPass"], (std::vector<std::int64_t>{step.greedyTokenID}));
}

// Repeats the run in both modes on a model built for it, so the profile and the accounting do not
// stay attached to the shared model.
TEST(V41ModelObservers, TimedAndForcedProfilesChangeNoLogitAndRecordEveryPass) {
    for (const DeepSeekV41ProfileMode mode : {DeepSeekV41ProfileMode::timed, DeepSeekV41ProfileMode::forced}) {
        SCOPED_TRACE(std::string(text(mode)));
        auto ticks = std::make_shared<std::uint64_t>(0);
        auto accounting =
            std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
        DeepSeekV41Model model(unitConfig(), shared().source, generatedEngramRows(unitConfig()), 96,
                               DeepSeekV41ExpertActivation::referenceFP8, accounting, {});
        // The clock is a counter that moves on by 1000 at each reading, so a phase bracketed by
        // two readings has a positive length however fast the machine is. The lambda holds the
        // shared pointer by value, which keeps the counter alive with the recorder.
        model.profile = std::make_shared<DeepSeekV41DecodeProfileRecorder>(mode, [ticks] { return *ticks += 1000; });
        EXPECT_EQ(runPrompt(model), plain());
        const auto record = model.profile->record();
        ASSERT_EQ(record.passes.size(), 6u);
        // Index 0 is the first prompt pass of 4 ids, index 2 the remainder of 1 and index 5 the
        // last decode.
        EXPECT_EQ(record.passes[0].tokens, 4);
        EXPECT_EQ(record.passes[2].tokens, 1);
        EXPECT_EQ(record.passes[5].tokens, 1);
        // The lookup uses at(), so a phase that was not recorded fails the test by throwing
        // instead of reading as zero.
        for (const char* phase : {"engramHash", "embedding", "attention", "router", "expertProducts", "head", "greedy"})
            EXPECT_GT(record.passes[5].phaseSeconds.at(phase), 0.0) << phase;
        // Both sides are booleans: forced mode must show at least one sync, and timed mode must
        // show none.
        EXPECT_EQ(record.passes[0].forcedSyncs > 0, mode == DeepSeekV41ProfileMode::forced);
    }
}

TEST(V41ModelObservers, AFailedPassLeavesNoProfileRecord) {
    DeepSeekV41Model model(unitConfig(), shared().source, generatedEngramRows(unitConfig()), 96,
                           DeepSeekV41ExpertActivation::referenceFP8, nullptr, {});
    model.profile = std::make_shared<DeepSeekV41DecodeProfileRecorder>(DeepSeekV41ProfileMode::timed);
    auto [step, state] = model.prefill({1, 2}, 8, std::nullopt);
    struct Stop {};
    int checks = 0;
    // The exception leaves decode at the third check, after the profile has already recorded the
    // prefill as one complete pass.
    EXPECT_THROW(model.decode(3, state,
                              [&] {
                                  if (++checks == 3) throw Stop{};
                              }),
                 Stop);
    // The recorder must have closed the abandoned pass, not left it open for the next one to run
    // into.
    EXPECT_FALSE(model.profile->active());
    // The one record is the prefill's; the interrupted decode adds none, not even a partial one.
    EXPECT_EQ(model.profile->record().passes.size(), 1u);
}

}  // namespace
}  // namespace corvane
