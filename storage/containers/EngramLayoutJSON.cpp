// JSON coding of the engram part layouts.
#include "storage/containers/EngramLayoutJSON.hpp"

#include <stdexcept>
#include <string>

#include "storage/containers/JSONCodes.hpp"

namespace corvane::EngramRowPageContainer {
namespace {

// Converts both engram part layouts to and from flat JSON objects, through the to_json and
// from_json overloads that nlohmann::json finds by argument-dependent lookup. An encoder writes
// one key per stored field and its decoder requires each of those keys, so the key strings of a
// pair must change together. Plain fields pass through read, while dtype fields pass through
// containers::readCode, which maps a number back to an enumerator or throws. A decoder assigns the
// caller's layout as its last step.
template <typename T>
void read(const nlohmann::json& json, const char* key, T& value) {
    json.at(key).get_to(value);
}

}  // namespace

void to_json(nlohmann::json& json, const Layout& layout) {
    // Assigning a fresh object replaces whatever json held before. Values that methods compute,
    // such as rowEnd() and scaleOffsetInPage(), are not written because they follow from the
    // stored fields.
    json = nlohmann::json{
        {"tableRows", layout.tableRows},
        {"rowBase", layout.rowBase},
        {"partRows", layout.partRows},
        {"rowValueBytes", layout.rowValueBytes},
        {"rowScaleBytes", layout.rowScaleBytes},
        {"pageBytes", layout.pageBytes},
        {"rowsPerPage", layout.rowsPerPage},
        {"pageCount", layout.pageCount},
        {"firstPageOffset", layout.firstPageOffset},
        {"valueDType", static_cast<std::uint32_t>(layout.valueDType)},
        {"scaleDType", static_cast<std::uint32_t>(layout.scaleDType)},
        {"scaleGroupSize", layout.scaleGroupSize},
        {"partIndex", layout.partIndex},
    };
}

void from_json(const nlohmann::json& json, Layout& layout) {
    // Decoding into a local leaves the caller's layout unchanged when a key throws: with
    // "partIndex" missing, twelve fields are already decoded, yet layout keeps its old values.
    Layout decoded;
    read(json, "tableRows", decoded.tableRows);
    read(json, "rowBase", decoded.rowBase);
    read(json, "partRows", decoded.partRows);
    read(json, "rowValueBytes", decoded.rowValueBytes);
    read(json, "rowScaleBytes", decoded.rowScaleBytes);
    read(json, "pageBytes", decoded.pageBytes);
    read(json, "rowsPerPage", decoded.rowsPerPage);
    read(json, "pageCount", decoded.pageCount);
    read(json, "firstPageOffset", decoded.firstPageOffset);
    // The number is looked up rather than cast, so a code without an enumerator cannot enter the
    // layout.
    decoded.valueDType = containers::readCode<ValueDType>(json, "valueDType", valueDTypeFromCode);
    decoded.scaleDType = containers::readCode<ScaleDType>(json, "scaleDType", scaleDTypeFromCode);
    read(json, "scaleGroupSize", decoded.scaleGroupSize);
    read(json, "partIndex", decoded.partIndex);
    layout = decoded;
}

void to_json(nlohmann::json& json, const AffineLayout& layout) {
    // Unlike in Layout, the scale and bias offsets are stored fields here, so they have to make
    // the round trip too.
    json = nlohmann::json{
        {"tableRows", layout.tableRows},
        {"rowBase", layout.rowBase},
        {"partRows", layout.partRows},
        {"rowValues", layout.rowValues},
        {"bits", layout.bits},
        {"groupSize", layout.groupSize},
        {"rowPackedBytes", layout.rowPackedBytes},
        {"rowScaleBytes", layout.rowScaleBytes},
        {"rowBiasBytes", layout.rowBiasBytes},
        {"pageBytes", layout.pageBytes},
        {"rowsPerPage", layout.rowsPerPage},
        {"pageCount", layout.pageCount},
        {"firstPageOffset", layout.firstPageOffset},
        {"scaleDType", rawValue(layout.scaleDType)},
        {"partIndex", layout.partIndex},
        {"scaleOffsetInPage", layout.scaleOffsetInPage},
        {"biasOffsetInPage", layout.biasOffsetInPage},
    };
}

void from_json(const nlohmann::json& json, AffineLayout& layout) {
    AffineLayout decoded;
    read(json, "tableRows", decoded.tableRows);
    read(json, "rowBase", decoded.rowBase);
    read(json, "partRows", decoded.partRows);
    read(json, "rowValues", decoded.rowValues);
    read(json, "bits", decoded.bits);
    read(json, "groupSize", decoded.groupSize);
    read(json, "rowPackedBytes", decoded.rowPackedBytes);
    read(json, "rowScaleBytes", decoded.rowScaleBytes);
    read(json, "rowBiasBytes", decoded.rowBiasBytes);
    read(json, "pageBytes", decoded.pageBytes);
    read(json, "rowsPerPage", decoded.rowsPerPage);
    read(json, "pageCount", decoded.pageCount);
    read(json, "firstPageOffset", decoded.firstPageOffset);
    decoded.scaleDType = containers::readCode<TileScaleDType>(json, "scaleDType", tileScaleDTypeFromRaw);
    read(json, "partIndex", decoded.partIndex);
    read(json, "scaleOffsetInPage", decoded.scaleOffsetInPage);
    read(json, "biasOffsetInPage", decoded.biasOffsetInPage);
    layout = decoded;
}

}  // namespace corvane::EngramRowPageContainer
