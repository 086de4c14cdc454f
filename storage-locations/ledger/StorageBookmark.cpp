/*
 * Turns a bookmark record into its stored JSON text and back. storageBookmarkText() reaches the
 * to_json overloads through the json constructor, and decode() reads the same field names, so a
 * field renamed on one side must be renamed on the other.
 */
#include "storage-locations/ledger/StorageBookmark.hpp"

#include "platform/json/JSONText.hpp"
#include "platform/json/StrictDates.hpp"

namespace corvane {

void to_json(nlohmann::json& json, const StorageKey& key) { json = key.rawValue; }

StorageBookmark StorageBookmark::decode(const StrictReader& reader) {
    StorageBookmark value;
    value.key = StorageKey{reader.string("key")};
    // Dates are stored without fractions, so a record made at 12:00:00.4 does not compare equal to
    // itself once written and read back.
    value.createdAt = readWholeSecondDate(reader.member("createdAt"));
    value.recordedPath = reader.string("recordedPath");
    value.byteCount = reader.int64("byteCount");
    value.lastResolvedPath = reader.optionalString("lastResolvedPath");
    if (const auto at = reader.optionalMember("lastResolvedAt")) value.lastResolvedAt = readWholeSecondDate(*at);
    value.resolveCount = reader.int64("resolveCount");
    value.staleRewriteCount = reader.int64("staleRewriteCount");
    return value;
}

void to_json(nlohmann::json& json, const StorageBookmark& value) {
    // A list of pairs that each start with a string becomes a JSON object, not an array.
    json = nlohmann::json{
        {"key", value.key.rawValue},          {"createdAt", iso8601Text(value.createdAt, DatePrecision::seconds)},
        {"recordedPath", value.recordedPath}, {"byteCount", value.byteCount},
        {"resolveCount", value.resolveCount}, {"staleRewriteCount", value.staleRewriteCount}};
    // Added last, yet written in sorted place, because the json object orders its keys by name.
    if (value.lastResolvedPath) json["lastResolvedPath"] = *value.lastResolvedPath;
    if (value.lastResolvedAt) json["lastResolvedAt"] = iso8601Text(*value.lastResolvedAt, DatePrecision::seconds);
}

std::string storageBookmarkText(const StorageBookmark& value) {
    return jsonText(nlohmann::json(value), JSONTextStyle{.pretty = false, .escapeSlashes = false});
}

}  // namespace corvane
