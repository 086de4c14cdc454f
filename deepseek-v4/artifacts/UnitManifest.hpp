// The decoded "manifest.json" of a DeepSeek V4 unit (a layer unit, its routed-expert view, the
// global unit): its identity and its payload file entries with every optional field as written.
// Decoding checks JSON types only; each unit checks the values against its files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::deepseek_v4 {

struct UnitManifestMember {
    std::string sourceTensor;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

struct UnitManifestFile {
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
    std::optional<std::vector<UnitManifestMember>> members;
};

struct UnitManifest {
    std::string unit;
    std::string sourceRepository;
    std::string sourceRevision;
    std::vector<UnitManifestFile> files;
    // Read only when asked for (a layer unit's routed-expert view requires it).
    std::vector<std::int64_t> expertOrder;

    // Parses the bytes with the bounded JSON parser and reads the keys; other keys are ignored.
    // Throws StrictReadError naming the first value that is missing or of the wrong type.
    static UnitManifest decode(std::string_view bytes, bool withExpertOrder = false);
};

}  // namespace corvane::deepseek_v4
