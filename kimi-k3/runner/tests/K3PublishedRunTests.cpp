// The runner end to end over the generator's published artifacts (plain and coded) of a seeded tiny
// checkpoint: every run translates its artifact into a private folder and decodes the checkpoint
// model's greedy ids.
#include <gtest/gtest.h>

#include <set>

#include <filesystem>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/testing/ResidentRoutedExpertBackend.hpp"
#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/forward/testing/K3GreedyGeneration.hpp"
#include "kimi-k3/forward/testing/TinyK3Weights.hpp"
#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

// Generated once per build tree and only read.
struct PublishedModel {
    // Declared first because config and prompt below are initialised from it, in declaration
    // order.
    k3generator::PublishedTinyK3 published = k3generator::cachedTwelveExpertTinyK3();
    TinyK3Config config = TinyK3Config::fromDirectory(published.checkpoint.folder);
    std::vector<std::int64_t> prompt = published.checkpoint.options.probePrompt;

    // The checkpoint model's greedy ids: resident weights and resident experts.
    std::vector<std::int64_t> referenceIds(std::int64_t count) const {
        // Weights, experts and model are local to the call, so nothing of the reference model
        // stays alive while a run under test decodes.
        TinyK3Weights weights(published.checkpoint.folder, config);
        ResidentRoutedExpertBackend experts(std::make_shared<const RoutedExpertContainers>(
                                                RoutedExpertContainers::load(published.checkpoint.expertFolder())),
                                            1);
        K3Model model(config, weights, experts);
        // The prompt pass already yields one id, so `count` ids take count - 1 further steps: 3
        // for the 4 ids that the runs below ask for.
        return generateGreedy(model, prompt, count - 1).second;
    }

    // Builds by hand the answer a resolver gives the runner, so a run that uses it does not
    // exercise the lookup of the artifact. `coded` picks the root, the form of the global files
    // and the artifact's own flag together, and the three have to agree.
    K3RunArtifact resolution(bool coded) const {
        const auto& truth = coded ? *published.coded : *published.plain;
        K3RunArtifact artifact;
        artifact.published = true;
        artifact.publishedRoot = truth.root;
        artifact.globalsDirectory = truth.globalDirectory;
        artifact.globalFiles = ArtifactWeightSource::GlobalFiles::standard(truth.globalDirectory, coded);
        artifact.coded = coded;
        artifact.config = config;
        artifact.configOrigin = "config.json";
        return artifact;
    }
};

// Built at the first call and shared, read-only, by the tests of the process. It lives until exit,
// so the resolver in runOver may hold a reference to it.
const PublishedModel& publishedModel() {
    static const PublishedModel instance;
    return instance;
}

// What a test checks of one run. The ids, the digest and the record are filled from the Finished
// event alone, so they stay empty when a run fails before it; the logs gathered up to then are
// kept.
struct PublishedRunResult {
    std::vector<std::int64_t> ids;
    std::string digest;
    std::vector<std::string> logs;
    nlohmann::json record;
};

// Starts one run of 4 new tokens in `work` and drains its events into a result. With
// productResolution the resolver is left unset, so the runner has to find the artifact from the
// request's root by itself.
PublishedRunResult runOver(bool coded, const std::filesystem::path& work, RunKnobs knobs = {},
                           bool productResolution = false,
                           std::shared_ptr<const ArtifactRuntimeAuthority> authority = nullptr) {
    const PublishedModel& model = publishedModel();
    K3DecodeRunnerOptions options;
    if (!productResolution) {
        // Both arguments are ignored: whatever the request names, and whatever file access comes
        // with it, the answer is the hand-built description.
        options.resolver = [&model, coded](const ArtifactReference&, const std::optional<ModelFileAccess>&) {
            return model.resolution(coded);
        };
    }
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 16),
                          coded ? K3DecodeRunner::Container::coded : K3DecodeRunner::Container::raw, options);
    RunRequest request;
    // Taken from the runner's own container, so that the request and the runner cannot disagree on
    // plain or coded.
    request.model = K3DecodeRunner::modelID(runner.container());
    request.artifact.root = (coded ? *model.published.coded : *model.published.plain).root;
    request.prompt = Prompt::tokenIDs(model.prompt);
    // 2^40 bytes, one TiB: far more than a tiny checkpoint needs, so the budget does not shape
    // these runs.
    request.memoryBudgetBytes = std::uint64_t{1} << 40;
    request.maximumNewTokens = 4;
    request.knobs = knobs;
    request.workingDirectory = work;
    request.artifact.runtimeAuthority = std::move(authority);
    RunSession session = runner.start(request);
    PublishedRunResult run;
    try {
        // Reads until the stream ends and does not stop at Finished. A run that fails surfaces
        // here as an exception from next().
        while (auto event = session.events.next()) {
            if (const auto* log = event->as<RunEvent::Log>()) run.logs.push_back(log->line);
            if (const auto* finished = event->as<RunEvent::Finished>()) {
                run.ids = finished->summary.tokenIDs;
                if (finished->summary.logitsDigest) run.digest = finished->summary.logitsDigest->hex;
                const auto& bytes = *finished->summary.resultJSON;
                run.record = nlohmann::json::parse(std::string(bytes.begin(), bytes.end()));
            }
        }
    } catch (const std::exception& error) {
        // A non-fatal failure, since FAIL() returns void and cannot be used in a function with a
        // result. The caller goes on with whatever was gathered before the error.
        ADD_FAILURE() << error.what();
    }
    return run;
}

// Both containers hold the same model, so ids and digest have to agree between them, and the ids
// also with a reference that uses neither the runner nor a published artifact.
TEST(K3PublishedRun, PlainAndCodedArtifactsDecodeTheCheckpointsGreedyIdsWithOneDigest) {
    const std::vector<std::int64_t> reference = publishedModel().referenceIds(4);
    TemporaryFolder work;
    const PublishedRunResult plain = runOver(false, work.path());
    const PublishedRunResult coded = runOver(true, work.path());
    EXPECT_EQ(plain.ids, reference);
    EXPECT_EQ(coded.ids, reference);
    // Two runs without a digest would compare equal below, so the plain one is required to be
    // there first.
    ASSERT_FALSE(plain.digest.empty());
    EXPECT_EQ(coded.digest, plain.digest);
    EXPECT_FALSE(plain.record["containerCoded"].get<bool>());
    EXPECT_TRUE(coded.record["containerCoded"].get<bool>());
    EXPECT_TRUE(coded.record.contains("coding"));
    EXPECT_TRUE(coded.record["teardown"]["decodeWorkersStopped"].get<bool>());
    // The nine pass terms, the coded decode, and the two read-activity terms beside the pass.
    const nlohmann::json& terms = coded.record["phaseSummaries"][0]["terms"];
    EXPECT_EQ(terms.size(), 12u);
    // Gathered into a set so that the check by name does not depend on the order in which the
    // terms are written.
    std::set<std::string> names;
    for (const auto& term : terms) names.insert(term["name"].get<std::string>());
    EXPECT_TRUE(names.count("codedDecode") && names.count("readBusy") && names.count("readComputeOverlap"));
    // Each run translated into its own private folder, which its teardown removed.
    EXPECT_EQ(plain.record["translatedDirectory"].get<std::string>().rfind(work.file("k3-translated-"), 0), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
    bool translatedLine = false;
    // rfind with position 0 can match only at the start of the line, so a result of 0 means the
    // line begins with the text; otherwise it is npos.
    for (const auto& line : plain.logs) translatedLine |= line.rfind("translated: ", 0) == 0;
    EXPECT_TRUE(translatedLine);
}

// Read-ahead depth and fetch granularity change how the bytes are read, not what is computed. The
// digest under default knobs is the baseline for a plain and a coded run under changed ones.
TEST(K3PublishedRun, TheDigestDoesNotDependOnDepthOrGranularity) {
    TemporaryFolder work;
    const std::string digest = runOver(false, work.path()).digest;
    RunKnobs knobs;
    // Both knobs change together, so a mismatch below does not tell which of them caused it.
    knobs.deterministicReadAheadLayers = 0;
    knobs.granularity = ExpertFetchGranularity::perTile;
    EXPECT_EQ(runOver(false, work.path(), knobs).digest, digest);
    EXPECT_EQ(runOver(true, work.path(), knobs).digest, digest);
}

// No resolver and no authority: the blobs are referenced by absolute path, and the record carries
// no publication evidence.
TEST(K3PublishedRun, TheProductResolutionFindsThePublishedArtifact) {
    TemporaryFolder work;
    const PublishedRunResult run = runOver(false, work.path(), {}, true);
    EXPECT_EQ(run.ids, publishedModel().referenceIds(4));
    EXPECT_EQ(run.record["configuration"]["blobReference"], "absolutePath");
    EXPECT_FALSE(run.record.contains("artifactPublication"));
}

TEST(K3PublishedRun, AVerifiedArtifactIsReadThroughItsAuthority) {
    const PublishedModel& model = publishedModel();
    TemporaryFolder work;
    // The authority covers the checkpoint folder, narrowed to the plain artifact's subfolder,
    // which is the one the run reads.
    auto authority =
        testing_support::authorityOverTree(model.published.checkpoint.folder, {k3generator::plainArtifactFolder});
    // The product resolution is needed here, because the hand-built resolver would ignore the file
    // access it is given.
    const PublishedRunResult run = runOver(false, work.path(), {}, true, authority);
    EXPECT_EQ(run.ids, model.referenceIds(4));
    EXPECT_EQ(run.record["configuration"]["blobReference"], "artifactReference");
    // Fatal on purpose: the record is const, and looking up a missing key with [] on a const JSON
    // object is undefined.
    ASSERT_TRUE(run.record.contains("artifactPublication"));
    EXPECT_EQ(run.record["artifactPublication"]["repository"], authority->evidence().repository.repoID);
    // The mirror and the translated folder went with the run.
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

}  // namespace
}  // namespace corvane
