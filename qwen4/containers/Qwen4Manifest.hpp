// The decoded "manifest.json" of a Qwen4 mixture-of-experts container: its source, the model's
// arithmetic conventions, the n-gram table geometry, and every unit, file and tensor with where
// its bytes lie. Decoding refuses the first bad key with a worded Qwen4Error; check() refuses a
// manifest that disagrees with the container's configuration; the lookups find tensors, tile
// files and the row-page file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model-config/qwen4/Qwen4Config.hpp"
#include "model-config/qwen4/Qwen4Quantization.hpp"
#include "qwen4/conventions/Qwen4Conventions.hpp"

namespace corvane {

struct Qwen4ArtifactBehaviour {
    Qwen4NormWeightConvention normConvention = Qwen4NormWeightConvention::offsetOne;
    bool hyperConnectionDownIncludesInject = false;
    Qwen4RouterArithmetic routerArithmetic = Qwen4RouterArithmetic::softmaxThenTopK;
    Qwen4SparseAttentionTieRule tieRule = Qwen4SparseAttentionTieRule::lowerGroupIndex;
    friend bool operator==(const Qwen4ArtifactBehaviour&, const Qwen4ArtifactBehaviour&) = default;
};

// Where a tensor's bytes lie: a stream offset, a run of tiles, or rows of a row-page region.
struct Qwen4StreamPlacement {
    std::string file;
    std::uint64_t offset = 0;
    friend bool operator==(const Qwen4StreamPlacement&, const Qwen4StreamPlacement&) = default;
};
struct Qwen4TilesPlacement {
    std::string file;
    std::uint64_t offset = 0;
    std::int64_t stride = 0;
    std::int64_t count = 0;
    friend bool operator==(const Qwen4TilesPlacement&, const Qwen4TilesPlacement&) = default;
};
struct Qwen4RowsPlacement {
    std::string file;
    std::uint64_t firstRow = 0;
    std::int64_t rows = 0;
    std::string region;
    friend bool operator==(const Qwen4RowsPlacement&, const Qwen4RowsPlacement&) = default;
};

struct Qwen4Manifest {
    struct NGram {
        std::int64_t rows = 0;
        std::int64_t paddedRows = 0;
        std::int64_t tableRows = 0;
        std::int64_t rowValues = 0;
        std::int64_t bits = 0;
        std::int64_t groupSize = 0;
        std::vector<std::uint64_t> headVocabularySizes;
        std::vector<std::uint64_t> headOffsets;
        std::optional<std::vector<std::int64_t>> multipliers;
        std::int64_t eos = 0;
        friend bool operator==(const NGram&, const NGram&) = default;
    };

    struct CensusEntry {
        std::int64_t tensors = 0;
        std::uint64_t bytes = 0;
        friend bool operator==(const CensusEntry&, const CensusEntry&) = default;
    };

    struct TileFile {
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        std::int64_t tiles = 0;
        std::int64_t bits = 0;
        std::int64_t groupSize = 0;
        std::int64_t tileStride = 0;
        friend bool operator==(const TileFile&, const TileFile&) = default;
    };

    struct File {
        std::string path;  // canonical and relative to the container folder
        std::string kind;
        std::string unit;
        std::uint64_t bytes = 0;
        std::optional<std::string> sha256;
        std::optional<TileFile> tiles;
        friend bool operator==(const File&, const File&) = default;
    };

    using StreamPlacement = Qwen4StreamPlacement;
    using TilesPlacement = Qwen4TilesPlacement;
    using RowsPlacement = Qwen4RowsPlacement;
    using Placement = std::variant<StreamPlacement, TilesPlacement, RowsPlacement>;

    struct Tensor {
        std::string name;
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::int64_t bytes = 0;
        std::string family;
        std::string unit;
        Placement placement;
        std::optional<std::string> module;
        std::optional<std::string> part;
        std::optional<Qwen4Quantization> quantization;
        std::string sha256;
        friend bool operator==(const Tensor&, const Tensor&) = default;
    };

    std::string sourceName;
    std::string sourceRepository;
    std::string sourceRevision;
    Qwen4ModuleLayout layout = Qwen4ModuleLayout::mlxLM;
    Qwen4ArtifactBehaviour behaviour;
    NGram ngram;
    std::vector<std::string> mtpUnits;
    std::vector<std::string> units;
    std::map<std::string, CensusEntry> census;
    std::map<std::string, File> files;
    std::map<std::string, Tensor> tensors;
    std::uint64_t containerBytes = 0;

    friend bool operator==(const Qwen4Manifest&, const Qwen4Manifest&) = default;

    static constexpr std::string_view format = "qwen4_moe_container";

    // Decodes the bytes of "manifest.json". Throws Qwen4Error naming the first refused key.
    static Qwen4Manifest decode(std::string_view bytes);
    // Reads the file whole (its read failure passes on unchanged) and decodes it.
    static Qwen4Manifest load(const std::string& path);

    // Refuses a manifest that disagrees with the configuration (layout, units, quantization,
    // n-gram geometry). Throws Qwen4Error.
    void check(const Qwen4Config& config) const;

    static std::string layerUnit(std::int64_t layer);
    static std::string pleUnit(const Qwen4Config& config);
    // "<unit>/<unit>-<component>.tile"
    static std::string tileFilePath(const std::string& unit, std::string_view component);

    const Tensor& tensor(const std::string& name) const;
    const Tensor& firstPresent(const std::string& prefix, const std::vector<std::string>& names) const;
    std::vector<Tensor> streamTensors(const std::string& unit) const;
    const File& tileFile(const std::string& unit, std::string_view component) const;
    const File& rowPageFile() const;
    // The weight, scales and biases of one affine module, in that order.
    std::vector<Tensor> affineModule(const std::string& module) const;
};

}  // namespace corvane
