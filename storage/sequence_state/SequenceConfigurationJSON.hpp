// The coded (JSON) forms of the sequence-state descriptions: identities, components, geometries,
// stream descriptors and store configurations. Derived sizes are never written; decoding runs the
// same checks as construction, so a coded value that breaks a rule fails with the same error.
#pragma once

#include "platform/json/StrictReader.hpp"
#include "storage/sequence_state/SequenceStoreConfiguration.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace corvane {

void to_json(nlohmann::json& json, const SequenceCodecIdentity& identity);
void to_json(nlohmann::json& json, const SequencePolicyIdentity& identity);
void to_json(nlohmann::json& json, const SequenceComponent& component);
void to_json(nlohmann::json& json, const SequenceStreamGeometry& geometry);
void to_json(nlohmann::json& json, const SequenceStreamDescriptor& descriptor);
void to_json(nlohmann::json& json, const SequenceStoreConfiguration& configuration);

// Decoding: a value of the wrong shape fails with StrictReadError naming its path; a value that
// breaks a rule of its type fails with that rule's SequenceStateError.
SequenceCodecIdentity decodeSequenceCodecIdentity(const StrictReader& json);
SequencePolicyIdentity decodeSequencePolicyIdentity(const StrictReader& json);
SequenceComponent decodeSequenceComponent(const StrictReader& json);
SequenceStreamGeometry decodeSequenceStreamGeometry(const StrictReader& json);
SequenceStreamDescriptor decodeSequenceStreamDescriptor(const StrictReader& json);
SequenceStoreConfiguration decodeSequenceStoreConfiguration(const StrictReader& json);

// A JSON object of text values.
std::map<std::string, std::string> decodeSequenceTextMap(const StrictReader& json);

}  // namespace corvane
