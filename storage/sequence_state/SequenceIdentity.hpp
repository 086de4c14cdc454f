// Codec and policy identities: the id, version and parameters by which a stream names how its
// records are stored and which of them stay readable.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace corvane {

using SequenceParameters = std::map<std::string, std::string>;

struct SequenceCodecIdentity {
    std::string id;
    std::int64_t version = 0;
    SequenceParameters parameters;

    // The built-in codec: "raw" version 1, no parameters.
    static const SequenceCodecIdentity& raw();
    // "raw v1", or "id v2 a=1,b=2" with parameters sorted by key.
    std::string textForm() const;

    bool operator==(const SequenceCodecIdentity&) const = default;
};

struct SequencePolicyIdentity {
    std::string id;
    std::int64_t version = 0;
    SequenceParameters parameters;

    // The built-in policy: "keep-all" version 1, no parameters.
    static const SequencePolicyIdentity& keepAll();
    std::string textForm() const;

    bool operator==(const SequencePolicyIdentity&) const = default;
};

// The text form shared by both identities.
std::string sequenceIdentityText(const std::string& id, std::int64_t version, const SequenceParameters& parameters);

// "[\"a\", \"b\"]": the parameter keys, sorted ascending, as a bracketed list of quoted names.
std::string sequenceParameterKeyList(const SequenceParameters& parameters);

}  // namespace corvane
