/*
 * Converts the identity values to and from their JSON and raw text. One table per enum serves
 * writing, reading and the wording of a refusal, so the three cannot drift apart. Reading goes
 * through the decode functions and a StrictReader, and the from_json overloads only wrap these, so
 * nlohmann's get<>() follows the same rules.
 */
#include "catalog/identity/ModelIdentity.hpp"

#include <array>
#include <utility>

namespace corvane {

namespace {

// A new enumerator needs a row here and a larger array size; without a row its name comes out
// empty and no text reads back to it.
constexpr std::array<std::pair<ModelArchitecture, std::string_view>, 7> architectureNames{{
    {ModelArchitecture::kimiK3MoE, "kimiK3MoE"},
    {ModelArchitecture::deepseekV4FlashMoE, "deepseekV4FlashMoE"},
    {ModelArchitecture::deepseekV41FlashMoE, "deepseekV41FlashMoE"},
    {ModelArchitecture::qwen4MoE, "qwen4MoE"},
    {ModelArchitecture::qwen3MoE, "qwen3MoE"},
    {ModelArchitecture::minimaxH3Video, "minimaxH3Video"},
    {ModelArchitecture::unrecognized, "unrecognized"},
}};

// These texts are what JSON holds and are matched exactly on reading, so changing one makes JSON
// already written with it unreadable.
constexpr std::array<std::pair<ArtifactLayout, std::string_view>, 8> layoutNames{{
    {ArtifactLayout::k3FlagshipLayerStreams, "k3FlagshipLayerStreams"},
    {ArtifactLayout::k3FlagshipLayerStreamsCoded, "k3FlagshipLayerStreamsCoded"},
    {ArtifactLayout::v4FlashUnitBundle, "v4FlashUnitBundle"},
    {ArtifactLayout::v41FlashUnitBundle, "v41FlashUnitBundle"},
    {ArtifactLayout::qwen4Container, "qwen4Container"},
    {ArtifactLayout::h3UnitBundle, "h3UnitBundle"},
    {ArtifactLayout::qwenContainerSet, "qwenContainerSet"},
    {ArtifactLayout::unrecognized, "unrecognized"},
}};

constexpr std::array<std::pair<RunnerAvailability, std::string_view>, 2> runnerNames{{
    {RunnerAvailability::decodeRunner, "decodeRunner"},
    {RunnerAvailability::none, "none"},
}};

// The returned view points at a string literal and stays valid for the whole run. A value with no
// row gives an empty view, not an error.
template <typename Enum, std::size_t N>
std::string_view nameOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
    for (const auto& [candidate, name] : table) {
        if (candidate == value) return name;
    }
    return {};
}

// The match is exact, including case: "Qwen4MoE" is absent although "qwen4MoE" is known. The text
// "unrecognized" is an ordinary row and reads as that enumerator.
template <typename Enum, std::size_t N>
std::optional<Enum> valueOf(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [candidate, name] : table) {
        if (name == text) return candidate;
    }
    return std::nullopt;
}

// Lists the accepted texts in table order for the refusal message; for the runner table it gives:
// one of "decodeRunner", "none".
template <typename Enum, std::size_t N>
std::string expectation(const std::array<std::pair<Enum, std::string_view>, N>& table) {
    std::string text = "one of";
    for (std::size_t i = 0; i < N; ++i) {
        text += i == 0 ? " \"" : ", \"";
        text += table[i].second;
        text += '"';
    }
    return text;
}

template <typename Enum, std::size_t N>
Enum decodeRaw(const std::array<std::pair<Enum, std::string_view>, N>& table, const StrictReader& reader) {
    const auto value = valueOf(table, reader.string());
    // This relies on fail() throwing, since the empty optional would be dereferenced on the next
    // line.
    if (!value) reader.fail(expectation(table));
    return *value;
}

}  // namespace

// The id is joined on unchecked and with its case kept: "owner/name" becomes "hf:owner/name".
ModelID ModelID::hubIdentity(std::string_view repository) { return ModelID{"hf:" + std::string(repository)}; }

// The text is not compared with the named identities, so ids outside that list, such as the "hf:"
// ones, can be read.
ModelID ModelID::decode(const StrictReader& reader) { return ModelID{reader.string()}; }

std::string_view rawValue(ModelArchitecture value) { return nameOf(architectureNames, value); }
std::string_view rawValue(ArtifactLayout value) { return nameOf(layoutNames, value); }
std::string_view rawValue(RunnerAvailability value) { return nameOf(runnerNames, value); }

std::optional<ModelArchitecture> modelArchitectureFromRaw(std::string_view text) {
    return valueOf(architectureNames, text);
}
std::optional<ArtifactLayout> artifactLayoutFromRaw(std::string_view text) { return valueOf(layoutNames, text); }
std::optional<RunnerAvailability> runnerAvailabilityFromRaw(std::string_view text) {
    return valueOf(runnerNames, text);
}

ModelArchitecture decodeModelArchitecture(const StrictReader& reader) { return decodeRaw(architectureNames, reader); }
ArtifactLayout decodeArtifactLayout(const StrictReader& reader) { return decodeRaw(layoutNames, reader); }
RunnerAvailability decodeRunnerAvailability(const StrictReader& reader) { return decodeRaw(runnerNames, reader); }

HuggingFaceRepoRef HuggingFaceRepoRef::decode(const StrictReader& reader) {
    // Braced initialisers run left to right, so the repository id is read before the revision.
    // Their form is not checked here; code that needs a pinned commit tests it separately.
    return HuggingFaceRepoRef{reader.string("repoID"), reader.string("revision")};
}

std::optional<HuggingFaceRepoRef> ModelSource::repoRef() const {
    if (const auto* hub = std::get_if<HuggingFaceRepo>(&value)) return hub->repo;
    return std::nullopt;
}

ModelSource ModelSource::decode(const StrictReader& reader) {
    // The kind is read first and decides which other member is asked for: "repo" or "tool". Its
    // reader is kept so that an unknown kind is refused through that member.
    const StrictReader kind = reader.member("kind");
    const std::string text = kind.string();
    if (text == "huggingFaceRepo") return huggingFaceRepo(HuggingFaceRepoRef::decode(reader.member("repo")));
    if (text == "locallyBuilt") return locallyBuilt(reader.string("tool"));
    // No return follows because fail() does not come back.
    kind.fail("one of \"huggingFaceRepo\", \"locallyBuilt\"");
}

void to_json(nlohmann::json& json, const ModelID& value) { json = value.rawValue; }
void to_json(nlohmann::json& json, ModelArchitecture value) { json = std::string(rawValue(value)); }
void to_json(nlohmann::json& json, ArtifactLayout value) { json = std::string(rawValue(value)); }
void to_json(nlohmann::json& json, RunnerAvailability value) { json = std::string(rawValue(value)); }

void to_json(nlohmann::json& json, const HuggingFaceRepoRef& value) {
    // nlohmann turns a list of two-element lists that each start with a string into an object, so
    // this writes two named members, not an array.
    json = nlohmann::json{{"repoID", value.repoID}, {"revision", value.revision}};
}

void to_json(nlohmann::json& json, const ModelSource& value) {
    if (const auto* hub = std::get_if<ModelSource::HuggingFaceRepo>(&value.value)) {
        json = nlohmann::json{{"kind", "huggingFaceRepo"}, {"repo", hub->repo}};
    } else {
        // The variant has two alternatives, so this one must be the local build. A third would
        // need its own branch, or std::get would throw here.
        json =
            nlohmann::json{{"kind", "locallyBuilt"}, {"tool", std::get<ModelSource::LocallyBuilt>(value.value).tool}};
    }
}

// As in the overloads below, decoding finishes before the assignment, so a refused input leaves
// the target unchanged.
void from_json(const nlohmann::json& json, ModelID& value) { value = ModelID::decode(StrictReader(json)); }
void from_json(const nlohmann::json& json, ModelArchitecture& value) {
    value = decodeModelArchitecture(StrictReader(json));
}
void from_json(const nlohmann::json& json, ArtifactLayout& value) { value = decodeArtifactLayout(StrictReader(json)); }
void from_json(const nlohmann::json& json, RunnerAvailability& value) {
    value = decodeRunnerAvailability(StrictReader(json));
}
void from_json(const nlohmann::json& json, HuggingFaceRepoRef& value) {
    value = HuggingFaceRepoRef::decode(StrictReader(json));
}
void from_json(const nlohmann::json& json, ModelSource& value) { value = ModelSource::decode(StrictReader(json)); }

}  // namespace corvane
