// The interface every sequence-state store answers: streams of fixed-size records that grow with
// the positions of a sequence, read back by record ranges, committed, cut back, snapshotted and
// restored, and priced by placement terms. Each store chooses what it takes and gives for one
// stream (`Values`) and what it keeps to return to a state (`Snapshot`).
//
// Rules every store keeps: an append of n positions gives each stream exactly what those
// positions add to it and fails without change otherwise; a read names records below what the
// stream holds and inside its policy's candidates; commit makes every appended position
// committed; truncate(p) drops every position from p on; restore returns to a snapshot of the
// store's own kind. After every operation 0 <= committedPositions <= positions. A store is used
// by one caller at a time and takes no locks.
#pragma once

#include "storage/sequence_state/SequenceRecordRanges.hpp"
#include "storage/sequence_state/SequenceStateTerms.hpp"
#include "storage/sequence_state/SequenceStoreConfiguration.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace corvane {

template <class ValuesType, class SnapshotType>
class SequenceStateStore {
public:
    using Values = ValuesType;
    using Snapshot = SnapshotType;

    virtual ~SequenceStateStore() = default;

    virtual const SequenceStoreConfiguration& configuration() const = 0;
    // True when committed state outlives the process.
    virtual bool isPersistent() const = 0;
    virtual std::int64_t positions() const = 0;
    virtual std::int64_t committedPositions() const = 0;

    virtual void append(std::int64_t positions, const std::map<std::string, Values>& values) = 0;
    // The records of the ranges, lowest index first.
    virtual Values read(const std::string& stream, const SequenceRecordRanges& ranges) = 0;
    virtual void commit() = 0;
    virtual void truncate(std::int64_t positions) = 0;
    virtual Snapshot snapshot() const = 0;
    virtual void restore(const Snapshot& snapshot) = 0;
    // The request's positions need not equal the store's.
    virtual SequenceStateTerms terms(const SequenceStateTermsRequest& request) const = 0;
};

}  // namespace corvane
