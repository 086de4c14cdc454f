// The manifest's check against the configuration and its lookups.
#include "qwen4/containers/Qwen4Manifest.hpp"

#include <algorithm>

#include "model-weights/units/UnitManifest.hpp"
#include "qwen4/containers/Qwen4ManifestText.hpp"
#include "qwen4/ngram/Qwen4NGramGeometry.hpp"

namespace corvane {

namespace {

// The zero is added for 0 through 9 only: 7 gives "07", 12 gives "12", 100 gives "100" and -1
// gives "-1". Unit names are matched as text, so the padding has to agree with the manifest's own
// spelling.
std::string twoDigits(std::int64_t value) { return (value >= 0 && value < 10 ? "0" : "") + std::to_string(value); }

}  // namespace

std::string Qwen4Manifest::layerUnit(std::int64_t layer) { return "layer" + twoDigits(layer); }

// Only the first listed ID counts, and the unit is numbered one below it: a list starting at 2
// gives "ple01". An empty list is treated like a first ID of 0.
std::string Qwen4Manifest::pleUnit(const Qwen4Config& config) {
    const std::int64_t first = config.pleLayerIDs.empty() ? 0 : config.pleLayerIDs.front();
    return "ple" + twoDigits(first - 1);
}

// The result serves as a key into `files`, so it must match the listed path character for
// character: unit "layer03" with component "x" gives "layer03/layer03-x.tile".
std::string Qwen4Manifest::tileFilePath(const std::string& unit, std::string_view component) {
    return unit + "/" + unit + "-" + std::string(component) + ".tile";
}

// The first disagreement throws, so later ones go unreported until it is resolved.
void Qwen4Manifest::check(const Qwen4Config& config) const {
    if (layout != config.quantization.layout) {
        throw qwen4ArtifactError("the manifest's layout is " + std::string(rawValue(layout)) +
                                 ", the configuration's " + std::string(rawValue(config.quantization.layout)));
    }
    // With two layers and a first PLE layer of 1 this asks for layer00, layer01, global00 and
    // ple00. The order of `units` does not matter, and further units are accepted.
    std::vector<std::string> required;
    for (std::int64_t i = 0; i < config.numberOfLayers; ++i) required.push_back(layerUnit(i));
    required.push_back("global00");
    required.push_back(pleUnit(config));
    for (const std::string& unit : required) {
        if (std::find(units.begin(), units.end(), unit) == units.end()) {
            throw qwen4ArtifactError("the manifest has no unit " + unit);
        }
    }
    for (const auto& [name, tensor] : tensors) {
        // A comparison needs both a module to look up and a quantization to compare, so tensors
        // lacking either are passed over.
        if (!tensor.module || !tensor.quantization) continue;
        const Qwen4Quantization expected = config.quantization.lookup(*tensor.module);
        if (*tensor.quantization != expected) {
            throw qwen4ArtifactError(name + " is " + tensor.quantization->description() + " in the manifest and " +
                                     expected.description() + " in config.json");
        }
    }
    const Qwen4NGramGeometry geometry = Qwen4NGramGeometry::make(config, 0);
    // An ngramSize of 3 with 4 heads per n-gram gives (3 - 1) * 4 = 8 heads; an embedding
    // dimension of 1024 then means 128 values per row.
    const std::int64_t headCount = (config.ngramSize - 1) * config.headsPerNGram;
    // The test headCount > 0 must stay ahead of the division: && stops there, so a head count of
    // zero ends in the refusal below and not in a division by zero.
    const bool agrees = ngram.headVocabularySizes == geometry.headVocabularySizes &&
                        ngram.headOffsets == geometry.headOffsets &&
                        static_cast<std::uint64_t>(ngram.rows) == geometry.rows && ngram.eos == config.eosTokenID &&
                        headCount > 0 && ngram.rowValues == config.pleEmbedDimension / headCount;
    if (!agrees) throw qwen4ArtifactError("the manifest's n-gram geometry is not the one the configuration implies");
    // Multipliers are optional in the manifest. When they are stored they must equal the derived
    // list element for element.
    if (ngram.multipliers && *ngram.multipliers != geometry.multipliers) {
        throw qwen4ArtifactError("the stored n-gram multipliers " + shapeText(*ngram.multipliers) +
                                 " are not the derived " + shapeText(geometry.multipliers));
    }
    // The table may be longer than the hashed range but not shorter: for 1000 addressed rows, 1024
    // table rows pass and 999 are refused.
    if (ngram.tableRows < ngram.rows) {
        throw qwen4ArtifactError("the n-gram table holds " + std::to_string(ngram.tableRows) +
                                 " rows; the hash addresses " + std::to_string(ngram.rows));
    }
}

// The reference points into the `tensors` map, so it is good only while this manifest and that
// entry exist.
const Qwen4Manifest::Tensor& Qwen4Manifest::tensor(const std::string& name) const {
    const auto found = tensors.find(name);
    if (found == tensors.end()) throw qwen4ArtifactError("the manifest has no tensor " + name);
    return found->second;
}

// Names are tried in the order given and the first hit wins, so callers put the preferred name
// first. The prefix is joined without a separator, and an empty list of names throws.
const Qwen4Manifest::Tensor& Qwen4Manifest::firstPresent(const std::string& prefix,
                                                         const std::vector<std::string>& names) const {
    std::string listed = "[";
    for (const std::string& name : names) {
        const auto found = tensors.find(prefix + name);
        if (found != tensors.end()) return found->second;
        if (listed.size() > 1) listed += ", ";
        listed += "\"" + prefix + name + "\"";
    }
    throw qwen4ArtifactError("the manifest has none of " + listed + "]");
}

// Returns copies. A unit without stream-placed tensors gives an empty list, not an error.
std::vector<Qwen4Manifest::Tensor> Qwen4Manifest::streamTensors(const std::string& unit) const {
    std::vector<Tensor> out;  // the map's order is ascending by name
    for (const auto& [name, tensor] : tensors) {
        if (tensor.unit == unit && std::holds_alternative<StreamPlacement>(tensor.placement)) out.push_back(tensor);
    }
    return out;
}

const Qwen4Manifest::File& Qwen4Manifest::tileFile(const std::string& unit, std::string_view component) const {
    const std::string path = tileFilePath(unit, component);
    const auto found = files.find(path);
    // Requiring the tile description as well as the kind lets callers dereference `tiles` on the
    // returned file.
    if (found == files.end() || found->second.kind != "tiles" || !found->second.tiles) {
        throw qwen4ArtifactError("the manifest has no tile file " + path);
    }
    return found->second;
}

const Qwen4Manifest::File& Qwen4Manifest::rowPageFile() const {
    const File* only = nullptr;
    std::size_t count = 0;
    for (const auto& [path, file] : files) {
        if (file.kind == "rowpage") {
            only = &file;
            ++count;
        }
    }
    // The scan runs through all files so that the message can give the count. Exactly one match
    // also guarantees that `only` is not null below.
    if (count != 1)
        throw qwen4ArtifactError("the manifest lists " + std::to_string(count) + " row-page files, not one");
    return *only;
}

// Each part is fetched through tensor(), so a missing one is refused by its full name before the
// parts are compared.
std::vector<Qwen4Manifest::Tensor> Qwen4Manifest::affineModule(const std::string& module) const {
    std::vector<Tensor> parts{tensor(module + ".weight"), tensor(module + ".scales"), tensor(module + ".biases")};
    const Tensor& weight = parts[0];
    const Tensor& scales = parts[1];
    const Tensor& biases = parts[2];
    // The three presence tests come first because the comparisons after them dereference the
    // optionals. Scales and biases must share dtype and shape with each other, not with the
    // weight.
    const bool oneModule = weight.quantization && scales.quantization && biases.quantization &&
                           *weight.quantization == *scales.quantization &&
                           *weight.quantization == *biases.quantization && weight.dtype == "U32" &&
                           scales.dtype == biases.dtype && scales.shape == biases.shape;
    if (!oneModule)
        throw qwen4ArtifactError(module + ": the weight, scales and biases do not describe one affine module");
    return parts;
}

}  // namespace corvane
