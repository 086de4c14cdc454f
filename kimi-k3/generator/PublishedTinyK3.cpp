/*
 * Turns generator options into a checkpoint on disk and then into published artifacts of the same
 * weights. The options are first widened until a routed expert can fill a tile, the checkpoint is
 * generated from them, and its folder is read back as one model that the plain and coded writers
 * share. The result keeps the truth of each artifact written, and the JSON record is assembled
 * from it.
 */
#include "kimi-k3/generator/PublishedTinyK3.hpp"

#include "platform/numbers/CheckedMath.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane::k3generator {

std::optional<PublishedArtifactKinds> publishedArtifactKindsFromText(std::string_view text) {
    if (text == "plain") return PublishedArtifactKinds::plain;
    if (text == "coded") return PublishedArtifactKinds::coded;
    if (text == "both") return PublishedArtifactKinds::both;
    return std::nullopt;
}

TinyK3GeneratorOptions publishableTinyK3Options(TinyK3GeneratorOptions options) {
    // One tile's scale region, one byte per 32 values, fills whole 16 KiB pages.
    const std::int64_t tileValues = QuantizedTileContainer::tileAlignment * QuantizedTileContainer::mxfp4GroupSize;
    // The unit preset needs two tiles' worth of values per expert. With 16 KiB alignment and
    // groups of 32 that is 2 x 524,288 = 1,048,576, so sizes 64 x 32 are doubled in turn up to
    // 1,024 x 1,024.
    const std::int64_t least = options.preset == TinyK3Preset::unit ? 2 * tileValues : tileValues;
    TinyK3Config& config = options.config;
    for (;;) {
        const auto values = checkedMultiply(config.moeIntermediateSize, config.routedExpertHiddenSize);
        // An overflowing product holds no value, so it is tested before the dereference. Sizes
        // below 1 end the loop too, because doubling zero would never reach the minimum.
        if (!values || *values >= least || config.moeIntermediateSize < 1 || config.routedExpertHiddenSize < 1) break;
        if (config.moeIntermediateSize <= config.routedExpertHiddenSize)
            config.moeIntermediateSize *= 2;
        else
            config.routedExpertHiddenSize *= 2;
    }
    return options;
}

PublishedTinyK3 generatePublishedTinyK3(const std::string& folder, const TinyK3GeneratorOptions& options,
                                        PublishedArtifactKinds kinds) {
    PublishedTinyK3 published{generateTinyK3Checkpoint(folder, publishableTinyK3Options(options)), {}, {}};
    // Reads the files generated just above, so the checkpoint must be on disk first.
    const PublishedArtifactContent::Model model =
        PublishedArtifactContent::fromCheckpoint(folder, published.checkpoint.expertFolder());
    if (kinds != PublishedArtifactKinds::coded)
        published.plain = PublishedArtifactWriter::write(model, folder + "/" + plainArtifactFolder,
                                                         PublishedArtifactWriter::Kind::plain);
    if (kinds != PublishedArtifactKinds::plain)
        published.coded = PublishedArtifactWriter::write(model, folder + "/" + codedArtifactFolder,
                                                         PublishedArtifactWriter::Kind::coded);
    return published;
}

nlohmann::json publishedTinyK3Record(const PublishedTinyK3& published) {
    nlohmann::json record = published.checkpoint.record;
    nlohmann::json artifacts = nlohmann::json::array();
    for (const auto* truth : {&published.plain, &published.coded}) {
        // A kind that was not requested adds no entry to the array.
        if (!truth->has_value()) continue;
        const PublishedArtifactWriter::ArtifactTruth& artifact = **truth;
        artifacts.push_back({{"folder", artifact.root},
                             {"coded", artifact.coded},
                             {"bytes", artifact.totalBytes()},
                             {"files", artifact.fileBytes}});
    }
    record["artifacts"] = artifacts;
    return record;
}

}  // namespace corvane::k3generator
