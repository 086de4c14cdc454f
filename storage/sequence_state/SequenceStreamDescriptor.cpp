/*
 * Takes ownership of the four parts of a stream description and refuses a bad name.
 */
#include "storage/sequence_state/SequenceStreamDescriptor.hpp"

#include "storage/sequence_state/SequenceNames.hpp"

#include <utility>

namespace corvane {

SequenceStreamDescriptor::SequenceStreamDescriptor(std::string name, SequenceStreamGeometry geometry,
                                                   SequenceCodecIdentity codec, SequencePolicyIdentity policy)
    : name_(std::move(name)), geometry_(std::move(geometry)), codec_(std::move(codec)), policy_(std::move(policy)) {
    // Reads the member, because the parameter name has already been moved from.
    checkSequenceName(name_, "stream name", "configuration");
}

}  // namespace corvane
