// The decoded "manifest.json" of a DeepSeek V4 layer unit: its identity and its payload file
// entries with every optional field as written. Decoding checks JSON types only; the layer unit
// checks the values against its files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::deepseek_v4 {

struct LayerUnitMember {
    std::string sourceTensor;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

struct LayerUnitFileEntry {
    std::string name;
    std::string kind;
    std::uint64_t bytes = 0;
    std::optional<std::int64_t> rows;
    std::optional<std::int64_t> cols;
    std::optional<std::int64_t> count;
    std::optional<std::int64_t> elementBits;
    std::optional<std::int64_t> group;
    std::optional<std::int64_t> blockRows;
    std::optional<std::string> layout;
    std::optional<std::string> sourceTensor;
    std::optional<std::string> dtype;
    std::optional<std::vector<std::int64_t>> shape;
    std::optional<std::string> sha256;
    std::optional<std::vector<LayerUnitMember>> members;
};

struct LayerUnitManifest {
    std::string unit;
    std::string sourceRepository;
    std::string sourceRevision;
    std::vector<LayerUnitFileEntry> files;

    // Parses the bytes with the bounded JSON parser and reads the keys; other keys are ignored.
    // Throws StrictReadError naming the first value that is missing or of the wrong type.
    static LayerUnitManifest decode(std::string_view bytes);
};

}  // namespace corvane::deepseek_v4
