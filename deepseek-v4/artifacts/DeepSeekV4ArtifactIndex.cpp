/*
 * Turns the bytes of an index document into a checked index, or throws at the first rule that
 * fails. The parsed units are first screened one by one while a lookup by id and a running byte
 * sum are built. The lookup then serves to match the units against the layer count and to fill
 * mainLayerUnits and globalUnit, so those two are set only on an index that passed the earlier
 * checks.
 */
#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-weights/units/UnitNumber.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/paths/SafePathComponent.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuse(std::string message) { throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)}); }

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : ", ") + items[i];
    }
    return text;
}

DeepSeekV4ArtifactIndex decodeDocument(std::string_view bytes) {
    try {
        DeepSeekV4ArtifactIndex index;
        // Only the base part is assigned from the parsed document; mainLayerUnits and globalUnit
        // stay empty until decode fills them.
        static_cast<UnitIndexDocument&>(index) = UnitIndexDocument::decode(StrictReader::parse(bytes));
        return index;
    } catch (const std::exception& error) {
        refuse(std::string("index.json could not be decoded: ") + error.what());
    }
}

}  // namespace

std::string DeepSeekV4ArtifactIndex::mainLayerUnitID(std::int64_t layer) {
    // Pads a single digit only: 7 gives "layers07", 12 gives "layers12" and 100 gives "layers100".
    return std::string("layers") + (layer >= 0 && layer <= 9 ? "0" : "") + std::to_string(layer);
}

DeepSeekV4ArtifactIndex DeepSeekV4ArtifactIndex::decode(std::string_view bytes, std::int64_t numberOfLayers) {
    DeepSeekV4ArtifactIndex index = decodeDocument(bytes);
    if (index.sourceRepository.empty() || index.sourceRevision.empty()) {
        refuse("index source repository and revision must be non-empty");
    }
    if (index.relationship != byteExactRelationship) {
        throw DeepSeekV4Error::unsupportedArchitecture("index relationship '" + index.relationship +
                                                       "' is not a byte-preserving repack");
    }
    if (index.units.empty()) {
        refuse("index contains no artifact units");
    }
    // The pointers refer to elements of index.units, so that vector must not be resized while this
    // map is in use.
    std::map<std::string, const Unit*> seen;
    std::uint64_t sum = 0;
    for (const Unit& unit : index.units) {
        if (!isSafePathComponent(unit.id) || seen.contains(unit.id)) {
            refuse("index contains an unsafe or repeated unit '" + unit.id + "'");
        }
        seen.emplace(unit.id, &unit);
        if (unit.id.starts_with("layers") && !unitNumber(unit.id, "layers")) {
            refuse("index contains malformed main-layer unit '" + unit.id + "'");
        }
        if (unit.fileCount < 1 || unit.bytes == 0) {
            refuse("index unit '" + unit.id + "' must contain files and bytes");
        }
        // Compares with the room left instead of adding first, because the unsigned sum would wrap
        // silently. With sum at max - 5, a unit of 6 bytes is refused and one of 5 still fits.
        if (unit.bytes > std::numeric_limits<std::uint64_t>::max() - sum) {
            refuse("index unit byte total exceeds UInt64.max");
        }
        sum += unit.bytes;
    }
    if (sum != index.totalBytes) {
        refuse("index units account for " + std::to_string(sum) + " bytes; total_bytes is " +
               std::to_string(index.totalBytes));
    }
    // Both directions are checked: every expected layer must be present, and no other "layers"
    // unit may remain. With numberOfLayers 2, "layers00" and "layers01" are required and
    // "layers02" is reported as unexpected.
    std::set<std::string> expected;
    for (std::int64_t layer = 0; layer < numberOfLayers; ++layer) {
        const std::string name = mainLayerUnitID(layer);
        const auto found = seen.find(name);
        if (found == seen.end()) {
            refuse("index has no required main-layer unit '" + name + "'");
        }
        expected.insert(name);
        // Copies are appended in layer order, whatever order the document lists its units in.
        index.mainLayerUnits.push_back(*found->second);
    }
    std::vector<std::string> unexpected;
    for (const auto& [id, unit] : seen) {
        if (id.starts_with("layers") && !expected.contains(id)) {
            unexpected.push_back(id);
        }
    }
    if (!unexpected.empty()) {
        refuse("index main-layer units do not exactly match config; unexpected: " + joined(unexpected));
    }
    const auto global = seen.find("global00");
    if (global == seen.end()) {
        refuse("index has no required global unit 'global00'");
    }
    index.globalUnit = *global->second;
    std::vector<std::string> otherGlobals;
    // Walks the units rather than the map, so the message names the extra global units in document
    // order.
    for (const Unit& unit : index.units) {
        if (unit.id.starts_with("global") && unit.id != "global00") {
            otherGlobals.push_back(unit.id);
        }
    }
    if (!otherGlobals.empty()) {
        refuse("index contains unsupported global units: " + joined(otherGlobals));
    }
    return index;
}

}  // namespace corvane
