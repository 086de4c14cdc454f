// The V4.1 runner over the generated unit artifact at a stated scale, once per way of reading and
// holding the weights and per diagnostic switch: every variant must answer with the same ids and
// the same digest of its last logits as the plain run, and each must really have taken its route.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deepseek-v41/runner/tests/AdmissionRig.hpp"
#include "deepseek-v41/runner/tests/V41RunnerDrive.hpp"
#include "deepseek-v41/runner/tests/WatchedV41Workload.hpp"
#include "deepseek-v41/trace/testing/DeepSeekV41TraceWriter.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using v41runnertest::AdmissionRig;
using v41runnertest::driveV41Run;
using v41runnertest::V41RunOutcome;

// Shared by all variants, since ids and the digest of the last logits can be compared only between
// runs of equal length.
constexpr std::int64_t knobVariantNewTokens = 4;

// What a variant changes about the plain run.
struct KnobVariantSetup {
    // Replaces the request's knobs as a whole, so a variant that leaves this alone runs with
    // default knobs.
    RunKnobs knobs;
    DeepSeekV41DecodeRunnerOptions options;
    // A variant that sets profileMode must also switch this to fromEnvironment, as the timed
    // profile does.
    DeepSeekV41Instruments instruments = DeepSeekV41Instruments::off;
    // Set around the run (the profile is read from the environment at admission).
    std::optional<std::string> profileMode;
    // A forward trace attached to the admitted model, written into this folder.
    std::optional<fs::path> traceFolder;
    // Setting this, or a trace folder, makes the run go through the watched factory, which carries
    // the denial to the workload.
    bool deniesDenseReadAhead = false;
};

// An empty change means the plain run. tookRoute is called without a check, so every variant must
// supply one.
struct KnobVariant {
    const char* name;
    std::function<void(KnobVariantSetup&, const fs::path& scratch)> change;
    // What the run must show of its route.
    std::function<void(const V41RunOutcome&, const nlohmann::json& document)> tookRoute;
};

// A pinned tier holding the dense weights of the first `blocks` blocks (at most all), and the output
// head.
std::function<DeepSeekV41PinnedTierPrice(const DeepSeekV41RunWorkload&, const DeepSeekV41PinnedTierRequest&)>
knobVariantPins(std::int64_t blocks) {
    // The block count is captured by value because the pricing function is called long after this
    // helper has returned. The tier request is ignored: the pins depend on the block count alone.
    return [blocks](const DeepSeekV41RunWorkload& workload, const DeepSeekV41PinnedTierRequest&) {
        // The plan states what the artifact will hold, as the census prices it.
        const auto census = workload.memoryDialCensus();
        PinPlan plan;
        plan.layerCount = workload.blockCount();
        // The clamp lets a caller ask for everything with a large number: 1,000 on a five-block
        // artifact pins blocks 0 to 4. Each pinned block adds its own resident bytes, which keeps
        // pinnedBytes equal to the sum of the decisions.
        for (std::int64_t block = 0; block < std::min(blocks, workload.blockCount()); ++block) {
            plan.pinnedLayers.push_back(PinDecision{PinUnit::deterministicLayer(block)});
            plan.pinnedBytes += census->layerResidentBytes()[static_cast<std::size_t>(block)];
        }
        // The head is pinned whatever the block count, and its bytes join the same total.
        plan.pinnedGlobals = PinDecision{PinUnit::outputHead()};
        plan.pinnedBytes += census->globals().headResidentBytes;
        DeepSeekV41PinnedTierPrice priced;
        priced.pinPlan = plan;
        return priced;
    };
}

// Applies the variant's change to a fresh setup, builds the matching factory and drives one run to
// its end. The request and the factory are copies, so nothing a variant sets reaches the rig or
// the next variant.
V41RunOutcome runKnobVariant(AdmissionRig& rig, const KnobVariant& variant, const fs::path& scratch) {
    KnobVariantSetup setup;
    setup.options.engineSettings.capturesEnvironment = false;
    if (variant.change) variant.change(setup, scratch);
    RunRequest request = rig.request;
    request.knobs = setup.knobs;

    DeepSeekV41ArtifactWorkloadFactory artifactFactory = rig.factory;
    artifactFactory.instruments = setup.instruments;
    std::shared_ptr<DeepSeekV41RunWorkloadFactory> factory =
        std::make_shared<DeepSeekV41ArtifactWorkloadFactory>(artifactFactory);
    // Other variants use the plain artifact factory, so the watching layer is present just where a
    // variant needs a hook or the denial.
    if (setup.traceFolder || setup.deniesDenseReadAhead) {
        auto watched = std::make_shared<v41runnertest::WatchedV41WorkloadFactory>(artifactFactory);
        watched->deniesDenseReadAhead = setup.deniesDenseReadAhead;
        const std::optional<fs::path> folder = setup.traceFolder;
        watched->onAdmitted = [folder](DeepSeekV41ArtifactWorkload& workload) {
            // The hook is installed for the read-ahead denial too, where there is no folder and so
            // no trace to attach.
            if (!folder) return;
            DeepSeekV41TraceWriter::Options trace;
            trace.directory = folder->string();
            trace.tensorPasses = 3;
            trace.producer = "knob variant test";
            trace.freeReserve = 0;
            // Attached on admission, so the writer is in place before the model's first forward
            // pass.
            workload.model()->trace = std::make_shared<DeepSeekV41TraceWriter>(DeepSeekV41TraceWriter::open(trace));
        };
        factory = watched;
    }
    // The variable has to be set before the run is driven and stay set throughout, because
    // admission happens inside driveV41Run. It is process-wide, so it is cleared afterwards to
    // keep later variants from inheriting it.
    if (setup.profileMode) ::setenv("CORVANE_V41_PROFILE", setup.profileMode->c_str(), 1);
    auto runner = std::make_unique<DeepSeekV41DecodeRunner>(DeepSeekV41RunnerScale::stated(3'410'000'000, 64), factory,
                                                            setup.options);
    V41RunOutcome run = driveV41Run(std::move(runner), request);
    if (setup.profileMode) ::unsetenv("CORVANE_V41_PROFILE");
    return run;
}

// Runs the table in order against one rig and one prompt. The first entry must stay the plain run,
// because its result becomes the baseline for all the others.
TEST(V41RunnerKnobVariants, EveryReadPathAndSwitchGivesTheSameLogitsDigest) {
    AdmissionRig rig("knob-variants");
    rig.request.prompt = Prompt::tokenIDs(v41runnertest::promptIDs(7, rig.vocabularySize));
    rig.request.maximumNewTokens = knobVariantNewTokens;
    rig.request.model = ModelID::deepseekV41Flash;
    const fs::path scratch = rig.location / "scratch";

    // Configuration entries are read as text, so numbers are compared as strings such as "1". A
    // missing key yields "(absent)", which makes the failure message say what went wrong.
    const auto configuration = [](const nlohmann::json& document, const char* key) {
        return document["configuration"].value(key, std::string("(absent)"));
    };
    const KnobVariant variants[] = {
        {"plain: page cache, no pins, dense read-ahead, queue depth measured",
         {},
         [&](const V41RunOutcome& run, const nlohmann::json& document) {
             EXPECT_EQ(run.logs.back(), "read path: page cache");
             EXPECT_EQ(configuration(document, "expertReads"), "readPipeline");
             EXPECT_EQ(configuration(document, "queueDepthSource"), "measured");
             // The measured depth differs between machines, so no number is fixed here; the
             // configuration text must agree with the depth the read pipeline reports.
             EXPECT_EQ(configuration(document, "queueDepth"),
                       std::to_string(document["readPipeline"]["queueDepth"].get<std::int64_t>()));
             EXPECT_EQ(document["pinnedBlockCount"].get<std::int64_t>(), 0);
             EXPECT_EQ(document["denseReadAheadDepth"].get<std::int64_t>(), 1);
             EXPECT_FALSE(document.contains("instruments"));
         }},
        {"uncached reads", [](KnobVariantSetup& s, const fs::path&) { s.options.uncachedReads = true; },
         [](const V41RunOutcome& run, const nlohmann::json&) {
             EXPECT_TRUE(run.logs.back().starts_with("read path: ")) << run.logs.back();
             // The exact wording of the uncached path is left open. It must differ from the page
             // cache line and must not say that none was made.
             EXPECT_NE(run.logs.back(), "read path: page cache");
             EXPECT_EQ(run.logs.back().find("none was made"), std::string::npos) << run.logs.back();
         }},
        {"first block and head pinned, the rest read ahead",
         [](KnobVariantSetup& s, const fs::path&) { s.options.engineSettings.pricePinnedTier = knobVariantPins(1); },
         [](const V41RunOutcome&, const nlohmann::json& document) {
             EXPECT_EQ(document["pinnedBlockCount"].get<std::int64_t>(), 1);
             EXPECT_TRUE(document["pinnedOutputHead"].get<bool>());
             // With one of five blocks pinned, four still have dense weights to read, so the
             // read-ahead depth stays at 1.
             EXPECT_EQ(document["denseReadAheadDepth"].get<std::int64_t>(), 1);
         }},
        {"all five blocks and the head pinned",
         [&](KnobVariantSetup& s, const fs::path&) {
             // Far more than the artifact's blocks; knobVariantPins clamps it to five.
             s.options.engineSettings.pricePinnedTier = knobVariantPins(1'000);
         },
         [](const V41RunOutcome&, const nlohmann::json& document) {
             EXPECT_EQ(document["pinnedBlockCount"].get<std::int64_t>(), 5);
             EXPECT_EQ(document["denseReadAheadDepth"].get<std::int64_t>(), 0) << "nothing is left to read ahead";
         }},
        {"queue depth 1", [](KnobVariantSetup& s, const fs::path&) { s.knobs.queueDepth = 1; },
         [&](const V41RunOutcome&, const nlohmann::json& document) {
             EXPECT_EQ(configuration(document, "queueDepth"), "1");
             // The source matters as well as the value, since a measurement could also arrive at
             // 1.
             EXPECT_EQ(configuration(document, "queueDepthSource"), "knob");
         }},
        {"dense read-ahead off", [](KnobVariantSetup& s, const fs::path&) { s.deniesDenseReadAhead = true; },
         [](const V41RunOutcome&, const nlohmann::json& document) {
             // The same 0 as with everything pinned, but reached here by denial while the blocks
             // remain unpinned.
             EXPECT_EQ(document["denseReadAheadDepth"].get<std::int64_t>(), 0);
         }},
        {"timed profile",
         [](KnobVariantSetup& s, const fs::path&) {
             // Both settings are needed: one makes the instruments consult the environment, the
             // other puts the mode there.
             s.instruments = DeepSeekV41Instruments::fromEnvironment;
             s.profileMode = "timed";
         },
         [](const V41RunOutcome&, const nlohmann::json& document) {
             ASSERT_TRUE(document.contains("profile"));
             EXPECT_EQ(document["instruments"].value("profile", ""), "timed");
         }},
        {"forward trace", [](KnobVariantSetup& s, const fs::path& folder) { s.traceFolder = folder / "trace"; },
         [&](const V41RunOutcome&, const nlohmann::json&) {
             // These files are looked for while the variant's scratch folder still exists, since
             // it is removed once the loop ends.
             EXPECT_TRUE(fs::exists(scratch / "trace" / "trace.json"));
             EXPECT_TRUE(fs::exists(scratch / "trace" / DeepSeekV41TraceWriter::passDirectoryName(0)));
         }},
    };

    // Empty until the first variant has passed its own checks.
    std::optional<V41RunOutcome> plain;
    for (const KnobVariant& variant : variants) {
        SCOPED_TRACE(variant.name);
        // Each variant starts with an empty folder, so files found there come from its own run.
        // Removing a folder that does not exist yet is no error, which covers the first round.
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        const V41RunOutcome run = runKnobVariant(rig, variant, scratch);
        // A failed assertion here leaves the whole test, not just this round, so later variants do
        // not run.
        ASSERT_EQ(run.error, "");
        ASSERT_TRUE(run.summary.has_value());
        ASSERT_FALSE(run.logs.empty());
        const nlohmann::json document = run.document();
        ASSERT_TRUE(document.is_object());
        // A SHA-256 digest in hexadecimal has 64 characters; this also keeps two empty digests
        // from passing as equal.
        ASSERT_EQ(run.logitsDigest().size(), 64u);
        EXPECT_EQ(document.value("logitsSHA256", ""), run.logitsDigest());
        // Route checks come before the comparison: equal ids prove little if the variant quietly
        // ran the plain way.
        variant.tookRoute(run, document);
        if (!plain) {
            plain = run;
            continue;
        }
        EXPECT_EQ(run.ids, plain->ids);
        // Stricter than the ids: a small numeric difference can leave every greedy choice
        // unchanged and still alter the digest.
        EXPECT_EQ(run.logitsDigest(), plain->logitsDigest());
    }
    fs::remove_all(scratch);
}

}  // namespace
}  // namespace corvane
