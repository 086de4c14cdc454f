// Typed reading of the sequence-state store's JSON values: a member that is missing or of the
// wrong type fails with a decode error naming its path. Unknown members are ignored and a null
// optional member counts as absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace corvane {

// A JSON value that does not have the shape of the record it should decode to.
class SequenceJSONDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace sequence_json {

// `path` names the value in messages ("stream.geometry"); members append ".key".
std::string memberPath(const std::string& path, const std::string& key);

const nlohmann::json& object(const nlohmann::json& json, const std::string& path);
const nlohmann::json& array(const nlohmann::json& json, const std::string& path);
// The member `key` of an object; fails when it is missing or null.
const nlohmann::json& member(const nlohmann::json& json, const std::string& path, const std::string& key);
// The member `key`, or nullptr when it is missing or null.
const nlohmann::json* optionalMember(const nlohmann::json& json, const std::string& path, const std::string& key);

std::int64_t integer(const nlohmann::json& json, const std::string& path);
std::uint64_t unsignedInteger(const nlohmann::json& json, const std::string& path);
std::string text(const nlohmann::json& json, const std::string& path);
bool boolean(const nlohmann::json& json, const std::string& path);
std::map<std::string, std::string> textMap(const nlohmann::json& json, const std::string& path);

// Shorthands for a member of an object.
std::int64_t integerMember(const nlohmann::json& json, const std::string& path, const std::string& key);
std::uint64_t unsignedMember(const nlohmann::json& json, const std::string& path, const std::string& key);
std::string textMember(const nlohmann::json& json, const std::string& path, const std::string& key);
bool booleanMember(const nlohmann::json& json, const std::string& path, const std::string& key);
std::map<std::string, std::string> textMapMember(const nlohmann::json& json, const std::string& path,
                                                 const std::string& key);

} // namespace sequence_json
} // namespace corvane
