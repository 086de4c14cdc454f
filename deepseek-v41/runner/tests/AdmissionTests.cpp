// Admission of the generated V4.1 artifact bound to a runtime authority: each refusal with its exact
// text, in order, and a refusal after the artifact was opened leaves no thread or descriptor open.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deepseek-v41/runner/DeepSeekV41Admission.hpp"
#include "deepseek-v41/runner/tests/BoundV41Artifact.hpp"
#include "deepseek-v41/runner/tests/GeneratedWorkloadFactory.hpp"
#include "runners/RunPayloadFlowMeter.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string notReady(const std::string& reason) { return "the artifact is not ready: " + reason; }

std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

using EvidenceEdit = std::function<void(ArtifactVerificationEvidence&)>;

std::string sha256Of(const std::string& text) {
    return hexString(std::span<const std::uint8_t>(SHA256::digest(std::string_view(text))));
}

// The generated tokenizer has no chat controls and more tokens than the tiny model's vocabulary:
// keep its first `size` tokens, give ids 1 to 6 the six structural tokens (bos 1 and eos 2, as the
// tiny configuration says) and drop the merges that no longer resolve.
// How a case bends the tokenizer: fewer tokens than the model, bos and eos swapped, a control
// missing.
struct TokenizerShape {
    std::int64_t missingTokens = 0;
    bool swapsBosAndEos = false;
    bool lacksThinkingEnd = false;
};

void declareStructuralTokens(const fs::path& folder, std::int64_t size, const TokenizerShape& shape) {
    size -= shape.missingTokens;
    nlohmann::json tokenizer = nlohmann::json::parse(v41testing::fileText(folder / "tokenizer.json"));
    std::vector<std::string> controls{"<｜begin▁of▁sentence｜>",
                                      "<｜end▁of▁sentence｜>",
                                      "<｜System｜>",
                                      "<｜User｜>",
                                      "<｜Assistant｜>",
                                      "</think>"};
    if (shape.swapsBosAndEos) std::swap(controls[0], controls[1]);
    if (shape.lacksThinkingEnd) controls[5] = "<｜placeholder｜>";
    nlohmann::json vocab = nlohmann::json::object();
    for (const auto& [text, id] : tokenizer["model"]["vocab"].items()) {
        const std::int64_t number = id.get<std::int64_t>();
        if (number < size && (number < 1 || number > 6)) vocab[text] = number;
    }
    nlohmann::json added = nlohmann::json::array();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const auto id = static_cast<std::int64_t>(i) + 1;
        vocab[controls[i]] = id;
        added.push_back({{"id", id},
                         {"content", controls[i]},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    }
    nlohmann::json merges = nlohmann::json::array();
    for (const auto& merge : tokenizer["model"]["merges"]) {
        const std::string rule = merge.get<std::string>();
        const std::size_t space = rule.find(' ');
        if (space == std::string::npos) continue;
        const std::string left = rule.substr(0, space);
        const std::string right = rule.substr(space + 1);
        if (vocab.contains(left) && vocab.contains(right) && vocab.contains(left + right)) merges.push_back(rule);
    }
    tokenizer["model"]["vocab"] = vocab;
    tokenizer["model"]["merges"] = merges;
    tokenizer["added_tokens"] = added;
    fs::remove(folder / "tokenizer.json");
    std::ofstream(folder / "tokenizer.json", std::ios::binary) << tokenizer.dump();
}

// A copy of the generated artifact with a license beside its tokenizer, verified as it stands; its
// evidence then names the index's source and binds the configuration and tokenizer at their true
// sizes and digests (the generator's index records neither), before `edit` changes it.
struct AdmissionRig {
    fs::path location;
    DeepSeekV41ArtifactWorkloadFactory factory;
    RunRequest request;
    DeepSeekV41EffectiveKnobs knobs;
    std::vector<std::string> notes;
    bool cancelled = false;
    // The note after which the run is cancelled, if any.
    std::string cancelAfterNote;

    explicit AdmissionRig(const std::string& tag, const EvidenceEdit& edit = {}, const TokenizerShape& shape = {}) {
        location = fs::temp_directory_path() / ("v41-admission-" + tag + "-" + std::to_string(::getpid()));
        fs::remove_all(location);
        const fs::path folder = location / "v41";
        testing_support::copyTestArtifact(v41testing::goodArtifact(), folder);
        std::ofstream(folder / "LICENSE") << "license";
        declareStructuralTokens(folder,
                                DeepSeekV41Config::fromData(v41testing::fileText(folder / "inference-config.json"),
                                                            v41testing::fileText(folder / "config.json"))
                                    .vocabularySize,
                                shape);
        const std::string configText = v41testing::fileText(folder / "config.json");
        const std::string tokenizerText = v41testing::fileText(folder / "tokenizer.json");
        factory = v41runnertest::generatedWorkloadFactory(folder);
        const DeepSeekV41Release& release = factory.knownReleases.front();
        const std::string& repository = release.sourceRepository;
        const std::string& revision = release.sourceRevision;

        ArtifactVerificationEvidence evidence =
            testing_support::verifiedEvidenceOf(folder.string(), ModelID::deepseekV41Flash);
        evidence.index.shape = ArtifactIndexShape::singleSourceUnits;
        evidence.index.repositories = {{repository, revision, std::nullopt}};
        evidence.index.configuration = ArtifactConfigurationIdentity::make("config.json", configText.size(),
                                                                           sha256Of(configText), repository, revision);
        evidence.index.tokenizer = ArtifactTokenizerIdentity::make(
            "tokenizer.json", tokenizerText.size(), sha256Of(tokenizerText), repository, revision, "LICENSE");
        if (edit) edit(evidence);
        const testing_support::FixedVolumeProbes probes;
        request.artifact.root = folder;
        request.artifact.runtimeAuthority = ArtifactRuntimeAuthority::make(
            ArtifactVerificationRoot::open({"v41"}, location.string()), std::move(evidence), probes);
        request.maximumNewTokens = 3;
        knobs =
            DeepSeekV41EffectiveKnobs::resolve({}, DeepSeekV41RunnerScale::stated(3'410'000'000, 64), 3'500'000'000);
    }
    ~AdmissionRig() { fs::remove_all(location); }

    DeepSeekV41AdmittedArtifact admit() {
        // The run's stop: the latch, as the run cancellation checks it first.
        auto stopped = std::make_shared<std::atomic<bool>>(cancelled);
        const auto checkStopped = [stopped] {
            if (*stopped) throw RunError(RunError::Cancelled{});
        };
        return DeepSeekV41Admission::admit(factory, request, knobs, checkStopped,
                                           std::make_shared<RunPayloadFlowMeter>(),
                                           [this, stopped](const std::string& step) {
                                               notes.push_back(step);
                                               if (step == cancelAfterNote) *stopped = true;
                                           });
    }
    std::string refusal() {
        try {
            admit();
            return "accepted";
        } catch (const std::exception& error) {
            return error.what();
        }
    }
};

TEST(V41Admission, AdmitsTheBoundArtifactAndNotesEachStep) {
    AdmissionRig rig("admits");
    DeepSeekV41AdmittedArtifact admitted = rig.admit();
    ASSERT_NE(admitted.artifact, nullptr);
    EXPECT_NE(admitted.authority, nullptr);
    EXPECT_GT(admitted.expertPoolBudgetBytes, 0u);
    EXPECT_EQ(admitted.endOfSentenceID, admitted.config.eosTokenID);
    EXPECT_EQ(admitted.positionLimit, 2);  // a text prompt with 3 new tokens
    EXPECT_EQ(rig.notes, (std::vector<std::string>{"execution evidence validated", "configuration loaded",
                                                   "tokenizer loaded", "unit manifests reconciled"}));
    admitted.artifact->release();
}

TEST(V41Admission, RefusesInOrderWithExactTexts) {
    {
        SCOPED_TRACE("no authority, even when cancelled");
        AdmissionRig rig("no-authority");
        rig.request.artifact.runtimeAuthority.reset();
        rig.cancelled = true;
        EXPECT_EQ(rig.refusal(), notReady("DeepSeek V4.1 requires a rooted runtime authority"));
    }
    {
        SCOPED_TRACE("a cancelled run with an authority");
        AdmissionRig rig("cancelled");
        rig.cancelled = true;
        EXPECT_EQ(rig.refusal(), RunError(RunError::Cancelled{}).what());
        EXPECT_TRUE(rig.notes.empty());
    }
    {
        SCOPED_TRACE("a negative cache limit");
        AdmissionRig rig("cache-limit");
        rig.knobs.mlxCacheLimitBytes = -1;
        try {
            rig.admit();
            ADD_FAILURE() << "accepted";
        } catch (const RunError& error) {
            const auto* knob = std::get_if<RunError::KnobOutOfRange>(&error.errorCase());
            ASSERT_NE(knob, nullptr) << error.what();
            EXPECT_EQ(*knob,
                      (RunError::KnobOutOfRange{"mlxCacheLimitBytes", "-1", "a non-negative UInt64 byte count"}));
        }
        EXPECT_EQ(rig.notes.back(), "tokenizer loaded");
    }
}

// Each case breaks one rule; the refusals come in admission's order, so every earlier rule holds.
TEST(V41Admission, EachRuleRefusesWithItsText) {
    struct Case {
        const char* name;
        EvidenceEdit edit;
        TokenizerShape shape;
        std::string expected;
    };
    const auto otherRevision = [](ArtifactVerificationEvidence& e) {
        for (std::string* revision : {&*e.index.repositories.front().revision, &e.index.configuration->sourceRevision,
                                      &e.index.tokenizer->sourceRevision}) {
            *revision = "seed-12";
        }
    };
    const Case cases[] = {
        {"configuration of the recorded size, another digest",
         [](ArtifactVerificationEvidence& e) { e.index.configuration->sha256 = std::string(64, 'a'); },
         {},
         notReady("config.json does not match the size and SHA-256 recorded by index.json")},
        {"configuration of another size",
         [](ArtifactVerificationEvidence& e) { e.index.configuration->bytes += 1; },
         {},
         notReady("config.json does not match the size and SHA-256 recorded by index.json")},
        {"tokenizer of another digest",
         [](ArtifactVerificationEvidence& e) { e.index.tokenizer->sha256 = std::string(64, 'b'); },
         {},
         notReady("tokenizer.json does not match the size and SHA-256 recorded by index.json")},
        {"a missing control before the sizes are compared",
         {},
         {1, false, true},
         "the verified tokenizer does not declare structural token '</think>'"},
        {"a tokenizer one token short",
         {},
         {1, false, false},
         notReady("the V4.1 tokenizer and model config declare different vocabulary sizes")},
        {"bos and eos swapped",
         {},
         {0, true, false},
         notReady("the V4.1 tokenizer controls do not match config bos/eos token ids")},
        {"evidence of another revision than the opened units",
         otherRevision,
         {},
         notReady("the opened V4.1 units, config, and tokenizer do not share one source identity")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionRig rig(std::string("case-") + std::to_string(&c - cases), c.edit, c.shape);
        DeepSeekV41Release release = rig.factory.knownReleases.front();
        release.sourceRevision = "seed-12";
        rig.factory.knownReleases.push_back(release);
        EXPECT_EQ(rig.refusal(), c.expected);
    }
}

// Every refusal once the artifact is open: the license gone after verification, units of another
// revision than the evidence, a cancel while the units are reconciled.
TEST(V41Admission, ARefusalAfterOpeningLeavesNoThreadOrDescriptorOpen) {
    {
        // Warm what a first admission sets up once per process (allocator, array library).
        AdmissionRig warm("warm");
        warm.admit().artifact->release();
    }
    const std::size_t threads = entriesIn("/proc/self/task");
    const std::size_t descriptors = entriesIn("/proc/self/fd");
    {
        SCOPED_TRACE("license removed");
        AdmissionRig rig("late-license");
        fs::remove(rig.location / "v41" / "LICENSE");
        EXPECT_NE(rig.refusal(), "accepted");
        EXPECT_EQ(rig.notes.back(), "unit manifests reconciled");
    }
    {
        SCOPED_TRACE("another revision");
        AdmissionRig rig("late-revision", [](ArtifactVerificationEvidence& e) {
            for (std::string* revision : {&*e.index.repositories.front().revision,
                                          &e.index.configuration->sourceRevision, &e.index.tokenizer->sourceRevision}) {
                *revision = "seed-12";
            }
        });
        DeepSeekV41Release release = rig.factory.knownReleases.front();
        release.sourceRevision = "seed-12";
        rig.factory.knownReleases.push_back(release);
        EXPECT_EQ(rig.refusal(),
                  notReady("the opened V4.1 units, config, and tokenizer do not share one source identity"));
    }
    {
        SCOPED_TRACE("cancelled");
        AdmissionRig rig("late-cancel");
        rig.cancelAfterNote = "unit manifests reconciled";
        EXPECT_EQ(rig.refusal(), RunError(RunError::Cancelled{}).what());
    }
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
}

}  // namespace
}  // namespace corvane
