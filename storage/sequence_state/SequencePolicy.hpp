// Policies that say which complete records of a stream stay readable, and the built-in policy
// that keeps every record.
#pragma once

#include "storage/sequence_state/SequenceIdentity.hpp"
#include "storage/sequence_state/SequenceRecordRanges.hpp"

#include <cstdint>

namespace corvane {

class SequencePolicy {
public:
    virtual ~SequencePolicy() = default;
    virtual const SequencePolicyIdentity& identity() const = 0;
    virtual bool keepsEveryRecord() const = 0;
    // The records a read may ask for while the stream holds `completeRecords` complete records.
    virtual SequenceRecordRanges candidateRanges(std::int64_t completeRecords) const = 0;
};

class KeepAllSequencePolicy final : public SequencePolicy {
public:
    const SequencePolicyIdentity& identity() const override { return SequencePolicyIdentity::keepAll(); }
    bool keepsEveryRecord() const override { return true; }
    // Empty below 1 record, else the single range 0 to the count.
    SequenceRecordRanges candidateRanges(std::int64_t completeRecords) const override;
};

}  // namespace corvane
