// Decoding "manifest.json" key by key, in the fixed order whose first failure is reported.

#include "model-config/qwen4/Qwen4Error.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/containers/Qwen4ManifestText.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;

// A manifest lists every tensor of a large model; its size is bounded well above that.
constexpr FileReadCap manifestFileCap{"container manifest", 256ull << 20};

// `key` is what is looked up and `shown` is the name the refusal prints. Zero passes. Callers rely
// on the sign test when they cast the result to an unsigned type, where -1 would turn into 2^64 -
// 1.
std::int64_t nonNegative(const Json& object, const std::string& path, std::string_view key, std::string_view shown) {
    const std::int64_t value = Qwen4Config::requireInteger(object, path, key);
    if (value < 0) throw qwen4ArtifactError(std::string(shown) + " is negative");
    return value;
}

// One negative element refuses the whole list, so the cast to unsigned keeps every value as
// written.
std::vector<std::uint64_t> nonNegativeList(const Json& object, const std::string& path, std::string_view key,
                                           std::string_view shown) {
    std::vector<std::uint64_t> out;
    for (const std::int64_t value : Qwen4Config::requireIntegerList(object, path, key)) {
        if (value < 0) throw qwen4ArtifactError(std::string(shown) + " holds a negative value");
        out.push_back(static_cast<std::uint64_t>(value));
    }
    return out;
}

// Multipliers may exceed 2^53: the strict reader takes integer tokens exactly, never through a
// double, and a number written with a fraction or exponent only when it is whole and within range.
std::optional<std::vector<std::int64_t>> multipliersOf(const Json& ngram) {
    const auto found = ngram.find("multipliers");
    // A missing key and an explicit null mean the same: no multipliers are stored, and check()
    // then has nothing to compare.
    if (found == ngram.end() || found->is_null()) return std::nullopt;
    std::vector<std::int64_t> out;
    // Both the walk over the elements and each integer read can throw StrictReadError. Catching it
    // here keeps the refusal a Qwen4Error that names the key.
    try {
        for (const StrictReader& element : StrictReader(*found).elements()) out.push_back(element.int64());
    } catch (const StrictReadError&) {
        throw qwen4ArtifactError("ngram.multipliers is not a list of integers");
    }
    return out;
}

// The order of the reads decides which bad key is reported, and multipliers come first. The row
// counts may be zero, while row_values, bits and group_size must be positive; eos is taken with
// either sign.
Qwen4Manifest::NGram decodeNGram(const Json& ngram, const std::string& path) {
    Qwen4Manifest::NGram out;
    out.multipliers = multipliersOf(ngram);
    out.rows = nonNegative(ngram, path, "rows", "ngram.rows");
    out.paddedRows = nonNegative(ngram, path, "padded_rows", "ngram.padded_rows");
    out.tableRows = nonNegative(ngram, path, "table_rows", "ngram.table_rows");
    out.rowValues = Qwen4Config::requirePositiveInteger(ngram, path, "row_values");
    out.bits = Qwen4Config::requirePositiveInteger(ngram, path, "bits");
    out.groupSize = Qwen4Config::requirePositiveInteger(ngram, path, "group_size");
    out.headVocabularySizes = nonNegativeList(ngram, path, "head_vocab_sizes", "ngram.head_vocab_sizes");
    out.headOffsets = nonNegativeList(ngram, path, "head_offsets", "ngram.head_offsets");
    out.eos = Qwen4Config::requireInteger(ngram, path, "eos");
    return out;
}

Qwen4ArtifactBehaviour decodeBehaviour(const Json& model, const std::string& path) {
    Qwen4ArtifactBehaviour behaviour;
    const std::string norm = Qwen4Config::requireString(model, path, "norm_weight_convention");
    // The lookup gives no value for a spelling it does not know. That is refused, so the default
    // in Qwen4ArtifactBehaviour never stands in for an unrecognised convention.
    const auto normConvention = qwen4NormWeightConvention(norm);
    if (!normConvention) throw qwen4ArtifactError("norm_weight_convention '" + norm + "' is not known");
    behaviour.normConvention = *normConvention;
    // Presence is tested before either key is read, so a container lacking one of them gets the
    // advice to rebuild and not a plain complaint about a key. An unknown norm_weight_convention
    // is still reported ahead of this.
    if (!model.contains("router_arithmetic") || !model.contains("qsa_tie_rule")) {
        throw qwen4ArtifactError(
            "the manifest has no router_arithmetic or qsa_tie_rule; this container was built before the builder "
            "wrote them and must be rebuilt");
    }
    const std::string router = Qwen4Config::requireString(model, path, "router_arithmetic");
    const auto routerArithmetic = qwen4RouterArithmetic(router);
    if (!routerArithmetic) throw qwen4ArtifactError("router_arithmetic '" + router + "' is not known");
    behaviour.routerArithmetic = *routerArithmetic;
    const std::string tie = Qwen4Config::requireString(model, path, "qsa_tie_rule");
    const auto tieRule = qwen4SparseAttentionTieRule(tie);
    if (!tieRule) throw qwen4ArtifactError("qsa_tie_rule '" + tie + "' is not known");
    behaviour.tieRule = *tieRule;
    behaviour.hyperConnectionDownIncludesInject = Qwen4Config::requireBool(model, path, "hc_down_includes_inject");
    return behaviour;
}

// The object's key is itself the file's path, so it is checked before any field is read and then
// stored unchanged. Tensor placements and tileFile() find the file again by this same text.
Qwen4Manifest::File decodeFile(const std::string& key, const Json& value) {
    if (!value.is_object()) throw qwen4ArtifactError("files." + key + " is not an object");
    // Paths go to the opener joined to the container folder: only canonical relative paths may.
    if (!isCanonicalRepositoryPath(key)) {
        throw qwen4ArtifactError("files." + key + " is not a canonical relative path");
    }
    const std::string path = "files." + key + ".";
    Qwen4Manifest::File file;
    file.path = key;
    file.kind = Qwen4Config::requireString(value, path, "kind");
    // `tiles` is filled for this kind alone, so the optional is set exactly when the kind is
    // "tiles". Other kinds are kept as written, among them the "rowpage" that rowPageFile()
    // searches for.
    if (file.kind == "tiles") {
        Qwen4Manifest::TileFile tiles;
        tiles.rows = Qwen4Config::requirePositiveInteger(value, path, "rows");
        tiles.cols = Qwen4Config::requirePositiveInteger(value, path, "cols");
        tiles.tiles = Qwen4Config::requirePositiveInteger(value, path, "tiles");
        tiles.bits = Qwen4Config::requirePositiveInteger(value, path, "bits");
        tiles.groupSize = Qwen4Config::requirePositiveInteger(value, path, "group_size");
        tiles.tileStride = Qwen4Config::requirePositiveInteger(value, path, "tile_stride");
        file.tiles = tiles;
    }
    file.unit = Qwen4Config::requireString(value, path, "unit");
    // The value is required to be positive before the cast, so a file listed with zero bytes is
    // refused and no negative number can wrap.
    file.bytes = static_cast<std::uint64_t>(Qwen4Config::requirePositiveInteger(value, path, "bytes"));
    // A file may go without a digest; a tensor must have one, as decodeTensor() reads it with
    // requireString.
    file.sha256 = Qwen4Config::optionalString(value, path, "sha256");
    return file;
}

Qwen4Manifest::Placement decodePlacement(const std::string& name, const Json& tensor,
                                         const std::map<std::string, Qwen4Manifest::File>& files) {
    // requireObject returns the nested object together with its path, and the reads below use that
    // pair so that their refusals name the full key.
    const auto [placement, path] = Qwen4Config::requireObject(tensor, "tensors." + name + ".", "placement");
    const std::string kind = Qwen4Config::requireString(placement, path, "kind");
    const std::string file = Qwen4Config::requireString(placement, path, "file");
    // This lookup needs the complete file table, so decode() must fill it before the first tensor.
    // It also means that a decoded tensor's file is always a key of `files`.
    if (!files.contains(file)) {
        throw qwen4ArtifactError(name + " is placed in " + file + ", which the manifest does not list");
    }
    // The init captures hold references to the structured bindings. That works because the lambda
    // is used only inside this function, while both are alive.
    const auto offset = [&placement = placement, &path = path](std::string_view key) {
        return static_cast<std::uint64_t>(nonNegative(placement, path, key, path + std::string(key)));
    };
    if (kind == "stream") return Qwen4Manifest::StreamPlacement{file, offset("offset")};
    if (kind == "tiles") {
        // The two zeros hold the places of stride and count until the next lines set them. The
        // offset is read here, so a bad offset is reported before a bad stride.
        Qwen4Manifest::TilesPlacement tiles{file, offset("offset"), 0, 0};
        tiles.stride = Qwen4Config::requirePositiveInteger(placement, path, "stride");
        tiles.count = Qwen4Config::requirePositiveInteger(placement, path, "count");
        return tiles;
    }
    if (kind == "rows") {
        // The start is counted in rows here, not in bytes as for the other two kinds, and it comes
        // from the key "first_row".
        Qwen4Manifest::RowsPlacement rows{file, offset("first_row"), 0, ""};
        rows.rows = Qwen4Config::requirePositiveInteger(placement, path, "rows");
        rows.region = Qwen4Config::requireString(placement, path, "region");
        return rows;
    }
    // Reached only for a kind that matched none of the above. The file was looked up earlier, so
    // an unlisted file is reported before an unknown kind.
    throw qwen4ArtifactError(name + " has placement kind '" + kind + "'");
}

Qwen4Manifest::Tensor decodeTensor(const std::string& name, const Json& value,
                                   const std::map<std::string, Qwen4Manifest::File>& files) {
    if (!value.is_object()) throw qwen4ArtifactError("tensors." + name + " is not an object");
    const std::string path = "tensors." + name + ".";
    Qwen4Manifest::Tensor tensor;
    tensor.name = name;
    // Placement and quantization are decoded before the plain fields, so a tensor with both a bad
    // placement and a missing dtype is refused for its placement.
    tensor.placement = decodePlacement(name, value, files);
    // Without "quant" the optional stays empty: check() then passes over the tensor, and
    // affineModule() refuses it as a part.
    if (value.contains("quant")) {
        const auto [quant, quantPath] = Qwen4Config::requireObject(value, path, "quant");
        // A missing mode counts as "affine", the one mode accepted.
        const std::string mode = Qwen4Config::optionalString(quant, quantPath, "mode").value_or("affine");
        if (mode != "affine") throw qwen4ArtifactError(name + " is quantised in mode '" + mode + "'");
        const std::int64_t bits = Qwen4Config::requireInteger(quant, quantPath, "bits");
        const std::int64_t groupSize = Qwen4Config::requireInteger(quant, quantPath, "group_size");
        // Bits and group size are read as plain integers; whether the pair is acceptable is left
        // to validateAffine, whose result is what gets stored.
        tensor.quantization = Qwen4QuantizationMap::validateAffine(bits, groupSize);
    }
    tensor.dtype = Qwen4Config::requireString(value, path, "dtype");
    tensor.shape = Qwen4Config::requireIntegerList(value, path, "shape");
    tensor.bytes = Qwen4Config::requireInteger(value, path, "bytes");
    tensor.family = Qwen4Config::requireString(value, path, "family");
    tensor.unit = Qwen4Config::requireString(value, path, "unit");
    // Module and part are optional, since a tensor need not belong to a module. check() compares
    // quantization only where a module is named.
    tensor.module = Qwen4Config::optionalString(value, path, "module");
    tensor.part = Qwen4Config::optionalString(value, path, "part");
    tensor.sha256 = Qwen4Config::requireString(value, path, "sha256");
    return tensor;
}

}  // namespace

Qwen4Manifest Qwen4Manifest::decode(std::string_view bytes) {
    Json top;
    // The try block covers the parse alone. The Qwen4Errors thrown further down already name their
    // key and must not be wrapped in this message a second time.
    try {
        top = parseBoundedJSON<Json>(bytes);
    } catch (const std::exception& error) {
        throw qwen4ArtifactError(std::string("manifest.json could not be decoded: ") + error.what());
    }
    if (!top.is_object()) throw qwen4ArtifactError("manifest.json is not a JSON object");
    const std::string root = "manifest.";
    Qwen4Manifest manifest;

    const std::string formatName = Qwen4Config::requireString(top, root, "format");
    const std::int64_t version = Qwen4Config::requireInteger(top, root, "format_version");
    // Format and version are settled before any other key is read, so a different kind of
    // container is refused as such and not for some key it lacks. `format` is the struct's
    // constant, which is why the decoded string has another name.
    if (formatName != format || version != 1) {
        throw qwen4ArtifactError("format " + formatName + " version " + std::to_string(version) +
                                 " is not qwen4_moe_container version 1");
    }

    const auto [source, sourcePath] = Qwen4Config::requireObject(top, root, "source");
    manifest.sourceName = Qwen4Config::requireString(source, sourcePath, "name");
    manifest.sourceRepository = Qwen4Config::requireString(source, sourcePath, "repo");
    manifest.sourceRevision = Qwen4Config::requireString(source, sourcePath, "revision");
    const std::string layout = Qwen4Config::requireString(source, sourcePath, "layout");
    // The text is turned into the enum here, and check() later compares that enum with the
    // configuration's layout.
    const auto parsedLayout = qwen4ModuleLayoutFromRawValue(layout);
    if (!parsedLayout) throw qwen4ArtifactError("source layout '" + layout + "' is neither mlx-vlm nor mlx-lm");
    manifest.layout = *parsedLayout;

    const auto [model, modelPath] = Qwen4Config::requireObject(top, root, "model");
    manifest.behaviour = decodeBehaviour(model, modelPath);
    manifest.mtpUnits = Qwen4Config::requireStringList(model, modelPath, "mtp_units");
    const auto [ngram, ngramPath] = Qwen4Config::requireObject(model, modelPath, "ngram");
    manifest.ngram = decodeNGram(ngram, ngramPath);

    manifest.units = Qwen4Config::requireStringList(top, root, "units");
    const auto [census, censusPath] = Qwen4Config::requireObject(top, root, "census");
    // Each entry gets a path ending in a dot, so that appending a key gives its full name: for an
    // entry "x", the byte count is shown as "census.x.bytes".
    for (const auto& [key, value] : census.items()) {
        if (!value.is_object()) throw qwen4ArtifactError("census." + key + " is not an object");
        const std::string path = "census." + key + ".";
        CensusEntry entry;
        entry.tensors = Qwen4Config::requireInteger(value, path, "tensors");
        entry.bytes = static_cast<std::uint64_t>(nonNegative(value, path, "bytes", path + "bytes"));
        manifest.census.emplace(key, entry);
    }
    manifest.containerBytes =
        static_cast<std::uint64_t>(nonNegative(top, root, "container_bytes", "manifest.container_bytes"));

    // Files must come before tensors: decodeTensor() looks up each placement in manifest.files,
    // and with an empty map every tensor would be refused.
    const auto [files, filesPath] = Qwen4Config::requireObject(top, root, "files");
    for (const auto& [key, value] : files.items()) manifest.files.emplace(key, decodeFile(key, value));
    const auto [tensors, tensorsPath] = Qwen4Config::requireObject(top, root, "tensors");
    // The JSON library keeps object keys sorted, so when several tensors are bad the one lowest by
    // name is reported, not the one written first.
    for (const auto& [key, value] : tensors.items()) {
        manifest.tensors.emplace(key, decodeTensor(key, value, manifest.files));
    }
    return manifest;
}

// The read happens outside decode(), so its errors are not reworded as decoding errors. The cap
// passed along is 256 << 20 = 268,435,456 bytes.
Qwen4Manifest Qwen4Manifest::load(const std::string& path) { return decode(readWholeFile(path, manifestFileCap)); }

}  // namespace corvane
