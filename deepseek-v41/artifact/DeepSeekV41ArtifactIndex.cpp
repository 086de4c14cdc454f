#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace {

using v41::artifactError;

struct DecodedUnit {
    std::string unit;
    std::int64_t files = 0;
    std::uint64_t bytes = 0;
};

// "layers" or "mtp" followed by exactly two ASCII digits: the number; none otherwise.
std::optional<std::int64_t> twoDigitNumber(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 2) return std::nullopt;
    const char tens = name[prefix.size()];
    const char ones = name[prefix.size() + 1];
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return std::nullopt;
    return (tens - '0') * 10 + (ones - '0');
}

std::vector<DeepSeekV41ArtifactIndex::Unit> ordered(const std::map<std::int64_t, DecodedUnit>& units,
                                                    std::string_view family) {
    std::vector<DeepSeekV41ArtifactIndex::Unit> list;
    std::int64_t expected = 0;
    for (const auto& entry : units) {
        if (entry.first != expected) {
            throw artifactError("index.json's " + std::string(family) + " units are not 0..<" +
                                std::to_string(units.size()) + " without gaps");
        }
        ++expected;
        list.push_back({entry.second.unit, entry.second.files, entry.second.bytes});
    }
    return list;
}

}  // namespace

bool isIndexSafeComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
    if (static_cast<std::size_t>(length) != name.size()) return false;
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 scalar = 0;
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar < 0) return false;
        if (scalar == '-' || scalar == '.' || scalar == '_') continue;
        const auto mask = U_GET_GC_MASK(scalar);
        if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
    }
    return true;
}

DeepSeekV41ArtifactIndex DeepSeekV41ArtifactIndex::load(std::string_view bytes) {
    std::string repository, revision, relationship, configuration, tokenizer, arguments;
    std::uint64_t totalBytes = 0;
    std::vector<DecodedUnit> units;
    try {
        const StrictReader root = StrictReader::parse(bytes);
        repository = root.string("source_repo");
        revision = root.string("source_revision");
        relationship = root.string("relationship");
        for (const StrictReader& unit : root.member("units").elements()) {
            units.push_back({unit.string("unit"), unit.int64("files"), unit.uint64("bytes")});
        }
        totalBytes = root.uint64("total_bytes");
        configuration = root.member("configuration").string("file");
        tokenizer = root.member("tokenizer").string("file");
        arguments = root.member("arguments").string("file");
    } catch (const StrictReadError& error) {
        throw artifactError(std::string("index.json could not be decoded: ") + error.what());
    }
    if (repository.empty() || revision.empty()) throw artifactError("index.json names no source revision");

    std::map<std::int64_t, DecodedUnit> backbone;
    std::map<std::int64_t, DecodedUnit> draft;
    std::optional<DecodedUnit> global;
    for (const DecodedUnit& unit : units) {
        if (!isIndexSafeComponent(unit.unit)) {
            throw artifactError("index.json names a unit that is not one safe path component: " + unit.unit);
        }
        if (unit.unit == "global00") {
            if (global) throw artifactError("index.json names global00 twice");
            global = unit;
        } else if (const auto number = twoDigitNumber(unit.unit, "layers")) {
            if (!backbone.emplace(*number, unit).second) {
                throw artifactError("index.json names " + unit.unit + " twice");
            }
        } else if (const auto draftNumber = twoDigitNumber(unit.unit, "mtp")) {
            if (!draft.emplace(*draftNumber, unit).second) {
                throw artifactError("index.json names " + unit.unit + " twice");
            }
        } else {
            throw artifactError("index.json names a unit this adapter does not know: " + unit.unit);
        }
    }
    if (!global) throw artifactError("index.json names no global00 unit");

    DeepSeekV41ArtifactIndex index;
    index.blockUnits = ordered(backbone, "layer");
    index.draftUnits = ordered(draft, "mtp");
    for (const std::string* file : {&configuration, &arguments, &tokenizer}) {
        if (!isIndexSafeComponent(*file)) {
            throw artifactError("index.json names a metadata file that is not one safe component: " + *file);
        }
    }
    index.sourceRepository = std::move(repository);
    index.sourceRevision = std::move(revision);
    index.relationship = std::move(relationship);
    index.globalUnit = {global->unit, global->files, global->bytes};
    index.totalBytes = totalBytes;
    index.configurationFile = std::move(configuration);
    index.argumentsFile = std::move(arguments);
    index.tokenizerFile = std::move(tokenizer);
    return index;
}

}  // namespace corvane
