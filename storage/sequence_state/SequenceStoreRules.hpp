// Checks that every sequence-state store makes in the same words, so that the file store and the
// model layers' resident store refuse the same requests with the same errors.
#pragma once

#include "storage/sequence_state/SequencePolicy.hpp"
#include "storage/sequence_state/SequenceRecordRanges.hpp"
#include "storage/sequence_state/SequenceStoreConfiguration.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::sequence_store_rules {

// The position count after appending `added` to `positions`: invalidOperation for a negative
// count, arithmeticOverflow when the sum does not fit.
std::int64_t appendedPositions(std::int64_t positions, std::int64_t added);

// Every key must name a stream of the configuration; the first that does not fails.
template <class Values>
void checkStreamKeys(const SequenceStoreConfiguration& configuration, const std::map<std::string, Values>& values) {
    for (const auto& entry : values) configuration.stream(entry.first);
}

// Upper bound of the ranges at most `held`; else "stream <name>: records up to <u> asked, <held> <word>".
void checkReadBound(const std::string& stream, const SequenceRecordRanges& ranges, std::int64_t held,
                    const std::string& word);

// The ranges must lie inside the policy's candidates for `held` complete records.
void checkPolicyCandidates(const std::string& stream, const SequencePolicy& policy, std::int64_t held,
                           const SequenceRecordRanges& ranges);

// 0 <= target <= positions; else "cannot truncate a store of <positions> positions to <target>".
void checkTruncation(std::int64_t positions, std::int64_t target);

// A snapshot's binding, then its stream names, compared with the store's.
void checkSnapshotIdentity(const SequenceBinding& snapshotBinding, const SequenceBinding& storeBinding,
                           const std::vector<std::string>& snapshotStreams,
                           const std::vector<std::string>& storeStreams);

}  // namespace corvane::sequence_store_rules
