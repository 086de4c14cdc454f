/*
 * Turns the bytes of index.json into a checked index, or throws at the first rule broken. load
 * decodes the shared document and the metadata file names, then sorts each unit by its id into the
 * global slot or one of two maps keyed by number. The maps reject duplicates and supply the order,
 * and ordered turns them into gapless lists. The name check runs on unit ids before they are
 * classified and on the metadata file names at the end.
 */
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

using Unit = DeepSeekV41ArtifactIndex::Unit;

// "layers" or "mtp" followed by exactly two ASCII digits: the number; none otherwise.
std::optional<std::int64_t> twoDigitNumber(std::string_view name, std::string_view prefix) {
    // The exact length is tested before the two digits are indexed, so a short name is never read
    // past its end. "layers07" gives 7; "layers7" and "layers007" give none, which limits a family
    // to numbers 0 to 99.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 2) return std::nullopt;
    const char tens = name[prefix.size()];
    const char ones = name[prefix.size() + 1];
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return std::nullopt;
    return (tens - '0') * 10 + (ones - '0');
}

std::vector<Unit> ordered(const std::map<std::int64_t, Unit>& units, std::string_view family) {
    std::vector<Unit> list;
    std::int64_t expected = 0;
    for (const auto& entry : units) {
        // The map iterates in ascending key order, so comparing with a running count finds any
        // gap: keys 0, 1, 3 fail at 3, where 2 was expected. An empty map passes and gives an
        // empty list.
        if (entry.first != expected) {
            throw artifactError("index.json's " + std::string(family) + " units are not 0..<" +
                                std::to_string(units.size()) + " without gaps");
        }
        ++expected;
        list.push_back(entry.second);
    }
    return list;
}

}  // namespace

bool isIndexSafeComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    // ICU's UTF-8 macros work with 32-bit offsets. The clamp makes the cast well defined, and the
    // comparison after it refuses a longer name instead of checking only its beginning.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
    if (static_cast<std::size_t>(length) != name.size()) return false;
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 scalar = 0;
        // Advances offset past the character it reads and yields a negative value for ill-formed
        // UTF-8, which must be refused before the category lookup.
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar < 0) return false;
        // These three are punctuation and would fail the category mask below, as "/", spaces and
        // control characters do.
        if (scalar == '-' || scalar == '.' || scalar == '_') continue;
        const auto mask = U_GET_GC_MASK(scalar);
        if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
    }
    return true;
}

DeepSeekV41ArtifactIndex DeepSeekV41ArtifactIndex::load(std::string_view bytes) {
    DeepSeekV41ArtifactIndex index;
    try {
        const StrictReader root = StrictReader::parse(bytes);
        // Assigns only the base part of the index; the fields of the derived type are filled by
        // the lines that follow and by the unit sorting below.
        static_cast<UnitIndexDocument&>(index) = UnitIndexDocument::decode(root);
        index.configurationFile = root.member("configuration").string("file");
        index.tokenizerFile = root.member("tokenizer").string("file");
        index.argumentsFile = root.member("arguments").string("file");
    } catch (const StrictReadError& error) {
        throw artifactError(std::string("index.json could not be decoded: ") + error.what());
    }
    if (index.sourceRepository.empty() || index.sourceRevision.empty()) {
        throw artifactError("index.json names no source revision");
    }

    std::map<std::int64_t, Unit> backbone;
    std::map<std::int64_t, Unit> draft;
    std::optional<Unit> global;
    for (const Unit& unit : index.units) {
        // Passing this does not make an id known: non-ASCII digits are accepted here, but
        // twoDigitNumber refuses them and the unit ends in the last branch.
        if (!isIndexSafeComponent(unit.id)) {
            throw artifactError("index.json names a unit that is not one safe path component: " + unit.id);
        }
        if (unit.id == "global00") {
            if (global) throw artifactError("index.json names global00 twice");
            global = unit;
        } else if (const auto number = twoDigitNumber(unit.id, "layers")) {
            // emplace leaves the first entry in place and reports false when the number is already
            // taken, so a repeated unit is an error rather than an overwrite.
            if (!backbone.emplace(*number, unit).second) {
                throw artifactError("index.json names " + unit.id + " twice");
            }
        } else if (const auto draftNumber = twoDigitNumber(unit.id, "mtp")) {
            if (!draft.emplace(*draftNumber, unit).second) {
                throw artifactError("index.json names " + unit.id + " twice");
            }
        } else {
            throw artifactError("index.json names a unit this adapter does not know: " + unit.id);
        }
    }
    if (!global) throw artifactError("index.json names no global00 unit");

    index.blockUnits = ordered(backbone, "layer");
    index.draftUnits = ordered(draft, "mtp");
    for (const std::string* file : {&index.configurationFile, &index.argumentsFile, &index.tokenizerFile}) {
        if (!isIndexSafeComponent(*file)) {
            throw artifactError("index.json names a metadata file that is not one safe component: " + *file);
        }
    }
    index.globalUnit = *global;
    return index;
}

}  // namespace corvane
