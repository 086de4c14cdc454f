// Test support: the generated V4.1 unit artifact copied with a license beside its tokenizer and the
// six structural tokens declared in it, bound to a runtime authority that verified the copy as it
// stands, and admitted through the workload factory as the engine asks for it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/runner/DeepSeekV41Admission.hpp"
#include "deepseek-v41/runner/testing/DeepSeekV41InstrumentClaims.hpp"
#include "deepseek-v41/runner/tests/GeneratedWorkloadFactory.hpp"
#include "deepseek-v41/testing/V41StructuralTokens.hpp"
#include "runners/RunPayloadFlowMeter.hpp"
#include "runners/engine/RunBudgetSentry.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane::v41runnertest {

namespace fs = std::filesystem;

inline std::string notReady(const std::string& reason) { return "the artifact is not ready: " + reason; }

// Entries of a /proc folder: the process's threads or open descriptors.
inline std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

// What `body` throws, or "accepted".
template <typename Body>
std::string refusalOf(Body&& body) {
    try {
        body();
        return "accepted";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The ids 1 + (7i + salt) mod (V - 1): spread over the vocabulary, never 0.
inline std::vector<std::int64_t> promptIDs(std::int64_t n, std::int64_t vocabulary, std::int64_t salt = 3) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < n; ++i) ids.push_back(1 + (i * 7 + salt) % (vocabulary - 1));
    return ids;
}

using EvidenceEdit = std::function<void(ArtifactVerificationEvidence&)>;

inline std::string sha256Of(const std::string& text) {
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

inline void declareStructuralTokens(const fs::path& folder, std::int64_t size, const TokenizerShape& shape) {
    size -= shape.missingTokens;
    const std::string text = v41testing::withStructuralTokens(v41testing::fileText(folder / "tokenizer.json"), size,
                                                              {shape.swapsBosAndEos, shape.lacksThinkingEnd});
    fs::remove(folder / "tokenizer.json");
    std::ofstream(folder / "tokenizer.json", std::ios::binary) << text;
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
    // The model's vocabulary (the tokenizer is cut to it).
    std::int64_t vocabularySize = 0;
    bool cancelled = false;
    // The note after which the run is cancelled, if any.
    std::string cancelAfterNote;
    std::shared_ptr<RunPayloadFlowMeter> meter = std::make_shared<RunPayloadFlowMeter>();

    explicit AdmissionRig(const std::string& tag, const EvidenceEdit& edit = {}, const TokenizerShape& shape = {}) {
        location = fs::temp_directory_path() / ("v41-admission-" + tag + "-" + std::to_string(::getpid()));
        fs::remove_all(location);
        const fs::path folder = location / "v41";
        testing_support::copyTestArtifact(v41testing::goodArtifact(), folder);
        std::ofstream(folder / "LICENSE") << "license";
        vocabularySize = DeepSeekV41Config::fromData(v41testing::fileText(folder / "inference-config.json"),
                                                     v41testing::fileText(folder / "config.json"))
                             .vocabularySize;
        declareStructuralTokens(folder, vocabularySize, shape);
        const std::string configText = v41testing::fileText(folder / "config.json");
        const std::string tokenizerText = v41testing::fileText(folder / "tokenizer.json");
        factory = v41runnertest::generatedWorkloadFactory(folder);
        factory.instrumentOpener = std::make_shared<DeepSeekV41InstrumentClaims>();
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
        request.memoryBudgetBytes = 3'500'000'000;
        knobs =
            DeepSeekV41EffectiveKnobs::resolve({}, DeepSeekV41RunnerScale::stated(3'410'000'000, 64), 3'500'000'000);
    }
    ~AdmissionRig() { fs::remove_all(location); }

    // The workload through the factory, as the engine asks for it. The run's stop is a latch, as
    // the run cancellation checks it first; the sentry is never armed, so its checks only check it.
    std::shared_ptr<DeepSeekV41ArtifactWorkload> admit() {
        auto stopped = std::make_shared<std::atomic<bool>>(cancelled);
        DeepSeekV41WorkloadContext run;
        run.checkStopped = [stopped] {
            if (*stopped) throw RunError(RunError::Cancelled{});
        };
        run.payloadFlow = meter;
        run.sentry =
            std::make_shared<RunBudgetSentry>(request.memoryBudgetBytes, run.checkStopped, [](std::uint64_t) {});
        run.notePreparation = [this, stopped](const std::string& step) {
            notes.push_back(step);
            if (step == cancelAfterNote) *stopped = true;
        };
        return std::static_pointer_cast<DeepSeekV41ArtifactWorkload>(factory.makeWorkload(request, knobs, run));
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

}  // namespace corvane::v41runnertest
