// The layout of a model artifact, named by its raw text (equal to the case name); hashed as that
// text and coded in JSON as that text.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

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

inline constexpr std::array<ArtifactLayout, 8> allArtifactLayouts{
    ArtifactLayout::k3FlagshipLayerStreams, ArtifactLayout::k3FlagshipLayerStreamsCoded,
    ArtifactLayout::v4FlashUnitBundle,      ArtifactLayout::v41FlashUnitBundle,
    ArtifactLayout::qwen4Container,         ArtifactLayout::h3UnitBundle,
    ArtifactLayout::qwenContainerSet,       ArtifactLayout::unrecognized,
};

constexpr std::string_view rawValue(ArtifactLayout layout) {
    switch (layout) {
        case ArtifactLayout::k3FlagshipLayerStreams:
            return "k3FlagshipLayerStreams";
        case ArtifactLayout::k3FlagshipLayerStreamsCoded:
            return "k3FlagshipLayerStreamsCoded";
        case ArtifactLayout::v4FlashUnitBundle:
            return "v4FlashUnitBundle";
        case ArtifactLayout::v41FlashUnitBundle:
            return "v41FlashUnitBundle";
        case ArtifactLayout::qwen4Container:
            return "qwen4Container";
        case ArtifactLayout::h3UnitBundle:
            return "h3UnitBundle";
        case ArtifactLayout::qwenContainerSet:
            return "qwenContainerSet";
        case ArtifactLayout::unrecognized:
            return "unrecognized";
    }
    return "unrecognized";
}

inline std::optional<ArtifactLayout> artifactLayoutFromRawValue(std::string_view text) {
    for (const auto layout : allArtifactLayouts) {
        if (rawValue(layout) == text) return layout;
    }
    return std::nullopt;
}

inline void to_json(nlohmann::json& json, ArtifactLayout layout) { json = std::string(rawValue(layout)); }
inline void from_json(const nlohmann::json& json, ArtifactLayout& layout) {
    const auto parsed = json.is_string() ? artifactLayoutFromRawValue(json.get<std::string>()) : std::nullopt;
    if (!parsed) throw nlohmann::json::type_error::create(302, "not an artifact layout name", &json);
    layout = *parsed;
}

}  // namespace corvane

template <>
struct std::hash<corvane::ArtifactLayout> {
    std::size_t operator()(corvane::ArtifactLayout layout) const noexcept {
        return std::hash<std::string_view>{}(corvane::rawValue(layout));
    }
};
