// A named stream of a sequence-state store: its record geometry, the codec that stores its
// records and the policy that says which of them stay readable.
#pragma once

#include "storage/sequence_state/SequenceIdentity.hpp"
#include "storage/sequence_state/SequenceStreamGeometry.hpp"

#include <string>

namespace corvane {

class SequenceStreamDescriptor {
public:
    // Checks the name (label "stream name"); the geometry is valid by construction and the
    // identities are checked by the registry.
    SequenceStreamDescriptor(std::string name, SequenceStreamGeometry geometry, SequenceCodecIdentity codec,
                             SequencePolicyIdentity policy);

    const std::string& name() const noexcept { return name_; }
    const SequenceStreamGeometry& geometry() const noexcept { return geometry_; }
    const SequenceCodecIdentity& codec() const noexcept { return codec_; }
    const SequencePolicyIdentity& policy() const noexcept { return policy_; }

    bool operator==(const SequenceStreamDescriptor&) const = default;

private:
    std::string name_;
    SequenceStreamGeometry geometry_;
    SequenceCodecIdentity codec_;
    SequencePolicyIdentity policy_;
};

}  // namespace corvane
