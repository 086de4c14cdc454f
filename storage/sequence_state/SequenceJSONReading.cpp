/*
 * Reads typed values out of parsed JSON and reports failures by path. The member shorthands first
 * find the member, then pass it to the matching type reader with the extended path, so a message
 * names the exact value at fault. Functions returning a reference or pointer point into the
 * caller's JSON value, which must outlive the result.
 */
#include "storage/sequence_state/SequenceJSONReading.hpp"

namespace corvane::sequence_json {
namespace {

// An empty path stands for the root, giving "the document is not an object". Being noreturn, it
// lets callers end on a failure without a return value.
[[noreturn]] void fail(const std::string& path, const std::string& problem) {
    throw SequenceJSONDecodeError((path.empty() ? std::string("the document") : path) + " " + problem);
}

} // namespace

// The root adds no leading dot: "" and "id" give "id", while "stream" and "id" give "stream.id".
std::string memberPath(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

const nlohmann::json& object(const nlohmann::json& json, const std::string& path) {
    if (!json.is_object()) fail(path, "is not an object");
    return json;
}

const nlohmann::json& array(const nlohmann::json& json, const std::string& path) {
    if (!json.is_array()) fail(path, "is not an array");
    return json;
}

const nlohmann::json* optionalMember(const nlohmann::json& json, const std::string& path, const std::string& key) {
    const auto& container = object(json, path);
    const auto found = container.find(key);
    // A null member is treated like a missing one, so member() reports both as "is missing".
    if (found == container.end() || found->is_null()) return nullptr;
    return &*found;
}

const nlohmann::json& member(const nlohmann::json& json, const std::string& path, const std::string& key) {
    const auto* value = optionalMember(json, path, key);
    if (value == nullptr) fail(memberPath(path, key), "is missing");
    return *value;
}

std::int64_t integer(const nlohmann::json& json, const std::string& path) {
    // The parser stores non-negative integers as unsigned, so this branch takes them and checks
    // the upper limit before the cast: 9223372036854775807 passes, 9223372036854775808 fails.
    if (json.is_number_unsigned()) {
        const auto value = json.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) fail(path, "does not fit in a signed 64-bit integer");
        return static_cast<std::int64_t>(value);
    }
    // Only signed integers get past this test. A number written as 1.0 is stored as floating point
    // and is refused.
    if (!json.is_number_integer()) fail(path, "is not an integer");
    return json.get<std::int64_t>();
}

std::uint64_t unsignedInteger(const nlohmann::json& json, const std::string& path) {
    if (json.is_number_unsigned()) return json.get<std::uint64_t>();
    // A parsed integer that is not stored as unsigned was written with a minus sign, hence this
    // separate message.
    if (json.is_number_integer()) fail(path, "is negative");
    fail(path, "is not an unsigned integer");
}

std::string text(const nlohmann::json& json, const std::string& path) {
    if (!json.is_string()) fail(path, "is not a string");
    return json.get<std::string>();
}

bool boolean(const nlohmann::json& json, const std::string& path) {
    if (!json.is_boolean()) fail(path, "is not true or false");
    return json.get<bool>();
}

std::map<std::string, std::string> textMap(const nlohmann::json& json, const std::string& path) {
    std::map<std::string, std::string> map;
    // Each value is read under its own path, so a number at key "a" of "binding" fails as
    // "binding.a is not a string".
    for (const auto& [key, value] : object(json, path).items()) map.emplace(key, text(value, memberPath(path, key)));
    return map;
}

std::int64_t integerMember(const nlohmann::json& json, const std::string& path, const std::string& key) {
    return integer(member(json, path, key), memberPath(path, key));
}
std::uint64_t unsignedMember(const nlohmann::json& json, const std::string& path, const std::string& key) {
    return unsignedInteger(member(json, path, key), memberPath(path, key));
}
std::string textMember(const nlohmann::json& json, const std::string& path, const std::string& key) {
    return text(member(json, path, key), memberPath(path, key));
}
bool booleanMember(const nlohmann::json& json, const std::string& path, const std::string& key) {
    return boolean(member(json, path, key), memberPath(path, key));
}
std::map<std::string, std::string> textMapMember(const nlohmann::json& json, const std::string& path,
                                                 const std::string& key) {
    return textMap(member(json, path, key), memberPath(path, key));
}

} // namespace corvane::sequence_json
