/*
 * Works out how many experts a published layer's three tile containers hold, and how many tiles
 * one expert takes, from the container headers alone. derive reads each header through readHeader,
 * refuses shapes that do not fit together, then divides output widths by tile rows and tile counts
 * by bands. The containers are checked against one another, so a geometry comes back only when all
 * three give the same expert count.
 */
#include "kimi-k3/artifacts/ExpertGeometry.hpp"

#include <algorithm>
#include <vector>

#include "model-config/k3/TinyK3Error.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"

namespace corvane::PublishedArtifactLayout {
namespace {

[[noreturn]] void refuse(const std::string& sentence) { throw TinyK3Error::configuration(sentence); }

// On the opener branch the descriptor lives only until the layout has been read, so no container
// stays open from one header to the next.
QuantizedTileContainer::Layout readHeader(const LayerSource& source, const std::string& file,
                                          const std::optional<ModelFileAccess>& fileAccess) {
    if (!fileAccess) return QuantizedTileContainer::open((source.directory / file).string());
    const std::string path = source.directory.filename().string() + "/" + file;
    const OwnedDescriptor descriptor(fileAccess->open(path));
    return QuantizedTileContainer::readDescriptorLayout(descriptor.get(), path);
}

std::string shape(const QuantizedTileContainer::Layout& layout) {
    return std::to_string(layout.geometry.rows) + "x" + std::to_string(layout.geometry.cols) + ", " +
           std::to_string(layout.tileCount) + " tiles";
}

}  // namespace

std::optional<ExpertGeometry> ExpertGeometry::derive(const LayerSource& source,
                                                     const std::optional<ModelFileAccess>& fileAccess) {
    if (!source.hasExpertContainers()) return std::nullopt;
    const std::string layer = "layer " + std::to_string(source.layer);
    if (source.isCoded)
        refuse(layer +
               " is coded (ADR-0025): its headers are group 0 of coded-region files, and its geometry is "
               "stated by its own manifest, which the loader checks against the decoded headers");
    ExpertGeometry geometry;
    for (const auto& [projection, file] : source.containerFiles)
        geometry.layouts[projection] = readHeader(source, file, fileAccess);
    // layouts holds just what the scan listed. This check has to come before the at() calls below,
    // which would otherwise throw std::out_of_range instead of a refusal that names the layer.
    for (const ExpertProjection projection : allExpertProjections)
        if (!geometry.layouts.contains(projection)) refuse(layer + ": missing a projection");
    const auto& w1 = geometry.layouts.at(ExpertProjection::w1);
    const auto& w2 = geometry.layouts.at(ExpertProjection::w2);
    const auto& w3 = geometry.layouts.at(ExpertProjection::w3);
    if (w1.geometry.rows != w3.geometry.rows || w1.geometry.cols != w3.geometry.cols || w1.tileCount != w3.tileCount)
        refuse(layer + ": w1 (" + shape(w1) + ") and w3 (" + shape(w3) + ") are not the same shape");
    if (w1.geometry.rows < 1 || w2.geometry.rows < 1) refuse(layer + ": a container has zero rows");

    std::map<ExpertProjection, std::int64_t> counts;
    for (const auto& [projection, header] : geometry.layouts) {
        const std::string named = layer + " " + std::string(text(projection));
        // w1 and w3 produce the intermediate width, which is w2's column count; w2 produces the
        // latent width, which is w1's. With 4x8 tiles in w1 and 2x16 tiles in w2, a w1 expert has
        // 16 outputs in 16 / 4 = 4 bands and a w2 expert has 8 outputs in 8 / 2 = 4 bands.
        const std::int64_t out = projection == ExpertProjection::w2 ? w1.geometry.cols : w2.geometry.cols;
        if (header.geometry.rows < 1 || out % header.geometry.rows != 0)
            refuse(named + ": " + std::to_string(out) + " output features is not a whole number of " +
                   std::to_string(header.geometry.rows) + "-row bands");
        const std::int64_t bands = out / header.geometry.rows;
        // A zero width passes the remainder test above and yields 0 bands, so bands < 1 is tested
        // first to keep the next remainder from dividing by zero. With 4 bands, 12 tiles make 3
        // experts and 13 are refused.
        if (bands < 1 || header.tileCount % bands != 0)
            refuse(named + ": " + std::to_string(header.tileCount) + " tiles is not a whole number of " +
                   std::to_string(bands) + "-band experts");
        geometry.tilesPerExpert[projection] = bands;
        geometry.outFeaturesPerExpert[projection] = out;
        counts[projection] = header.tileCount / bands;
    }
    const std::int64_t experts = counts.at(ExpertProjection::w1);
    // Agreement on zero is refused too, so a returned geometry has at least one expert.
    if (experts <= 0 || counts.at(ExpertProjection::w2) != experts || counts.at(ExpertProjection::w3) != experts) {
        std::vector<std::string> parts;
        for (const auto& [projection, count] : counts)
            parts.push_back(std::string(text(projection)) + "=" + std::to_string(count));
        std::sort(parts.begin(), parts.end());
        std::string list;
        for (const std::string& part : parts) list += (list.empty() ? "" : ", ") + part;
        refuse(layer + ": the containers disagree on the expert count (" + list + ")");
    }
    geometry.experts = experts;
    geometry.latentSize = w1.geometry.cols;
    geometry.intermediateSize = w2.geometry.cols;
    return geometry;
}

}  // namespace corvane::PublishedArtifactLayout
