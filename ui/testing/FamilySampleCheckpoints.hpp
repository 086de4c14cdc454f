// Each family's generated chat checkpoint as the window's tests and screenshots run it, made once
// per build tree into the shared test-artifact cache (read-only; copyFamilySample makes a prepared,
// writable copy): Kimi K3's unit preset with its plain artifact, DeepSeek V4's unit preset with its
// published artifact, DeepSeek V4.1's chat preset of seed 9 and Qwen4's chat container of seed 5.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "deepseek-v4/generator/artifact/V4ArtifactRepack.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/containers/testing/Qwen4TinyPresets.hpp"

namespace corvane::windowtest {

struct FamilyCheckpoint {
    // The family's name in messages ("DeepSeek V4") and in file names ("v4").
    std::string name;
    std::string slug;
    ModelID model;
    // The cached checkpoint's folder, generated on first use.
    std::function<std::filesystem::path()> generated;
};

inline std::filesystem::path generatedK3Checkpoint() {
    static const std::filesystem::path folder = testing_support::cachedTestArtifact(
        {"k3-window-sample", "published unit seed 1 plain"}, [](const std::filesystem::path& into) {
            k3generator::generatePublishedUnitTinyK3(into.string(), 1);
            std::filesystem::remove_all(into / k3generator::codedArtifactFolder);
        });
    return folder;
}

inline std::filesystem::path generatedV4Checkpoint() {
    static const std::filesystem::path folder = [] {
        const auto options = v4generator::v4TinyPresetOptions(
            v4generator::V4TinyPreset::unit, v4generator::v4TinyPresetSeed(v4generator::V4TinyPreset::unit));
        const testing_support::TestArtifactKey key{
            "v4-window-sample", "generator " + std::to_string(v4generator::v4TinyGeneratorVersion) + " unit seed " +
                                    std::to_string(options.seed) + " artifact"};
        return testing_support::cachedTestArtifact(key, [&](const std::filesystem::path& into) {
            v4generator::generateV4TinyCheckpoint(into.string(), options);
            v4generator::writeV4Artifact(into.string(), (into / "artifact").string(), options.seed);
        });
    }();
    return folder;
}

// As v41-tiny-generate --seed 9 --preset chat writes it.
inline std::filesystem::path generatedV41Checkpoint() {
    static const std::filesystem::path folder = [] {
        v41generator::V41TinyOptions options;
        options.preset = v41generator::V41TinyPreset::chat;
        options.seed = 9;
        options.runnable = true;
        return testing_support::cachedTestArtifact(
            {"v41-window-sample", "chat seed 9 runnable members 2"}, [&](const std::filesystem::path& into) {
                v41generator::writeV41TinyArtifact(v41generator::planV41TinyArtifact(options), into);
            });
    }();
    return folder;
}

// As qwen4-tiny-generate --seed 5 --preset chat --format container --tensors model writes it.
inline std::filesystem::path generatedQwen4Checkpoint() {
    static const std::filesystem::path folder = [] {
        qwen4testing::TinyContainerOptions options;
        options.seed = 5;
        options.modelTensors = true;
        options = qwen4testing::containerPreset(qwen4testing::TinyPreset::chat, options);
        const testing_support::TestArtifactKey key{"qwen4-window-sample",
                                                   qwen4testing::tinyConfigDocument(options).dump() + " seed 5 model"};
        return testing_support::cachedTestArtifact(
            key, [&](const std::filesystem::path& into) { qwen4testing::writeTinyContainer(into.string(), options); });
    }();
    return folder;
}

// K3 first, then DeepSeek V4, DeepSeek V4.1 and Qwen4.
inline const std::vector<FamilyCheckpoint>& familyCheckpoints() {
    static const std::vector<FamilyCheckpoint> families{
        {"Kimi K3", "k3", ModelID::kimiK3, generatedK3Checkpoint},
        {"DeepSeek V4", "v4", ModelID::deepseekV4Flash, generatedV4Checkpoint},
        {"DeepSeek V4.1", "v41", ModelID::deepseekV41Flash, generatedV41Checkpoint},
        {"Qwen4", "qwen4", ModelID::qwen4_35bA3b, generatedQwen4Checkpoint},
    };
    return families;
}

inline const FamilyCheckpoint& familyCheckpoint(const ModelID& model) {
    for (const FamilyCheckpoint& family : familyCheckpoints()) {
        if (family.model == model) return family;
    }
    throw std::invalid_argument("no generated checkpoint of " + model.rawValue);
}

}  // namespace corvane::windowtest
