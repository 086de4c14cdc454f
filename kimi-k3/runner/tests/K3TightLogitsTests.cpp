// The runner's first-pass logits against the float64 reference run over the artifact's own stored
// globals (the BF16 embedding, head and final vectors the runner reads): they agree to about a
// millionth of the largest logit, so the bound sits near that and small faults planted in the
// reference (one expert's scale off by 2 %, one layer's norm epsilon changed, two experts of one
// layer swapped) leave it. Greedy ids agree with the reference's wherever its top-1/top-2 gap is
// wider than the runner's stated drift. A model routing twenty experts per token (the bench's
// dispatch size) is held to the same bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/reference/K3ReferenceCheckpoint.hpp"
#include "kimi-k3/reference/K3ReferenceModel.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/text/NumberText.hpp"

namespace corvane {
namespace {

// The runner's stated drift: the largest difference from the reference allowed in a first pass,
// as a share of the reference's largest logit there. Measured clean: 1e-6 to 2e-6 (unit preset,
// seeds 5 and 7; the twenty-expert model 2e-6 to 3e-6).
constexpr double tightLogitBound = 1e-5;

// Generated once per build tree into the test-artifact cache and only read: the runner and the
// reference read the same files every test of the same options reads.
struct TightModel {
    explicit TightModel(const k3generator::TinyK3GeneratorOptions& options)
        : published(k3generator::cachedPublishedTinyK3(options, k3generator::PublishedArtifactKinds::plain)) {}

    k3generator::PublishedTinyK3 published;

    K3RunArtifact resolution() const {
        K3RunArtifact artifact;
        artifact.published = true;
        artifact.publishedRoot = published.plain->root;
        artifact.globalsDirectory = published.plain->globalDirectory;
        artifact.globalFiles = ArtifactWeightSource::GlobalFiles::standard(published.plain->globalDirectory, false);
        artifact.config = TinyK3Config::fromDirectory(published.checkpoint.folder);
        artifact.configOrigin = "config.json";
        return artifact;
    }

    // The reference over the artifact's globals.
    k3reference::ReferenceCheckpoint reference() const {
        k3reference::ReferenceCheckpoint checkpoint = k3reference::loadReferenceCheckpoint(published.checkpoint.folder);
        k3reference::useArtifactGlobals(checkpoint, published.plain->globalDirectory);
        return checkpoint;
    }

    const std::vector<std::int64_t>& prompt() const { return published.checkpoint.options.probePrompt; }
};

// Every pass's last-position logits of a run of `tokens` tokens over the probe prompt.
std::vector<std::vector<float>> tightRunnerLogits(const TightModel& model, std::int64_t tokens,
                                                  std::optional<std::int64_t> expertsPerDispatch = std::nullopt) {
    std::vector<std::vector<float>> logits;
    K3DecodeRunnerOptions options;
    options.logitsObserver = [&logits](std::int64_t, const std::vector<float>& values) { logits.push_back(values); };
    options.resolver = [&model](const ArtifactReference&, const std::optional<ModelFileAccess>&) {
        return model.resolution();
    };
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 16), K3DecodeRunner::Container::raw, options);
    TemporaryFolder work;
    RunRequest request;
    request.model = K3DecodeRunner::modelID(K3DecodeRunner::Container::raw);
    request.artifact.root = model.published.plain->root;
    request.prompt = Prompt::tokenIDs(model.prompt());
    request.memoryBudgetBytes = std::uint64_t{1} << 40;
    request.maximumNewTokens = tokens;
    request.workingDirectory = work.file("run");
    request.knobs.expertsPerDispatch = expertsPerDispatch;
    RunSession session = runner.start(request);
    while (session.events.next()) {}
    return logits;
}

struct Comparison {
    double share = 0;    // largest difference over the reference's largest logit
    double largest = 0;  // the reference's largest logit magnitude
};

Comparison compare(const std::vector<float>& logits, const std::vector<double>& reference) {
    Comparison c;
    double worst = 0;
    for (std::size_t id = 0; id < reference.size(); ++id) {
        c.largest = std::max(c.largest, std::fabs(reference[id]));
        worst = std::max(worst, std::fabs(static_cast<double>(logits.at(id)) - reference[id]));
    }
    c.share = worst / c.largest;
    return c;
}

std::int64_t tightGreedyId(const std::vector<float>& values) {
    return std::max_element(values.begin(), values.end()) - values.begin();
}

// The first pass of the reference over the prompt.
std::vector<double> firstPass(const k3reference::ReferenceCheckpoint& checkpoint,
                              const std::vector<std::int64_t>& prompt) {
    k3reference::ModelState state;
    return k3reference::forward(prompt, checkpoint.weights, checkpoint.settings, state).logits;
}

k3generator::TinyK3GeneratorOptions unitOptions(std::uint64_t seed) {
    return k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::unit, seed);
}

// The unit network with twenty of 32 experts routed per token.
k3generator::TinyK3GeneratorOptions twentyExpertOptions() {
    k3generator::TinyK3GeneratorOptions options = unitOptions(9);
    options.config.numExperts = 32;
    options.config.numExpertsPerToken = 20;
    return options;
}

TEST(K3TightLogits, TheFirstPassAgreesWithTheReferenceOverTheArtifactsGlobals) {
    struct Case {
        const char* name;
        k3generator::TinyK3GeneratorOptions options;
        std::optional<std::int64_t> expertsPerDispatch;
    };
    const Case cases[] = {{"unit, seed 5", unitOptions(5), std::nullopt},
                          {"unit, seed 7", unitOptions(7), std::nullopt},
                          {"twenty experts per token, twenty per dispatch", twentyExpertOptions(), 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TightModel model(c.options);
        const std::vector<std::vector<float>> logits = tightRunnerLogits(model, 1, c.expertsPerDispatch);
        ASSERT_EQ(logits.size(), 1u);
        const Comparison clean = compare(logits[0], firstPass(model.reference(), model.prompt()));
        EXPECT_LE(clean.share, tightLogitBound);
        RecordProperty(std::string("clean share, ") + c.name, scientificText(clean.share, 2));
        // The bound is tight: the artifact's globals matter at its scale (the checkpoint's own
        // globals leave it).
        const Comparison checkpointGlobals =
            compare(logits[0],
                    firstPass(k3reference::loadReferenceCheckpoint(model.published.checkpoint.folder), model.prompt()));
        EXPECT_GT(checkpointGlobals.share, tightLogitBound);
    }
}

// Faults planted in the reference, each small beside what the old 4e-3 bound let through.
struct TightLogitsPlantedFault {
    const char* name;
    std::function<void(k3reference::ReferenceCheckpoint&)> plant;
};

TEST(K3TightLogits, SmallPlantedFaultsLeaveTheBound) {
    const TightModel model(unitOptions(5));
    const std::vector<std::vector<float>> logits = tightRunnerLogits(model, 1);
    ASSERT_EQ(logits.size(), 1u);
    // The experts the clean reference routes the prompt's last position to in its first MoE layer.
    k3reference::ModelState state;
    const k3reference::ReferenceCheckpoint clean = model.reference();
    const k3reference::ForwardResult cleanPass =
        k3reference::forward(model.prompt(), clean.weights, clean.settings, state);
    ASSERT_FALSE(cleanPass.routedIds.empty());
    std::int64_t firstMoE = 0;
    while (!clean.weights.layers[static_cast<std::size_t>(firstMoE)].moe) ++firstMoE;
    const std::vector<std::int64_t>& chosen = cleanPass.routedIds.front().back();
    std::int64_t unchosen = 0;
    while (std::find(chosen.begin(), chosen.end(), unchosen) != chosen.end()) ++unchosen;
    const double epsilon = clean.settings.eps;
    const TightLogitsPlantedFault faults[] = {
        {"one routed expert's w2 scale times 1.02",
         [&](k3reference::ReferenceCheckpoint& c) {
             k3reference::scaleExpertProjection(c, firstMoE, chosen.front(), 2, 1.02);
         }},
        {"one layer's norm epsilon times 10",
         [&](k3reference::ReferenceCheckpoint& c) { k3reference::setLayerNormEpsilon(c, 1, 10 * epsilon); }},
        {"a routed and an unrouted expert of one layer swapped", [&](k3reference::ReferenceCheckpoint& c) {
             k3reference::swapExperts(c, firstMoE, chosen.front(), unchosen);
         }}};
    for (const TightLogitsPlantedFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        k3reference::ReferenceCheckpoint planted = clean;
        fault.plant(planted);
        const double share = compare(logits[0], firstPass(planted, model.prompt())).share;
        EXPECT_GT(share, tightLogitBound);
        RecordProperty(std::string("planted share, ") + fault.name, scientificText(share, 2));
    }
}

TEST(K3TightLogits, GreedyIdsMatchTheReferenceWhereItsMarginExceedsTheDrift) {
    const TightModel model(unitOptions(5));
    constexpr std::int64_t tokens = 6;
    const std::vector<std::vector<float>> logits = tightRunnerLogits(model, tokens);
    ASSERT_EQ(logits.size(), static_cast<std::size_t>(tokens));
    const k3reference::ReferenceCheckpoint checkpoint = model.reference();
    // Teacher-forced on the runner's own ids, so that every pass compares the same context.
    k3reference::ModelState state;
    std::vector<std::int64_t> feed = model.prompt();
    std::int64_t compared = 0;
    for (std::int64_t pass = 0; pass < tokens; ++pass) {
        const k3reference::ForwardResult exact =
            k3reference::forward(feed, checkpoint.weights, checkpoint.settings, state);
        const std::vector<float>& ours = logits[static_cast<std::size_t>(pass)];
        const Comparison c = compare(ours, exact.logits);
        // Both sides can differ by the drift, so a gap of twice the drift decides the same id.
        if (exact.topGap > 2 * tightLogitBound * c.largest) {
            EXPECT_EQ(tightGreedyId(ours), exact.greedyTokenId) << "pass " << pass;
            ++compared;
        }
        feed = {tightGreedyId(ours)};
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace corvane
