/*
 * Stateless checks on appends, reads, truncations and snapshots, each returning quietly or
 * throwing a SequenceStateError. Callers pass in the current counts and names, so a check should
 * run before the change or read it guards.
 */
#include "storage/sequence_state/SequenceStoreRules.hpp"

#include "storage/sequence_state/SequenceOverflow.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"

namespace corvane::sequence_store_rules {

std::int64_t appendedPositions(std::int64_t positions, std::int64_t added) {
    if (added < 0) throw SequenceStateError::invalidOperation("cannot append " + std::to_string(added) + " positions");
    // With added at 0 or more, the sum can leave the range only at the top. Adding 0 is allowed
    // and gives positions back.
    return sequence_math::checkedAdd(
        positions, added, [&] { return std::to_string(positions) + " + " + std::to_string(added) + " positions"; });
}

void checkReadBound(const std::string& stream, const SequenceRecordRanges& ranges, std::int64_t held,
                    const std::string& word) {
    // An upper bound equal to held passes: with 10 records held, 10 is accepted and 11 refused.
    if (ranges.upperBound() <= held) return;
    throw SequenceStateError::invalidOperation("stream " + stream + ": records up to " +
                                               std::to_string(ranges.upperBound()) + " asked, " + std::to_string(held) +
                                               " " + word);
}

void checkPolicyCandidates(const std::string& stream, const SequencePolicy& policy, std::int64_t held,
                           const SequenceRecordRanges& ranges) {
    // The candidates depend on held, so the same ranges may pass at one count and fail at another.
    if (policy.candidateRanges(held).contains(ranges)) return;
    throw SequenceStateError::invalidOperation("stream " + stream + ": records outside policy " +
                                               policy.identity().textForm() + "'s candidates");
}

void checkTruncation(std::int64_t positions, std::int64_t target) {
    // Both ends are allowed: a store of 8 positions can be cut to 0 or left at 8, while -1 and 9
    // are refused.
    if (target >= 0 && target <= positions) return;
    throw SequenceStateError::invalidOperation("cannot truncate a store of " + std::to_string(positions) +
                                               " positions to " + std::to_string(target));
}

void checkSnapshotIdentity(const SequenceBinding& snapshotBinding, const SequenceBinding& storeBinding,
                           const std::vector<std::string>& snapshotStreams,
                           const std::vector<std::string>& storeStreams) {
    // The binding goes first, so when both differ the error names the binding key, in the same
    // order as SequenceStoreConfiguration::mismatch.
    if (auto difference = sequenceBindingMismatch(snapshotBinding, storeBinding)) throw *difference;
    if (auto difference = sequenceStreamNamesMismatch(snapshotStreams, storeStreams)) throw *difference;
}

}  // namespace corvane::sequence_store_rules
