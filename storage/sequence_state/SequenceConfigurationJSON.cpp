/*
 * Converts the configuration tree to and from JSON, from the store configuration down through
 * streams, geometries and identities to components. Writing uses the to_json overloads, which the
 * JSON library picks by argument type, so assigning or appending a nested value runs that value's
 * own overload. Reading mirrors this with the decode functions, which gather fields into locals
 * and then construct the value. A key written on one side must be spelled the same on the other.
 */
#include "storage/sequence_state/SequenceConfigurationJSON.hpp"

#include <vector>

namespace corvane {

namespace {

// Both identity types have the same three fields but are distinct types, so one template writes
// either and their coded forms cannot drift apart.
template <class Identity>
void identityToJSON(nlohmann::json& json, const Identity& identity) {
    // Replaces whatever the caller's value held, so no earlier member survives into the output.
    json = nlohmann::json::object();
    json["id"] = identity.id;
    json["version"] = identity.version;
    json["parameters"] = identity.parameters;
}

template <class Identity>
Identity identityFromJSON(const StrictReader& json) {
    // Identities are plain structs with no constructor checks, so nothing here tests the content
    // of the id, version or parameters.
    Identity identity;
    identity.id = json.string("id");
    identity.version = json.int64("version");
    identity.parameters = decodeSequenceTextMap(json.member("parameters"));
    return identity;
}

}  // namespace

void to_json(nlohmann::json& json, const SequenceCodecIdentity& identity) { identityToJSON(json, identity); }
void to_json(nlohmann::json& json, const SequencePolicyIdentity& identity) { identityToJSON(json, identity); }

void to_json(nlohmann::json& json, const SequenceComponent& component) {
    json = nlohmann::json::object();
    json["name"] = component.name();
    json["dtype"] = component.dtype();
    json["rowShape"] = component.rowShape();
}

void to_json(nlohmann::json& json, const SequenceStreamGeometry& geometry) {
    json = nlohmann::json::object();
    json["positionsPerRecord"] = geometry.positionsPerRecord();
    json["rowsPerRecord"] = geometry.rowsPerRecord();
    // Set before the loop so that an empty list is still written as [] instead of the member being
    // left out.
    json["components"] = nlohmann::json::array();
    for (const auto& component : geometry.components()) json["components"].push_back(component);
}

void to_json(nlohmann::json& json, const SequenceStreamDescriptor& descriptor) {
    json = nlohmann::json::object();
    json["name"] = descriptor.name();
    json["geometry"] = descriptor.geometry();
    json["codec"] = descriptor.codec();
    json["policy"] = descriptor.policy();
}

void to_json(nlohmann::json& json, const SequenceStoreConfiguration& configuration) {
    json = nlohmann::json::object();
    json["binding"] = configuration.binding();
    json["streams"] = nlohmann::json::array();
    for (const auto& stream : configuration.streams()) json["streams"].push_back(stream);
}

std::map<std::string, std::string> decodeSequenceTextMap(const StrictReader& json) {
    std::map<std::string, std::string> map;
    // Should a key come twice, emplace keeps the first value. A value that is not text fails the
    // whole map.
    for (const auto& [key, value] : json.members()) map.emplace(key, value.string());
    return map;
}

SequenceCodecIdentity decodeSequenceCodecIdentity(const StrictReader& json) {
    return identityFromJSON<SequenceCodecIdentity>(json);
}

SequencePolicyIdentity decodeSequencePolicyIdentity(const StrictReader& json) {
    return identityFromJSON<SequencePolicyIdentity>(json);
}

SequenceComponent decodeSequenceComponent(const StrictReader& json) {
    std::string name = json.string("name");
    std::string dtype = json.string("dtype");
    std::vector<std::int64_t> rowShape;
    for (const auto& size : json.member("rowShape").elements()) rowShape.push_back(size.int64());
    // Element and row bytes are not read but derived again by the constructor: int32 with rowShape
    // [2, 3] comes back with 4 and 24.
    return SequenceComponent(std::move(name), std::move(dtype), std::move(rowShape));
}

SequenceStreamGeometry decodeSequenceStreamGeometry(const StrictReader& json) {
    const std::int64_t positionsPerRecord = json.int64("positionsPerRecord");
    const std::int64_t rowsPerRecord = json.int64("rowsPerRecord");
    std::vector<SequenceComponent> components;
    for (const auto& component : json.member("components").elements()) {
        components.push_back(decodeSequenceComponent(component));
    }
    return SequenceStreamGeometry(positionsPerRecord, rowsPerRecord, std::move(components));
}

SequenceStreamDescriptor decodeSequenceStreamDescriptor(const StrictReader& json) {
    // The name is tested by the descriptor's construction, after the other fields decode.
    std::string name = json.string("name");
    // Separate statements fix the order geometry, codec, policy, and so which error is reported
    // when several parts are bad. As constructor arguments they could be evaluated in any order.
    auto geometry = decodeSequenceStreamGeometry(json.member("geometry"));
    auto codec = decodeSequenceCodecIdentity(json.member("codec"));
    auto policy = decodeSequencePolicyIdentity(json.member("policy"));
    return SequenceStreamDescriptor(std::move(name), std::move(geometry), std::move(codec), std::move(policy));
}

SequenceStoreConfiguration decodeSequenceStoreConfiguration(const StrictReader& json) {
    auto binding = decodeSequenceTextMap(json.member("binding"));
    std::vector<SequenceStreamDescriptor> streams;
    for (const auto& stream : json.member("streams").elements())
        streams.push_back(decodeSequenceStreamDescriptor(stream));
    // Streams are passed on in document order, and rules spanning several streams are left to the
    // constructor.
    return SequenceStoreConfiguration(std::move(binding), std::move(streams));
}

}  // namespace corvane
