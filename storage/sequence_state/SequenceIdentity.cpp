/*
 * Holds the built-in codec and policy identities and forms the texts that show an identity or its
 * parameter keys. Both textForm methods go through the same function, so codecs and policies read
 * alike.
 */
#include "storage/sequence_state/SequenceIdentity.hpp"

#include "storage/sequence_state/SequenceNames.hpp"

#include <vector>

namespace corvane {

const SequenceCodecIdentity& SequenceCodecIdentity::raw() {
    // Built on the first call, which the language makes thread-safe, and kept until the program
    // ends, so callers may hold the reference.
    static const SequenceCodecIdentity identity{"raw", 1, {}};
    return identity;
}

const SequencePolicyIdentity& SequencePolicyIdentity::keepAll() {
    static const SequencePolicyIdentity identity{"keep-all", 1, {}};
    return identity;
}

std::string SequenceCodecIdentity::textForm() const { return sequenceIdentityText(id, version, parameters); }

std::string SequencePolicyIdentity::textForm() const { return sequenceIdentityText(id, version, parameters); }

std::string sequenceIdentityText(const std::string& id, std::int64_t version, const SequenceParameters& parameters) {
    std::string text = id + " v" + std::to_string(version);
    // Returns before the separating space is added, so "raw v1" has no trailing blank.
    if (parameters.empty()) return text;
    text += " ";
    bool first = true;
    // std::map orders its keys by byte, which for UTF-8 is code-point order.
    for (const auto& [key, value] : parameters) {
        if (!first) text += ",";
        first = false;
        text += key + "=" + value;
    }
    return text;
}

std::string sequenceParameterKeyList(const SequenceParameters& parameters) {
    std::vector<std::string> keys;
    keys.reserve(parameters.size());
    // The map already yields its keys in ascending order, so no sort is needed.
    for (const auto& entry : parameters) keys.push_back(entry.first);
    return sequenceNameList(keys);
}

}  // namespace corvane
