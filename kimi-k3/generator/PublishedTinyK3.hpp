// A seeded tiny K3 checkpoint together with the published artifact of the same model, plain, coded
// or both: the artifact is written from the checkpoint's own files, so both hold the same weights.
// The routed experts of a published artifact are stored one expert per tile, and a tile's scale
// region must fill whole 16 KiB pages; presets whose experts are smaller than one such tile are
// widened (their moe_intermediate_size and routed_expert_hidden_size doubled, the smaller first)
// before the checkpoint is generated.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kimi-k3/generator/PublishedArtifactWriter.hpp"
#include "kimi-k3/generator/TinyK3CheckpointGenerator.hpp"

namespace corvane::k3generator {

enum class PublishedArtifactKinds { plain, coded, both };

// "plain", "coded" or "both".
std::optional<PublishedArtifactKinds> publishedArtifactKindsFromText(std::string_view text);

// Where the artifacts go inside the checkpoint folder.
inline constexpr const char* plainArtifactFolder = "artifact";
inline constexpr const char* codedArtifactFolder = "artifact-coded";

// The options with routed experts wide enough to publish: I x L at least 2^20 values for the unit
// preset (so that tests see experts of two bands), at least 2^19 otherwise; unchanged when already so.
TinyK3GeneratorOptions publishableTinyK3Options(TinyK3GeneratorOptions options);

struct PublishedTinyK3 {
    GeneratedTinyK3 checkpoint;
    std::optional<PublishedArtifactWriter::ArtifactTruth> plain;
    std::optional<PublishedArtifactWriter::ArtifactTruth> coded;
};

// Generates the checkpoint of the publishable options into `folder`, then the artifacts into its
// "artifact" and "artifact-coded" folders. Throws what the generator and the writer throw.
PublishedTinyK3 generatePublishedTinyK3(const std::string& folder, const TinyK3GeneratorOptions& options,
                                        PublishedArtifactKinds kinds);

// The checkpoint's generator record with "artifacts": for each artifact written, its folder, whether
// it is coded, its total bytes and its files' bytes.
nlohmann::json publishedTinyK3Record(const PublishedTinyK3& published);

// The unit preset for tests: checkpoint and both artifacts for `seed`.
inline PublishedTinyK3 generatePublishedUnitTinyK3(const std::string& folder, std::uint64_t seed = 1) {
    return generatePublishedTinyK3(folder, tinyK3PresetOptions(TinyK3Preset::unit, seed), PublishedArtifactKinds::both);
}

}  // namespace corvane::k3generator
