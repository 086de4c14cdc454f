// The coded (JSON) forms of the sequence-state descriptions: identities, components, geometries,
// stream descriptors and store configurations. Derived sizes are never written; decoding runs the
// same checks as construction, so a coded value that breaks a rule fails with the same error.
#pragma once

#include "storage/sequence_state/SequenceStoreConfiguration.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace corvane {

void to_json(nlohmann::json& json, const SequenceCodecIdentity& identity);
void to_json(nlohmann::json& json, const SequencePolicyIdentity& identity);
void to_json(nlohmann::json& json, const SequenceComponent& component);
void to_json(nlohmann::json& json, const SequenceStreamGeometry& geometry);
void to_json(nlohmann::json& json, const SequenceStreamDescriptor& descriptor);
void to_json(nlohmann::json& json, const SequenceStoreConfiguration& configuration);

// Decoding: a value of the wrong shape fails with SequenceJSONDecodeError naming `path`; a value
// that breaks a rule of its type fails with that rule's SequenceStateError.
SequenceCodecIdentity decodeSequenceCodecIdentity(const nlohmann::json& json, const std::string& path);
SequencePolicyIdentity decodeSequencePolicyIdentity(const nlohmann::json& json, const std::string& path);
SequenceComponent decodeSequenceComponent(const nlohmann::json& json, const std::string& path);
SequenceStreamGeometry decodeSequenceStreamGeometry(const nlohmann::json& json, const std::string& path);
SequenceStreamDescriptor decodeSequenceStreamDescriptor(const nlohmann::json& json, const std::string& path);
SequenceStoreConfiguration decodeSequenceStoreConfiguration(const nlohmann::json& json, const std::string& path);

} // namespace corvane
