/*
 * Runs K3DecodeScenario from artifact to JSON document on a small model, stored both raw and
 * coded, and checks tokens, logits, files and clean-up. chatCase wires settings and services to
 * the model that k3ChatModel returns, a RecordingContext gathers lines and reports, and a
 * TemporaryFolder takes the output. The model's files are shared between tests, so a test that
 * damages an artifact works on a copy. Failing runs are checked as closely as good ones: the
 * access bracket must still be called once, and where descriptors are counted their number must
 * return to its earlier value.
 */
#include "scenarios/k3/K3DecodeScenario.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "kimi-k3/runner/K3RunRecord.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "scenarios/tests/K3ScenarioFixture.hpp"

namespace corvane {
namespace {

using scenariotesting::failureText;
using scenariotesting::k3ChatModel;
using scenariotesting::RecordingContext;

// chatCase stores a callback that points back at this object to count bracketCalls. That is why a
// case lives behind a unique_ptr: after a move or copy the callback would still count in the old
// object.
struct K3DecodeCase {
    K3DecodeSettings settings;
    K3DecodeServices services;
    int bracketCalls = 0;
};

// decodeSteps counts the passes after the prefill, so 0 still yields one token and 1 yields two.
// Without a reference argument the model's own narrowed reference is used; a lookup that is passed
// in replaces it, even one that finds nothing.
std::unique_ptr<K3DecodeCase> chatCase(bool coded, std::int64_t decodeSteps,
                                       std::optional<MacReferenceLogits::Lookup> reference = std::nullopt) {
    const auto& model = k3ChatModel();
    auto c = std::make_unique<K3DecodeCase>();
    const std::string root = coded ? model.published.coded->root : model.published.plain->root;
    c->settings.resolveArtifact = [root] { return std::filesystem::path(root); };
    c->settings.accessBracket = [raw = c.get()] { ++raw->bracketCalls; };
    c->settings.promptTokenIds = model.published.checkpoint.options.probePrompt;
    c->settings.decodeSteps = decodeSteps;
    // 2^40 bytes is 1 TiB, far more than this small model takes, so the budget does not decide a
    // run's outcome.
    c->settings.declaredBudgetBytes = std::uint64_t{1} << 40;
    // A depth of 0 turns the read-ahead off, which also keeps its line out of the result.
    c->settings.deterministicReadAhead = 0;
    c->settings.readAheadReserveBytes = 0;
    c->services.loadConfig = [config = model.config] { return config; };
    c->services.reference = reference.value_or(model.narrowedReference());
    return c;
}

// Binary mode keeps the bytes as they are on disk, which matters for the size check and for
// reusing the logits as a reference.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(K3DecodeScenario, TheRawAndCodedArtifactsDecodeAsTheReferenceDoes) {
    const auto& model = k3ChatModel();
    for (const bool coded : {false, true}) {
        SCOPED_TRACE(coded ? "coded" : "raw");
        // One decode step after the prefill makes two passes. This is why two token ids, two pass
        // times and twice the number of layer samples are expected below.
        auto c = chatCase(coded, 1);
        TemporaryFolder work;
        RecordingContext recording;
        K3DecodeScenario scenario(c->settings, c->services);
        const ScenarioResult result = scenario.run(recording.context(work.path()));
        EXPECT_EQ(c->bracketCalls, 1);
        const nlohmann::json document = nlohmann::json::parse(result.json.value());

        EXPECT_EQ(document["greedyTokenId"], model.reference.greedyIds[0]);
        EXPECT_EQ(document["generatedTokenIds"].get<std::vector<std::int64_t>>(), model.reference.greedyIds);
        const nlohmann::json& comparison = document["macComparison"];
        EXPECT_TRUE(comparison["greedyTokensAgree"].get<bool>());
        // The model rounds products to bfloat16 where its operators do; the K3 tests allow 4e-3 of
        // the largest logit against the float64 reference.
        EXPECT_LE(comparison["relative"].get<double>(), 4e-3);
        EXPECT_EQ(document["macGreedyTokenId"], model.reference.greedyIds[0]);
        EXPECT_EQ(document["containerCoded"], coded);
        // The coding key is present for a coded artifact and left out, not set to null, for a raw
        // one.
        EXPECT_EQ(document.contains("coding"), coded);

        const std::string logitsFile = document["logitsFile"];
        const std::string bytes = fileText(std::filesystem::path(work.path()) / logitsFile);
        // The file holds the float32 logits of one pass with no header: four bytes per vocabulary
        // entry.
        EXPECT_EQ(bytes.size(), static_cast<std::size_t>(model.config.vocabSize) * 4);
        EXPECT_EQ(document["top8"].size(), 8u);
        EXPECT_EQ(document["top8"][0]["id"], model.reference.greedyIds[0]);
        const auto layers = static_cast<std::size_t>(model.config.numHiddenLayers);
        EXPECT_EQ(document["layers"].size(), 2 * layers);
        EXPECT_EQ(document["layers"][0]["pass"], 0);
        // Samples are stored pass after pass, so the index equal to the layer count is the first
        // layer of the decode pass.
        EXPECT_EQ(document["layers"][layers]["pass"], 1);
        EXPECT_EQ(document["passSeconds"].size(), 2u);
        EXPECT_EQ(document["battery"], nlohmann::json::object());
        EXPECT_EQ(document["configuration"].size(), 12u);
        EXPECT_EQ(document["translation"]["layers"], model.config.numHiddenLayers);

        EXPECT_TRUE(result.headline.starts_with("token " + std::to_string(model.reference.greedyIds[0]) + " in "))
            << result.headline;
        // The headline mentions the Mac only when its token differs, so the missing word is a
        // second sign that the greedy ids agree.
        EXPECT_EQ(result.headline.find("Mac"), std::string::npos) << result.headline;
        // Read-ahead off, no pin plan, finite logits: six fixed lines and the expert line.
        ASSERT_EQ(result.lines.size(), 7u);
        EXPECT_EQ(result.lines[2], "logits sha256 " + document["logitsSHA256"].get<std::string>());
        EXPECT_TRUE(result.lines[3].starts_with("vs Mac: rel ")) << result.lines[3];
        EXPECT_TRUE(result.lines[6].starts_with("[expert]")) << result.lines[6];
        EXPECT_TRUE(recording.hasLineStarting("prefill: token "));
        EXPECT_TRUE(recording.hasLineStarting("decode 1: token "));
        EXPECT_EQ(recording.hasLineStarting("coded container: zstd-frames, decoder libzstd "), coded);
        EXPECT_EQ(result.jsonFilename, "k3-decode.json");
    }
}

TEST(K3DecodeScenario, TheLogitsDigestIsTheRunnersForThePromptAndOneNewToken) {
    const auto& model = k3ChatModel();
    // With no decode steps the scenario runs the prefill alone, so there is one token and one
    // sample per layer.
    auto c = chatCase(false, 0);
    TemporaryFolder work;
    RecordingContext recording;
    const ScenarioResult result = K3DecodeScenario(c->settings, c->services).run(recording.context(work.path()));
    const nlohmann::json document = nlohmann::json::parse(result.json.value());
    EXPECT_EQ(document["generatedTokenIds"].size(), 1u);
    EXPECT_EQ(document["layers"].size(), static_cast<std::size_t>(model.config.numHiddenLayers));

    // Filled by the observer, which keeps a copy of the logits for each pass. Element 0 belongs to
    // the prefill, the pass the scenario has just hashed.
    std::vector<std::vector<float>> passes;
    K3DecodeRunnerOptions options;
    options.logitsObserver = [&passes](std::int64_t, const std::vector<float>& values) { passes.push_back(values); };
    // Hands the runner the plain artifact and the configuration the scenario used, whatever
    // reference it is asked to resolve. Both sides must read the same weights, or the digests
    // could not be equal.
    options.resolver = [&model](const ArtifactReference&, const std::optional<ModelFileAccess>&) {
        K3RunArtifact artifact;
        artifact.published = true;
        artifact.publishedRoot = model.published.plain->root;
        artifact.globalsDirectory = model.published.plain->globalDirectory;
        artifact.globalFiles =
            ArtifactWeightSource::GlobalFiles::standard(model.published.plain->globalDirectory, false);
        artifact.config = model.config;
        artifact.configOrigin = "config.json";
        return artifact;
    };
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 16), K3DecodeRunner::Container::raw, options);
    RunRequest request;
    request.model = K3DecodeRunner::modelID(K3DecodeRunner::Container::raw);
    request.artifact.root = model.published.plain->root;
    // The same prompt as in chatCase; another one would change the prefill logits and with them
    // the digest.
    request.prompt.value = Prompt::TokenIDs{model.published.checkpoint.options.probePrompt};
    request.memoryBudgetBytes = std::uint64_t{1} << 40;
    request.maximumNewTokens = 2;
    // A folder of its own keeps the runner's files apart from those the scenario wrote.
    request.workingDirectory = work.file("runner");
    RunSession session = runner.start(request);
    // Reads events until there are no more. The passes may be looked at only after that, when the
    // run has no further logits to hand over.
    while (session.events.next()) {}
    ASSERT_EQ(passes.size(), 2u);
    // A digest agrees only when the bytes agree, so the scenario and the runner must compute the
    // prefill logits bit for bit alike; no tolerance is involved.
    EXPECT_EQ(document["logitsSHA256"], decodeRunLogitsSHA256(passes[0]));
}

TEST(K3DecodeScenario, TheAccessBracketComesLastWithNoFileOfTheArtifactOpen) {
    for (const bool coded : {false, true}) {
        SCOPED_TRACE(coded ? "coded" : "raw");
        auto c = chatCase(coded, 0);
        const std::filesystem::path root = c->settings.resolveArtifact();
        // Empty until the bracket is called, so a bracket that is left out cannot pass for one
        // that found 0 open files.
        std::optional<std::size_t> openAtBracket;
        // Replaces the counting callback of chatCase. It looks at the moment of the call, because
        // a count taken after the run would also be 0 if the files were closed too late.
        c->settings.accessBracket = [&] { openAtBracket = scenariotesting::descriptorsOpenUnder(root); };
        TemporaryFolder work;
        RecordingContext recording;
        (void)K3DecodeScenario(c->settings, c->services).run(recording.context(work.path()));
        EXPECT_EQ(openAtBracket, std::optional<std::size_t>(0));
    }
}

TEST(K3DecodeScenario, ACancelAtALayerEndsTheRunAndReleasesEverything) {
    auto c = chatCase(false, 1);
    TemporaryFolder work;
    // Counted once the case and the folder exist, so that what they may have opened is in the
    // figure and only the run can change it.
    const std::size_t descriptors = scenariotesting::openDescriptorCount();
    RecordingContext recording;
    // Stops at the third layer's check, after two layer reports (and the translating and opening ones).
    recording.cancelWhen = [&recording] { return recording.reports.size() >= 4; };
    const std::string failure =
        failureText([&] { (void)K3DecodeScenario(c->settings, c->services).run(recording.context(work.path())); });
    // The bracket is called and the descriptors are given back although the run ends by an
    // exception. The fourth and last report is for layer 2 of 8, which shows that no layer was
    // reported after the stop.
    EXPECT_EQ(failure, "cancelled");
    EXPECT_EQ(c->bracketCalls, 1);
    EXPECT_EQ(recording.reports.size(), 4u);
    EXPECT_EQ(recording.reports.back().detail.substr(0, 9), "layer 2/8");
    EXPECT_EQ(scenariotesting::openDescriptorCount(), descriptors);
}

TEST(K3DecodeScenario, AMissingOrCorruptArtifactFailsAndReleasesEverything) {
    TemporaryFolder work;
    {
        // A path that does not exist is refused as not ready, with a question about the drive. The
        // bracket is called even though no artifact was opened.
        auto c = chatCase(false, 0);
        c->settings.resolveArtifact = [&work] { return std::filesystem::path(work.file("no-such-drive")); };
        RecordingContext recording;
        EXPECT_EQ(
            failureText([&] { (void)K3DecodeScenario(c->settings, c->services).run(recording.context(work.path())); }),
            "not ready: " + work.file("no-such-drive") +
                " is not a directory \u2014 is the drive mounted and powered?");
        EXPECT_EQ(c->bracketCalls, 1);
    }
    {
        // A layer's dense blob cut short.
        const auto& model = k3ChatModel();
        const std::filesystem::path copy = work.file("corrupt");
        // The artifact is copied before a file is cut, as the original serves the other tests too.
        testing_support::copyTestArtifact(model.published.plain->root, copy);
        std::filesystem::path blob;
        for (const auto& entry : std::filesystem::directory_iterator(copy / "layer01")) {
            // Takes the first file that matches in either way. The order of a directory listing is
            // unspecified, so which file this is may vary if several match.
            if (entry.path().filename().string().find("deterministic") != std::string::npos ||
                entry.path().extension() == ".bin") {
                blob = entry.path();
                break;
            }
        }
        // Stops here if nothing matched; otherwise file_size would throw on an empty path and hide
        // the reason.
        ASSERT_FALSE(blob.empty());
        std::filesystem::resize_file(blob, std::filesystem::file_size(blob) / 2);
        auto c = chatCase(false, 0);
        c->settings.resolveArtifact = [copy] { return copy; };
        const std::size_t descriptors = scenariotesting::openDescriptorCount();
        RecordingContext recording;
        const std::string failure =
            failureText([&] { (void)K3DecodeScenario(c->settings, c->services).run(recording.context(work.path())); });
        // The exact message is left open, but it has to name the damaged layer's folder so that
        // the user can find it.
        EXPECT_NE(failure.find("layer01"), std::string::npos) << failure;
        EXPECT_EQ(c->bracketCalls, 1);
        EXPECT_EQ(scenariotesting::openDescriptorCount(), descriptors);
    }
}

TEST(K3DecodeScenario, StaleLayerManifestsAreRemovedBeforeTheTranslation) {
    auto c = chatCase(false, 0);
    TemporaryFolder work;
    const std::filesystem::path translated = std::filesystem::path(work.path()) / "k3-translated";
    // Creates k3-translated as well, the parent that the two files below need.
    std::filesystem::create_directories(translated / "layer77-manifest.json.d");
    // The unnamed stream is closed at the end of the statement, so the file is complete on disk
    // before the scenario starts. Layer 77 is beyond the model's 8 layers, so the run itself would
    // not overwrite this manifest.
    std::ofstream(translated / "layer77-manifest.json") << "{}";
    std::ofstream(translated / "notes.txt") << "kept";
    RecordingContext recording;
    (void)K3DecodeScenario(c->settings, c->services).run(recording.context(work.path()));
    EXPECT_FALSE(std::filesystem::exists(translated / "layer77-manifest.json"));
    // The clean-up goes by name and leaves other files in the folder alone. The fresh layer00
    // manifest shows that it comes before the translation; the other way round it would take the
    // new manifests too.
    EXPECT_TRUE(std::filesystem::exists(translated / "notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(translated / "layer00-manifest.json"));
}

TEST(K3DecodeScenario, WithoutAReferenceTheComparisonIsUnavailable) {
    // The bundled lookup finds nothing. A missing reference costs the comparison and not the run:
    // the reason is logged, the result line says "unavailable", and the Mac's keys are left out of
    // the document.
    auto c = chatCase(false, 0, MacReferenceLogits::bundled());
    TemporaryFolder work;
    RecordingContext recording;
    const ScenarioResult result = K3DecodeScenario(c->settings, c->services).run(recording.context(work.path()));
    EXPECT_TRUE(recording.hasLine(
        "vs Mac: comparison unavailable \u2014 mac-reference-logits.bin is missing from the app bundle"));
    EXPECT_EQ(result.lines[3], "vs Mac: comparison unavailable");
    const nlohmann::json document = nlohmann::json::parse(result.json.value());
    EXPECT_FALSE(document.contains("macComparison"));
    EXPECT_FALSE(document.contains("macGreedyTokenId"));
}

TEST(K3DecodeScenario, AnIdenticalReferenceWritesItsInfiniteMarginAsText) {
    // This run is there to produce a reference: its logits file and digest are what the second run
    // is compared with.
    auto first = chatCase(false, 0);
    TemporaryFolder work;
    RecordingContext recording;
    const ScenarioResult firstResult =
        K3DecodeScenario(first->settings, first->services).run(recording.context(work.path()));
    const nlohmann::json firstDocument = nlohmann::json::parse(firstResult.json.value());
    // Read into memory before the second run, which writes to the same folder and may use the same
    // file name.
    const std::string bytes =
        fileText(std::filesystem::path(work.path()) / firstDocument["logitsFile"].get<std::string>());
    const std::string digest = firstDocument["logitsSHA256"];

    auto second = chatCase(false, 0, [bytes, digest] {
        return std::optional<MacReferenceLogits::Resource>({bytes, digest});
    });
    RecordingContext again;
    const ScenarioResult result = K3DecodeScenario(second->settings, second->services).run(again.context(work.path()));
    ASSERT_TRUE(result.json.has_value());
    const nlohmann::json document = nlohmann::json::parse(*result.json);
    // Equal logits give a relative difference of 0, and the tolerance divided by 0 is taken as
    // infinity. JSON cannot hold that as a number, so it is written as "inf" and its path is
    // logged. This needs both runs to compute bit-identical logits.
    EXPECT_EQ(document["macComparison"]["margin"], "inf");
    EXPECT_TRUE(document["macComparison"]["bitIdentical"].get<bool>());
    EXPECT_TRUE(again.hasLine("non-finite values written as text: /macComparison/margin"));
}

TEST(K3DecodeScenario, TheDocumentCarriesItsKeys) {
    auto c = chatCase(false, 0);
    TemporaryFolder work;
    RecordingContext recording;
    const ScenarioResult result = K3DecodeScenario(c->settings, c->services).run(recording.context(work.path()));
    const nlohmann::json document = nlohmann::json::parse(result.json.value());
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted by default, so the expected list must be in that
    // order too. A new key has to be added at its sorted place, not at the end.
    for (const auto& item : document.items()) keys.push_back(item.key());
    // The keys of a raw run with a reference: coding is absent because the container is plain, and
    // the mac keys are present because a comparison was made.
    const std::vector<std::string> expected{"artifactDirectory",
                                            "battery",
                                            "budgetRespected",
                                            "configuration",
                                            "containerCoded",
                                            "declaredBudgetBytes",
                                            "deterministicBytesRead",
                                            "deterministicReadAhead",
                                            "environment",
                                            "expertBytesRequested",
                                            "expertPhase",
                                            "expertPoolBudgetBytes",
                                            "expertReadCount",
                                            "gatherCount",
                                            "generatedTokenIds",
                                            "greedyTokenId",
                                            "layerAttentionBarrierSeconds",
                                            "layerReclaimSeconds",
                                            "layerSeconds",
                                            "layers",
                                            "logitsFile",
                                            "logitsSHA256",
                                            "macComparison",
                                            "macGreedyTokenId",
                                            "macTop1Top2Gap",
                                            "minimumRelativeRoutingMargin",
                                            "mlxPeakBytes",
                                            "nonFiniteLogits",
                                            "passSeconds",
                                            "peakFootprintBytes",
                                            "pinnedTier",
                                            "promptTokenIds",
                                            "readAheadSkippedLayers",
                                            "revision",
                                            "routerRelativeMargins",
                                            "routingDecisions",
                                            "scenario",
                                            "telemetry",
                                            "thermalTrail",
                                            "top1Top2Gap",
                                            "top8",
                                            "translatedDirectory",
                                            "translation",
                                            "wallSeconds"};
    EXPECT_EQ(keys, expected);
    // The trail starts with an entry whose layer is -1, so it belongs to no layer; real layers
    // count from 0.
    EXPECT_EQ(document["thermalTrail"][0]["layer"], -1);
    const std::vector<std::string> layerKeys{"deterministicBytesRead",
                                             "expertBytesRequested",
                                             "footprintBytes",
                                             "layer",
                                             "mlxActiveBytes",
                                             "mlxCacheBytes",
                                             "pass",
                                             "prefetch",
                                             "prefetchWaitSeconds",
                                             "seconds",
                                             "thermalState"};
    std::vector<std::string> sampleKeys;
    for (const auto& item : document["layers"][0].items()) {
        // availableBytes is optional and depends on the platform, so it is skipped and the list
        // holds on systems with and without the figure.
        if (item.key() != "availableBytes") sampleKeys.push_back(item.key());
    }
    EXPECT_EQ(sampleKeys, layerKeys);
    // A readable peak within the budget is respected.
    EXPECT_GT(document["peakFootprintBytes"].get<std::uint64_t>(), 0u);
    // Both checks are needed: a peak of 0 would count as unreadable and could not be respected,
    // and a real one is far below the 1 TiB of chatCase.
    EXPECT_TRUE(document["budgetRespected"].get<bool>());
}

TEST(K3DecodeScenario, ConfigurationsThatCannotRunAreRefused) {
    EXPECT_EQ(failureText([] {
                  TemporaryFolder work;
                  RecordingContext recording;
                  // The flagship scenario refuses to run as it is here, but its summary can still
                  // be read, as the next check does.
                  K3DecodeScenario flagship = K3DecodeScenario::flagship();
                  (void)flagship.run(recording.context(work.path()));
              }),
              "not ready: defaults only");
    EXPECT_EQ(K3DecodeScenario::flagship().summary(),
              "Prefill 3 ids + 0 decode steps over 93 layers. ~188 GB read, minutes per token.");
    // Five steps are asked for and the summary says "1 decode step", so it caps the number at 1,
    // and it uses the singular for it. The layer count and size in the text are fixed: the small
    // model's 8 layers do not change them.
    auto five = chatCase(false, 5);
    EXPECT_EQ(K3DecodeScenario(five->settings, five->services).summary(),
              "Prefill " + std::to_string(five->settings.promptTokenIds.size()) +
                  " ids + 1 decode step over 93 layers. ~188 GB read, minutes per token.");

    auto c = chatCase(false, 0);
    c->services.loadConfig = [] {
        // A copy, so the vocabulary of the shared model stays as it is for other tests.
        TinyK3Config config = k3ChatModel().config;
        config.vocabSize = 1;
        return config;
    };
    TemporaryFolder work;
    RecordingContext recording;
    // A gap needs a largest and a second largest logit, so a vocabulary of 1 is refused with a
    // message that says why. The bracket is called for this refusal too.
    EXPECT_EQ(
        failureText([&] { (void)K3DecodeScenario(c->settings, c->services).run(recording.context(work.path())); }),
        "the configuration declares a vocabulary of 1 entries; ranking the logits for a top-1/top-2 gap needs "
        "at least 2");
    EXPECT_EQ(c->bracketCalls, 1);
}

}  // namespace
}  // namespace corvane
