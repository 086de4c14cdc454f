#include "storage/sequence_state/SequenceStateRegistry.hpp"

#include "storage/sequence_state/SequenceStateError.hpp"
#include "storage/sequence_state/SequenceStreamGeometry.hpp"

#include <utility>

namespace corvane {
namespace {

std::string takesNoParameters(const SequenceParameters& parameters) {
    return "takes no parameters; given " + sequenceParameterKeyList(parameters);
}

}  // namespace

SequenceCodecDefinition SequenceCodecDefinition::raw() {
    return {"raw", 1, true, [](const SequenceStreamDescriptor& stream) -> std::int64_t {
                if (!stream.codec().parameters.empty()) {
                    throw SequenceStateError::unsupportedParameters(stream.name(), "codec", "raw",
                                                                    takesNoParameters(stream.codec().parameters));
                }
                return stream.geometry().rawRecordBytes();
            }};
}

SequencePolicyDefinition SequencePolicyDefinition::keepAll() {
    return {"keep-all", 1, [](const SequenceStreamDescriptor& stream) -> std::shared_ptr<const SequencePolicy> {
                if (!stream.policy().parameters.empty()) {
                    throw SequenceStateError::unsupportedParameters(stream.name(), "policy", "keep-all",
                                                                    takesNoParameters(stream.policy().parameters));
                }
                return std::make_shared<KeepAllSequencePolicy>();
            }};
}

SequenceStateRegistry::SequenceStateRegistry(std::vector<SequenceCodecDefinition> codecs,
                                             std::vector<SequencePolicyDefinition> policies)
    : codecs_(std::move(codecs)), policies_(std::move(policies)) {}

const SequenceStateRegistry& SequenceStateRegistry::standard() {
    static const SequenceStateRegistry registry({SequenceCodecDefinition::raw()},
                                                {SequencePolicyDefinition::keepAll()});
    return registry;
}

const SequenceCodecDefinition& SequenceStateRegistry::codecDefinition(const SequenceStreamDescriptor& stream) const {
    for (const auto& definition : codecs_) {
        if (definition.id == stream.codec().id && definition.version == stream.codec().version) return definition;
    }
    throw SequenceStateError::unknownCodec(stream.name(), stream.codec().id, stream.codec().version);
}

std::int64_t SequenceStateRegistry::encodedRecordBytes(const SequenceStreamDescriptor& stream) const {
    const auto& definition = codecDefinition(stream);
    const std::int64_t bytes = definition.encodedRecordBytes(stream);
    if (bytes < 1 || bytes > SequenceStreamGeometry::maximumRecordBytes) {
        throw SequenceStateError::malformed("configuration", "stream " + stream.name() + ": codec " +
                                                                 stream.codec().textForm() + " gives " +
                                                                 std::to_string(bytes) + " B a record");
    }
    return bytes;
}

std::shared_ptr<const SequencePolicy> SequenceStateRegistry::makePolicy(const SequenceStreamDescriptor& stream) const {
    for (const auto& definition : policies_) {
        if (definition.id == stream.policy().id && definition.version == stream.policy().version) {
            return definition.make(stream);
        }
    }
    throw SequenceStateError::unknownPolicy(stream.name(), stream.policy().id, stream.policy().version);
}

void SequenceStateRegistry::validate(const SequenceStoreConfiguration& configuration) const {
    for (const auto& stream : configuration.streams()) {
        encodedRecordBytes(stream);
        makePolicy(stream);
    }
}

}  // namespace corvane
