#include "storage/sequence_state/SequenceConfigurationJSON.hpp"

#include "storage/sequence_state/SequenceJSONReading.hpp"

#include <vector>

namespace corvane {

using namespace sequence_json;

namespace {

template <class Identity>
void identityToJSON(nlohmann::json& json, const Identity& identity) {
    json = nlohmann::json::object();
    json["id"] = identity.id;
    json["version"] = identity.version;
    json["parameters"] = nlohmann::json::object();
    for (const auto& [key, value] : identity.parameters) json["parameters"][key] = value;
}

template <class Identity>
Identity identityFromJSON(const nlohmann::json& json, const std::string& path) {
    Identity identity;
    identity.id = textMember(json, path, "id");
    identity.version = integerMember(json, path, "version");
    identity.parameters = textMapMember(json, path, "parameters");
    return identity;
}

} // namespace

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
    json["binding"] = nlohmann::json::object();
    for (const auto& [key, value] : configuration.binding()) json["binding"][key] = value;
    json["streams"] = nlohmann::json::array();
    for (const auto& stream : configuration.streams()) json["streams"].push_back(stream);
}

SequenceCodecIdentity decodeSequenceCodecIdentity(const nlohmann::json& json, const std::string& path) {
    return identityFromJSON<SequenceCodecIdentity>(json, path);
}

SequencePolicyIdentity decodeSequencePolicyIdentity(const nlohmann::json& json, const std::string& path) {
    return identityFromJSON<SequencePolicyIdentity>(json, path);
}

SequenceComponent decodeSequenceComponent(const nlohmann::json& json, const std::string& path) {
    std::string name = textMember(json, path, "name");
    std::string dtype = textMember(json, path, "dtype");
    const std::string shapePath = memberPath(path, "rowShape");
    std::vector<std::int64_t> rowShape;
    for (const auto& size : array(member(json, path, "rowShape"), shapePath)) {
        rowShape.push_back(integer(size, shapePath + "[" + std::to_string(rowShape.size()) + "]"));
    }
    return SequenceComponent(std::move(name), std::move(dtype), std::move(rowShape));
}

SequenceStreamGeometry decodeSequenceStreamGeometry(const nlohmann::json& json, const std::string& path) {
    const std::int64_t positionsPerRecord = integerMember(json, path, "positionsPerRecord");
    const std::int64_t rowsPerRecord = integerMember(json, path, "rowsPerRecord");
    const std::string componentsPath = memberPath(path, "components");
    std::vector<SequenceComponent> components;
    for (const auto& component : array(member(json, path, "components"), componentsPath)) {
        components.push_back(
            decodeSequenceComponent(component, componentsPath + "[" + std::to_string(components.size()) + "]"));
    }
    return SequenceStreamGeometry(positionsPerRecord, rowsPerRecord, std::move(components));
}

SequenceStreamDescriptor decodeSequenceStreamDescriptor(const nlohmann::json& json, const std::string& path) {
    // The name is tested by the descriptor's construction, after the other fields decode.
    std::string name = textMember(json, path, "name");
    auto geometry = decodeSequenceStreamGeometry(member(json, path, "geometry"), memberPath(path, "geometry"));
    auto codec = decodeSequenceCodecIdentity(member(json, path, "codec"), memberPath(path, "codec"));
    auto policy = decodeSequencePolicyIdentity(member(json, path, "policy"), memberPath(path, "policy"));
    return SequenceStreamDescriptor(std::move(name), std::move(geometry), std::move(codec), std::move(policy));
}

SequenceStoreConfiguration decodeSequenceStoreConfiguration(const nlohmann::json& json, const std::string& path) {
    auto binding = textMapMember(json, path, "binding");
    const std::string streamsPath = memberPath(path, "streams");
    std::vector<SequenceStreamDescriptor> streams;
    for (const auto& stream : array(member(json, path, "streams"), streamsPath)) {
        streams.push_back(
            decodeSequenceStreamDescriptor(stream, streamsPath + "[" + std::to_string(streams.size()) + "]"));
    }
    return SequenceStoreConfiguration(std::move(binding), std::move(streams));
}

} // namespace corvane
