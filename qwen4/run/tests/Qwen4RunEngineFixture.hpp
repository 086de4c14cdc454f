// Test support: the generated containers with model tensors (the small one with chat files, and
// the chat preset with the tokenizer's whole vocabulary), copied under a local publication and
// admitted by their own digests, with the settings and requests the run tests use.
#pragma once

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/containers/testing/Qwen4ChatFiles.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/containers/testing/Qwen4TinyPresets.hpp"
#include "qwen4/run/Qwen4RunEngine.hpp"
#include "runners/cancellation/StopReasonCancellation.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane::qwen4runtesting {

namespace fs = std::filesystem;

inline constexpr std::uint64_t seed = 5;
inline const std::string publicationRepository = "selvarek/Qwen4-test-corvane";
inline const std::string publicationRevision = "0123456789abcdef0123456789abcdef01234567";

inline fs::path generatedTree() {
    return testing_support::cachedTestArtifact({"qwen4-run-engine", "tiny model chat seed 5 v1"},
                                               [](const fs::path& folder) {
                                                   qwen4testing::TinyContainerOptions options;
                                                   options.seed = seed;
                                                   options.chatFiles = true;
                                                   options.modelTensors = true;
                                                   qwen4testing::writeTinyContainer(folder.string(), options);
                                               });
}

// The chat preset: the tokenizer's whole vocabulary (so the chat's stop ids exist), its rank file
// and licence, and model tensors.
inline fs::path chatPresetTree() {
    return testing_support::cachedTestArtifact(
        {"qwen4-run-engine", "chat preset seed 5 v1"}, [](const fs::path& folder) {
            qwen4testing::TinyContainerOptions options;
            options.seed = seed;
            options.modelTensors = true;
            qwen4testing::writeTinyContainer(folder.string(),
                                             qwen4testing::containerPreset(qwen4testing::TinyPreset::chat, options));
        });
}

inline std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A generated tree at "<location>/qwen4" under a local publication, admitted by its own digests.
struct Tree {
    fs::path source;
    fs::path location;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority;
    // Where the tree's runs keep a conversation's open model between turns.
    std::shared_ptr<Qwen4HeldConversations> held = std::make_shared<Qwen4HeldConversations>();

    explicit Tree(fs::path from = generatedTree()) : source(std::move(from)) {
        static std::atomic<int> counter{0};
        location = fs::temp_directory_path() /
                   ("qwen4-run-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(location);
        testing_support::copyTestArtifact(source, location / "qwen4");
        const std::string manifest = fileText(source / "manifest.json");
        authority =
            testing_support::authorityOverTree(location.string(), {"qwen4"}, [&](ArtifactVerificationEvidence& e) {
                e.model = ModelID::qwen4_35bA3b;
                e.repository = {publicationRepository, publicationRevision};
                e.index = *ArtifactIndexIdentity::containerManifest(manifest);
            });
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(location, ignored);
    }

    Qwen4RunSettings settings(std::optional<Qwen4ChatContext> chat) const {
        Qwen4RunSettings s;
        s.chat = std::move(chat);
        s.policy = Qwen4MemoryPolicy::mac(4'000'000'000);
        s.policy.transientExecutionBytes = 1'000;
        s.policy.mlxCacheBytes = 1'000;
        s.source = {"corvane/tiny-qwen4", qwen4testing::seededRevision(seed)};
        s.publication = {publicationRepository, publicationRevision};
        s.stopTokenIDs = {qwen4testing::tinyVocabulary - 1, qwen4testing::tinyVocabulary - 2};
        // Tests state the read queue depth rather than measure the volume at every run.
        s.readQueueDepth = 2;
        s.heldConversations = held;
        const nlohmann::json m = nlohmann::json::parse(fileText(source / "manifest.json"));
        const auto& entry = m["metadata_files"]["tiktoken.model"];
        s.rankFile =
            Qwen4TokenizerFileIdentity{entry["bytes"].get<std::uint64_t>(), entry["sha256"].get<std::string>()};
        return s;
    }

    RunRequest request(std::vector<std::int64_t> ids, std::uint64_t budget = 3'000'000'000) const {
        RunRequest r;
        r.model = ModelID::qwen4_35bA3b;
        r.artifact.root = authority->rootURL();
        r.artifact.runtimeAuthority = authority;
        r.prompt = Prompt::tokenIDs(std::move(ids));
        r.memoryBudgetBytes = budget;
        r.maximumNewTokens = 3;
        return r;
    }
};

// A footprint of 100 bytes at every sample, standing in for the process's: the kernel's mark is
// not read, so that only the plan decides what runs (the runtime's own pages are not the plan's).
inline Qwen4RunProbes steadyFootprintProbes() {
    auto probes = Qwen4RunProbes::machine();
    probes.footprint = [] {
        ProcessFootprint footprint;
        footprint.footprintBytes = 100;
        footprint.peakFootprintBytes = 100;
        return std::optional<ProcessFootprint>(footprint);
    };
    probes.peakFiles = RunPeakMeter::samplesOnly();
    return probes;
}

// The cancellation a runner gives its engine, over `latch`, with a payload-flow meter of its own.
inline std::shared_ptr<RunCancellation> cancellationOver(std::shared_ptr<RunCancellationLatch> latch) {
    return std::make_shared<StopReasonCancellation>(std::move(latch), std::make_shared<RunPayloadFlowMeter>());
}

}  // namespace corvane::qwen4runtesting
