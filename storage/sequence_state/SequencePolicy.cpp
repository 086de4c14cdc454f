/*
 * Offers all complete records: a count of 5 gives bounds 0 and 5, while zero or less gives no
 * range.
 */
#include "storage/sequence_state/SequencePolicy.hpp"

namespace corvane {

SequenceRecordRanges KeepAllSequencePolicy::candidateRanges(std::int64_t completeRecords) const {
    if (completeRecords < 1) return SequenceRecordRanges();
    return SequenceRecordRanges({{0, completeRecords}});
}

}  // namespace corvane
