/*
 * Translates a published artifact's layers into one "<name>-manifest.json" each in an output
 * folder, in the form FlagshipLayerLoad reads, and returns a Report of what was written. validate
 * scans the artifact, compares it with an optional config and picks a path by whether the layers
 * are coded. Coded layers go to translateCodedLayers, which keeps their manifest and rewrites its
 * file references; uncoded ones get a new manifest built from container headers and the published
 * unit list. Both paths use Writer to refer to the weight files, which are never copied, and to
 * update the Report.
 */
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "kimi-k3/artifacts/ExpertGeometry.hpp"
#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::PublishedArtifactLayout {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refusePublishedArtifactValidation(const std::string& sentence) {
    throw TinyK3Error::configuration(sentence);
}

// Holds what both translation paths need for one output folder. report is borrowed and must
// outlive the Writer; the const methods still change the counts, since only the pointer is const,
// not the Report it points to.
struct Writer {
    fs::path output;
    BlobReference reference;
    Report* report;

    // The "file" text for `file` of `source`; with links, the link `linkName` is placed.
    std::string blob(const LayerSource& source, const std::string& file, const std::string& linkName) const {
        switch (reference) {
            case BlobReference::symlink:
                // The target is made absolute because a relative link target is resolved from the
                // link's own folder, not from the working directory. The manifest then gets the
                // bare link name, which the loader resolves beside the manifest.
                placeSymlink(output / linkName, fs::absolute(source.directory / file));
                ++report->symlinks;
                return linkName;
            case BlobReference::absolutePath:
                return fs::absolute(source.directory / file).string();
            case BlobReference::artifactReference:
                return source.directory.filename().string() + "/" + file;
        }
        // Reached only if reference holds a value outside the three enumerators.
        return file;
    }

    // Writes the layer's "<name>-manifest.json" and counts it: its bytes, and an expert layer of
    // `experts` experts or a dense one.
    void write(const std::string& name, const nlohmann::json& manifest, bool expertLayer, std::int64_t experts) const {
        const std::string text = manifest.dump();
        // The suffix matters: translatedManifestNames finds manifests by it. The counts below
        // follow the write, so a layer whose write throws is not counted.
        writeFileAtomically((output / (name + "-manifest.json")).string(), text);
        report->manifestBytes += static_cast<std::int64_t>(text.size());
        ++(expertLayer ? report->moeLayers : report->denseLayers);
        // Keeps the largest count over the layers written. Dense layers pass 0 and so never lower
        // it.
        report->experts = std::max(report->experts, experts);
    }
};

// Falls back for a missing key and also for a value of another type, such as "3" or 3.0, so a
// malformed number looks the same to callers as an absent one.
std::int64_t integerOr(const nlohmann::json& object, const char* key, std::int64_t fallback) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : fallback;
}

}  // namespace

// Works from the manifests and the scanned file names alone and opens no container header. Members
// it does not touch are carried into the output as they were, including format_version and coding,
// by which the loader later recognises a coded layer. Each manifest is fully checked before any of
// its references is written back to the output.
Report translateCodedLayers(const std::vector<LayerSource>& sources, const std::string& outputPath,
                            const std::optional<TinyK3Config>& config, BlobReference reference) {
    Report report;
    report.layers = static_cast<std::int64_t>(sources.size());
    report.coded = true;
    const Writer writer{outputPath, reference, &report};
    for (const LayerSource& source : sources) {
        const std::string name = layerDirectoryName(source.layer);
        const std::string mp = source.manifestPath.string();
        const std::string layer = "layer " + std::to_string(source.layer);
        nlohmann::json manifest;
        // Only a StrictReadError is turned into this sentence; any other error, for instance from
        // reading the file, passes through unchanged.
        try {
            manifest = parseBoundedJSON<nlohmann::json>(readWholeFile(mp, layerManifestFileCap));
        } catch (const StrictReadError&) {
            refusePublishedArtifactValidation(mp + " is not a JSON object");
        }
        if (!manifest.is_object()) refusePublishedArtifactValidation(mp + " is not a JSON object");
        const auto version = manifest.find("format_version");
        const auto coding = manifest.find("coding");
        // The order of these tests matters: each iterator is compared with end() before it is
        // dereferenced, and the type is tested before get. A missing version is refused here,
        // although the loader would take it as uncoded.
        if (version == manifest.end() || !version->is_number_integer() || version->get<std::int64_t>() != 2 ||
            coding == manifest.end() || !coding->is_object())
            refusePublishedArtifactValidation(
                mp +
                " sits beside coded-region files but is not a coded layer manifest (format_version 2 with a "
                "coding block)");
        const auto declared = manifest.find("layer");
        if (declared == manifest.end() || !declared->is_number_integer() ||
            declared->get<std::int64_t>() != source.layer)
            refusePublishedArtifactValidation(
                mp + " declares layer " + (declared == manifest.end() ? std::string("none") : jsonExcerpt(*declared)) +
                ", its directory is " + name);
        // A mutable iterator, because the stream's "file" is replaced in place after the container
        // loop.
        auto stream = manifest.find("deterministic_coded");
        if (stream == manifest.end() || !stream->is_object() || !stream->contains("file") ||
            !(*stream)["file"].is_string())
            refusePublishedArtifactValidation(mp + " has no deterministic_coded stream");
        const std::string streamFile = (*stream)["file"].get<std::string>();
        if (streamFile != source.deterministicFile)
            refusePublishedArtifactValidation(mp + " names " + streamFile + ", the directory holds " +
                                              source.deterministicFile);
        // Elements that are not objects are dropped here, and a missing list counts as empty. The
        // size comparison that follows then catches a shortfall, while a dense layer passes with
        // zero on both sides.
        nlohmann::json containers = nlohmann::json::array();
        if (const auto found = manifest.find("containers"); found != manifest.end() && found->is_array())
            for (const auto& entry : *found)
                if (entry.is_object()) containers.push_back(entry);
        if (containers.size() != source.containerFiles.size())
            refusePublishedArtifactValidation(mp + " describes " + std::to_string(containers.size()) +
                                              " containers, the directory holds " +
                                              std::to_string(source.containerFiles.size()));
        // A missing or malformed count becomes 0, so an expert layer fails against a config that
        // declares any other number. Without a config the value is only reported.
        const std::int64_t experts = integerOr(manifest, "experts", 0);
        if (source.hasExpertContainers() && config && config->numExperts != experts)
            refusePublishedArtifactValidation(layer + ": the manifest describes " + std::to_string(experts) +
                                              " experts, the config declares " + std::to_string(config->numExperts));
        // Used only in the refusal text below; sorting makes that text independent of the map's
        // order.
        std::vector<std::string> names;
        for (const auto& [projection, file] : source.containerFiles) names.push_back(file);
        std::sort(names.begin(), names.end());
        std::string nameList;
        for (const std::string& file : names) nameList += (nameList.empty() ? "\"" : ", \"") + file + "\"";
        for (auto& entry : containers) {
            const auto projectionValue = entry.find("projection");
            const auto fileValue = entry.find("file");
            const auto projection = projectionValue != entry.end() && projectionValue->is_string()
                                        ? expertProjectionFromText(projectionValue->get<std::string>())
                                        : std::nullopt;
            if (!projection || fileValue == entry.end() || !fileValue->is_string() ||
                fileValue->get<std::string>() != source.containerFiles.at(*projection))
                refusePublishedArtifactValidation(mp + " describes a container that is not one of the directory's [" +
                                                  nameList + "]");
            if (config) {
                // w2 runs the opposite way to w1 and w3. With a routed hidden size of 8 and an
                // intermediate size of 16, w1 and w3 must be 8->16 and w2 must be 16->8. A missing
                // width shows up as -1 in the refusal.
                const bool down = *projection == ExpertProjection::w2;
                const std::int64_t expectedOut = down ? config->routedExpertHiddenSize : config->moeIntermediateSize;
                const std::int64_t expectedIn = down ? config->moeIntermediateSize : config->routedExpertHiddenSize;
                const std::int64_t out = integerOr(entry, "out_features_per_expert", -1);
                const std::int64_t in = integerOr(entry, "in_features", -1);
                if (out != expectedOut || in != expectedIn)
                    refusePublishedArtifactValidation(layer + " " + std::string(text(*projection)) +
                                                      ": the manifest describes " + std::to_string(in) + "->" +
                                                      std::to_string(out) + ", the config " +
                                                      std::to_string(expectedIn) + "->" + std::to_string(expectedOut));
            }
            // A copy, because the assignment below overwrites the very string that fileValue
            // refers to.
            const std::string file = fileValue->get<std::string>();
            entry["file"] = writer.blob(source, file, file);
        }
        (*stream)["file"] = writer.blob(source, streamFile, streamFile);
        // containers is a filtered copy, so the rewritten entries reach the manifest only through
        // this assignment.
        manifest["containers"] = containers;
        manifest["translated_from"] = mp;
        // The expert count is passed on only for layers that have containers, so a number stated
        // by a dense layer's manifest does not affect the report.
        writer.write(name, manifest, source.hasExpertContainers(), source.hasExpertContainers() ? experts : 0);
    }
    return report;
}

// The number of layers is compared with the config before the output folder is created. fileAccess
// is used only for reading the headers of uncoded layers; the coded path does not take it.
Report validate(const std::string& artifactPath, const std::string& outputPath,
                const std::optional<TinyK3Config>& config, BlobReference reference,
                const std::optional<ModelFileAccess>& fileAccess) {
    const std::vector<LayerSource> sources = scan(artifactPath);
    if (config && config->numHiddenLayers != static_cast<std::int64_t>(sources.size()))
        refusePublishedArtifactValidation("the artifact has " + std::to_string(sources.size()) +
                                          " layers, the config declares " + std::to_string(config->numHiddenLayers));
    fs::create_directories(outputPath);
    ::chmod(outputPath.c_str(), 0700);
    // The set holds one value when all layers are of one kind. Requiring a size of exactly 1 also
    // rules out an empty set, so *kinds.begin() below has an element to read.
    std::set<bool> kinds;
    for (const LayerSource& source : sources) kinds.insert(source.isCoded);
    if (kinds.size() != 1)
        refusePublishedArtifactValidation(artifactPath +
                                          " mixes coded and uncoded layers; a container is coded or not as a whole");
    if (*kinds.begin()) return translateCodedLayers(sources, outputPath, config, reference);

    Report report;
    report.layers = static_cast<std::int64_t>(sources.size());
    const Writer writer{outputPath, reference, &report};
    for (const LayerSource& source : sources) {
        const StrictReader published =
            StrictReader::parse(readWholeFile(source.manifestPath.string(), layerManifestFileCap));
        const std::int64_t declared = published.int64("layer");
        if (declared != source.layer)
            refusePublishedArtifactValidation("layer" + std::to_string(source.layer) +
                                              "/manifest.json declares layer " + std::to_string(declared));
        // The stream's size and units are read before the geometry is derived, so a malformed unit
        // list is refused before any container header is opened.
        const StrictReader nonexpert = published.member("nonexpert");
        (void)nonexpert.string("file");
        const std::int64_t bytes = nonexpert.int64("bytes");
        std::vector<FlagshipLayerStreams::DeterministicUnit> units;
        for (const StrictReader& unit : nonexpert.member("units").elements())
            units.push_back(FlagshipLayerStreams::DeterministicUnit::read(unit));

        const std::string name = layerDirectoryName(source.layer);
        const auto geometry = ExpertGeometry::derive(source, fileAccess);
        // No format_version is written, which makes the loader treat the result as uncoded.
        nlohmann::json manifest = {{"schema_version", 1},
                                   {"bundle_kind", "k3_flagship_layer_streams"},
                                   {"translated_from", source.manifestPath.string()},
                                   {"layer", source.layer}};
        nlohmann::json containers = nlohmann::json::array();
        std::int64_t experts = 0;
        if (!geometry) {
            // An empty list together with the 0 experts written below is what the loader accepts
            // for a dense layer.
            manifest["slot_to_expert"] = nlohmann::json::array();
        } else {
            // Checks the derived geometry as a whole; the expert count and both widths must match
            // the config. The per-projection widths need no check of their own because derive took
            // them from these same two widths.
            if (config &&
                (config->numExperts != geometry->experts || config->routedExpertHiddenSize != geometry->latentSize ||
                 config->moeIntermediateSize != geometry->intermediateSize))
                refusePublishedArtifactValidation(
                    "layer " + std::to_string(source.layer) + ": containers describe " +
                    std::to_string(geometry->experts) + " experts of " + std::to_string(geometry->latentSize) + "->" +
                    std::to_string(geometry->intermediateSize) + ", the config declares " +
                    std::to_string(config->numExperts) + " of " + std::to_string(config->routedExpertHiddenSize) +
                    "->" + std::to_string(config->moeIntermediateSize));
            experts = geometry->experts;
            for (const ExpertProjection projection : allExpertProjections) {
                const std::string projectionText(text(projection));
                const auto& layout = geometry->layouts.at(projection);
                // The numbers come from the headers and satisfy the loader's two products. For 3
                // experts and 4x8 tiles in w1 with 16 outputs, this writes 4 tiles per expert and
                // 12 tiles in all. experts_per_tile must be 1, the only value the loader takes.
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
        }
        manifest["experts"] = experts;
        manifest["containers"] = containers;

        std::map<std::string, std::int64_t> bytesByRole;
        nlohmann::json unitObjects = nlohmann::json::array();
        for (const auto& unit : units) {
            // A role seen for the first time starts at 0 through operator[]. Two units of one role
            // with lengths 100 and 28 give 128; a sum that overflows is refused instead of
            // wrapping.
            const auto sum = checkedAdd(bytesByRole[unit.role], unit.length);
            if (!sum)
                refusePublishedArtifactValidation("layer " + std::to_string(source.layer) + " deterministic role " +
                                                  unit.role + " exceeds Int.max");
            bytesByRole[unit.role] = *sum;
            unitObjects.push_back(nlohmann::json(unit.json()));
        }
        // The published "nonexpert" record is written under the key the loader reads for uncoded
        // layers. bytes is the published figure, which the loader later compares with the real
        // size of the file, while the role totals are computed above from the units.
        manifest["deterministic"] = {
            {"file", writer.blob(source, source.deterministicFile, name + "-deterministic.bin")},
            {"bytes", bytes},
            {"units", unitObjects},
            {"bytes_by_role", bytesByRole}};
        // Comes last, after every check and file reference for the layer, so a refusal on the way
        // leaves no manifest for it from this run. Layers handled earlier keep theirs.
        writer.write(name, manifest, geometry.has_value(), experts);
    }
    return report;
}

}  // namespace corvane::PublishedArtifactLayout
