#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "kimi-k3/artifacts/ExpertGeometry.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::PublishedArtifactLayout {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const std::string& sentence) { throw TinyK3Error::configuration(sentence); }

std::string layerName(std::int64_t layer) {
    char text[32];
    std::snprintf(text, sizeof text, "layer%02lld", static_cast<long long>(layer));
    return text;
}

struct Writer {
    fs::path output;
    BlobReference reference;
    Report* report;

    // The "file" text for `file` of `source`; with links, the link `linkName` is placed.
    std::string blob(const LayerSource& source, const std::string& file, const std::string& linkName) const {
        switch (reference) {
            case BlobReference::symlink:
                placeSymlink(output / linkName, fs::absolute(source.directory / file));
                ++report->symlinks;
                return linkName;
            case BlobReference::absolutePath:
                return fs::absolute(source.directory / file).string();
            case BlobReference::artifactReference:
                return source.directory.filename().string() + "/" + file;
        }
        return file;
    }
};

}  // namespace

Report validate(const std::string& artifactPath, const std::string& outputPath,
                const std::optional<TinyK3Config>& config, BlobReference reference,
                const std::optional<ModelFileAccess>& fileAccess) {
    const std::vector<LayerSource> sources = scan(artifactPath);
    if (config && config->numHiddenLayers != static_cast<std::int64_t>(sources.size()))
        refuse("the artifact has " + std::to_string(sources.size()) + " layers, the config declares " +
               std::to_string(config->numHiddenLayers));
    fs::create_directories(outputPath);
    ::chmod(outputPath.c_str(), 0700);
    std::set<bool> kinds;
    for (const LayerSource& source : sources) kinds.insert(source.isCoded);
    if (kinds.size() != 1)
        refuse(artifactPath + " mixes coded and uncoded layers; a container is coded or not as a whole");
    if (*kinds.begin()) refuse(artifactPath + " is a coded artifact; this build translates uncoded layers only");

    Report report;
    report.layers = static_cast<std::int64_t>(sources.size());
    const Writer writer{outputPath, reference, &report};
    for (const LayerSource& source : sources) {
        const StrictReader published = StrictReader::parse(readWholeFile(source.manifestPath.string()));
        const std::int64_t declared = published.int64("layer");
        if (declared != source.layer)
            refuse("layer" + std::to_string(source.layer) + "/manifest.json declares layer " +
                   std::to_string(declared));
        const StrictReader nonexpert = published.member("nonexpert");
        (void)nonexpert.string("file");
        const std::int64_t bytes = nonexpert.int64("bytes");
        std::vector<FlagshipLayerStreams::DeterministicUnit> units;
        for (const StrictReader& unit : nonexpert.member("units").elements())
            units.push_back(FlagshipLayerStreams::DeterministicUnit::read(unit));

        const std::string name = layerName(source.layer);
        const auto geometry = ExpertGeometry::derive(source, fileAccess);
        nlohmann::json manifest = {{"schema_version", 1},
                                   {"bundle_kind", "k3_flagship_layer_streams"},
                                   {"translated_from", source.manifestPath.string()},
                                   {"layer", source.layer}};
        nlohmann::json containers = nlohmann::json::array();
        std::int64_t experts = 0;
        if (!geometry) {
            ++report.denseLayers;
            manifest["slot_to_expert"] = nlohmann::json::array();
        } else {
            if (config &&
                (config->numExperts != geometry->experts || config->routedExpertHiddenSize != geometry->latentSize ||
                 config->moeIntermediateSize != geometry->intermediateSize))
                refuse("layer " + std::to_string(source.layer) + ": containers describe " +
                       std::to_string(geometry->experts) + " experts of " + std::to_string(geometry->latentSize) +
                       "->" + std::to_string(geometry->intermediateSize) + ", the config declares " +
                       std::to_string(config->numExperts) + " of " + std::to_string(config->routedExpertHiddenSize) +
                       "->" + std::to_string(config->moeIntermediateSize));
            experts = geometry->experts;
            for (const ExpertProjection projection : allExpertProjections) {
                const std::string projectionText(text(projection));
                const auto& layout = geometry->layouts.at(projection);
                containers.push_back({{"projection", projectionText},
                                      {"file", writer.blob(source, source.containerFiles.at(projection),
                                                           name + "-" + projectionText + ".mxfp4tile")},
                                      {"tiles_per_expert", geometry->tilesPerExpert.at(projection)},
                                      {"tile_count", layout.tileCount},
                                      {"tile_stride", layout.tileStride},
                                      {"out_features_per_expert", geometry->outFeaturesPerExpert.at(projection)},
                                      {"in_features", layout.geometry.cols},
                                      {"experts_per_tile", 1}});
            }
            manifest["slot_to_expert"] = identitySlotMap(experts);
            ++report.moeLayers;
        }
        manifest["experts"] = experts;
        manifest["containers"] = containers;

        std::map<std::string, std::int64_t> bytesByRole;
        nlohmann::json unitObjects = nlohmann::json::array();
        for (const auto& unit : units) {
            const auto sum = checkedAdd(bytesByRole[unit.role], unit.length);
            if (!sum)
                refuse("layer " + std::to_string(source.layer) + " deterministic role " + unit.role +
                       " exceeds Int.max");
            bytesByRole[unit.role] = *sum;
            unitObjects.push_back(nlohmann::json::parse(unit.json().dump()));
        }
        manifest["deterministic"] = {
            {"file", writer.blob(source, source.deterministicFile, name + "-deterministic.bin")},
            {"bytes", bytes},
            {"units", unitObjects},
            {"bytes_by_role", bytesByRole}};
        const std::string text = manifest.dump();
        writeFileAtomically((fs::path(outputPath) / (name + "-manifest.json")).string(), text);
        report.manifestBytes += static_cast<std::int64_t>(text.size());
        report.experts = std::max(report.experts, experts);
    }
    return report;
}

}  // namespace corvane::PublishedArtifactLayout
