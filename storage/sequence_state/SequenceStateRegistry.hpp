// The registry of codec and policy definitions that turns a stream's identities into a stored
// record size and a policy object, refusing identities and parameters it does not know.
#pragma once

#include "storage/sequence_state/SequencePolicy.hpp"
#include "storage/sequence_state/SequenceStoreConfiguration.hpp"
#include "storage/sequence_state/SequenceStreamDescriptor.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

struct SequenceCodecDefinition {
    std::string id;
    std::int64_t version = 0;
    bool isLossless = false;
    std::function<std::int64_t(const SequenceStreamDescriptor&)> encodedRecordBytes;

    // id "raw", version 1, lossless; refuses parameters and gives the raw record size.
    static SequenceCodecDefinition raw();
};

struct SequencePolicyDefinition {
    std::string id;
    std::int64_t version = 0;
    std::function<std::shared_ptr<const SequencePolicy>(const SequenceStreamDescriptor&)> make;

    // id "keep-all", version 1; refuses parameters and makes a KeepAllSequencePolicy.
    static SequencePolicyDefinition keepAll();
};

class SequenceStateRegistry {
public:
    SequenceStateRegistry(std::vector<SequenceCodecDefinition> codecs, std::vector<SequencePolicyDefinition> policies);

    // The raw codec and the keep-all policy; made once, shared and never changed.
    static const SequenceStateRegistry& standard();

    const std::vector<SequenceCodecDefinition>& codecs() const noexcept { return codecs_; }
    const std::vector<SequencePolicyDefinition>& policies() const noexcept { return policies_; }

    // The first definition whose id and version both match, or unknownCodec.
    const SequenceCodecDefinition& codecDefinition(const SequenceStreamDescriptor& stream) const;
    // The stored bytes of one record, 1 to 67,108,864.
    std::int64_t encodedRecordBytes(const SequenceStreamDescriptor& stream) const;
    // A new policy object, or unknownPolicy, or the definition's own failure.
    std::shared_ptr<const SequencePolicy> makePolicy(const SequenceStreamDescriptor& stream) const;
    // Tests every stream in order; the first failure ends it.
    void validate(const SequenceStoreConfiguration& configuration) const;

private:
    std::vector<SequenceCodecDefinition> codecs_;
    std::vector<SequencePolicyDefinition> policies_;
};

}  // namespace corvane
