// The values by which every service names a model and where its files come from: the model
// identity, its family, its artifact layout, a hub repository at a revision, the source of its
// files and whether a runner ships for it. All are immutable values with their JSON forms.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct ModelID {
    std::string rawValue;

    // "hf:" followed by the repository id: the identity of a published repository the catalog
    // has no identity for.
    static ModelID hubIdentity(std::string_view repository);

    static const ModelID kimiK3;
    static const ModelID kimiK3Coded;
    static const ModelID deepseekV4Flash;
    static const ModelID deepseekV41Flash;
    static const ModelID qwen4_35bA3b;
    static const ModelID minimaxH3;

    const std::string& description() const noexcept { return rawValue; }
    auto operator<=>(const ModelID&) const = default;

    static ModelID decode(const StrictReader& reader);
};

// Defined here, inline, so that a namespace-scope value in any file including this header is
// initialised after them (defined in one source file, their order against other files' statics
// would be unspecified, and a table copying one could read an empty identity).
inline const ModelID ModelID::kimiK3{"kimi-k3"};
inline const ModelID ModelID::kimiK3Coded{"kimi-k3-coded"};
inline const ModelID ModelID::deepseekV4Flash{"deepseek-v4-flash"};
inline const ModelID ModelID::deepseekV41Flash{"deepseek-v41-flash"};
inline const ModelID ModelID::qwen4_35bA3b{"qwen4-35b-a3b"};
inline const ModelID ModelID::minimaxH3{"minimax-h3"};

enum class ModelArchitecture {
    kimiK3MoE,
    deepseekV4FlashMoE,
    deepseekV41FlashMoE,
    qwen4MoE,
    qwen3MoE,
    minimaxH3Video,
    unrecognized,
};

enum class ArtifactLayout {
    k3FlagshipLayerStreams,
    k3FlagshipLayerStreamsCoded,
    v4FlashUnitBundle,
    v41FlashUnitBundle,
    qwen4Container,
    h3UnitBundle,
    qwenContainerSet,
    unrecognized,
};

enum class RunnerAvailability { decodeRunner, none };

std::string_view rawValue(ModelArchitecture value);
std::string_view rawValue(ArtifactLayout value);
std::string_view rawValue(RunnerAvailability value);
// Exactly the raw strings; anything else is absent (never mapped to `unrecognized`).
std::optional<ModelArchitecture> modelArchitectureFromRaw(std::string_view text);
std::optional<ArtifactLayout> artifactLayoutFromRaw(std::string_view text);
std::optional<RunnerAvailability> runnerAvailabilityFromRaw(std::string_view text);

ModelArchitecture decodeModelArchitecture(const StrictReader& reader);
ArtifactLayout decodeArtifactLayout(const StrictReader& reader);
RunnerAvailability decodeRunnerAvailability(const StrictReader& reader);

// A hub repository id ("owner/name") and a revision (normally a 40-hex commit). Compared exactly.
struct HuggingFaceRepoRef {
    std::string repoID;
    std::string revision;

    bool operator==(const HuggingFaceRepoRef&) const = default;

    static HuggingFaceRepoRef decode(const StrictReader& reader);
};

// Where a model's files come from.
struct ModelSource {
    struct HuggingFaceRepo {
        HuggingFaceRepoRef repo;
        bool operator==(const HuggingFaceRepo&) const = default;
    };
    struct LocallyBuilt {
        std::string tool;
        bool operator==(const LocallyBuilt&) const = default;
    };
    std::variant<HuggingFaceRepo, LocallyBuilt> value;

    static ModelSource huggingFaceRepo(HuggingFaceRepoRef repo) { return {HuggingFaceRepo{std::move(repo)}}; }
    static ModelSource locallyBuilt(std::string tool) { return {LocallyBuilt{std::move(tool)}}; }

    // The reference of a hub source; absent for a locally built one.
    std::optional<HuggingFaceRepoRef> repoRef() const;
    bool operator==(const ModelSource&) const = default;

    static ModelSource decode(const StrictReader& reader);
};

void to_json(nlohmann::json& json, const ModelID& value);
void to_json(nlohmann::json& json, ModelArchitecture value);
void to_json(nlohmann::json& json, ArtifactLayout value);
void to_json(nlohmann::json& json, RunnerAvailability value);
void to_json(nlohmann::json& json, const HuggingFaceRepoRef& value);
void to_json(nlohmann::json& json, const ModelSource& value);

// Reading through nlohmann's get<>(): the strict rules above (StrictReadError on refusal).
void from_json(const nlohmann::json& json, ModelID& value);
void from_json(const nlohmann::json& json, ModelArchitecture& value);
void from_json(const nlohmann::json& json, ArtifactLayout& value);
void from_json(const nlohmann::json& json, RunnerAvailability& value);
void from_json(const nlohmann::json& json, HuggingFaceRepoRef& value);
void from_json(const nlohmann::json& json, ModelSource& value);

}  // namespace corvane

template <>
struct std::hash<corvane::ModelID> {
    std::size_t operator()(const corvane::ModelID& id) const noexcept { return std::hash<std::string>{}(id.rawValue); }
};

// Layouts and families hash as their raw text.
template <>
struct std::hash<corvane::ArtifactLayout> {
    std::size_t operator()(corvane::ArtifactLayout layout) const noexcept {
        return std::hash<std::string_view>{}(corvane::rawValue(layout));
    }
};

template <>
struct std::hash<corvane::ModelArchitecture> {
    std::size_t operator()(corvane::ModelArchitecture architecture) const noexcept {
        return std::hash<std::string_view>{}(corvane::rawValue(architecture));
    }
};

template <>
struct std::hash<corvane::HuggingFaceRepoRef> {
    std::size_t operator()(const corvane::HuggingFaceRepoRef& ref) const noexcept {
        const std::size_t first = std::hash<std::string>{}(ref.repoID);
        return first ^ (std::hash<std::string>{}(ref.revision) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
};
