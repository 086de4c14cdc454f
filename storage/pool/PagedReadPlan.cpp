/*
 * Builds a plan only from values that leave room for the read-ahead window and the unevaluated
 * regions together. The checks run in order and the first broken rule throws, so later steps can
 * count on positive values.
 */
#include "storage/pool/PagedReadPlan.hpp"

#include <string>

#include "storage/pool/PagerError.hpp"

namespace corvane {
namespace {

[[noreturn]] void reject(std::string message) { throw PagerError(PagerError::Configuration{std::move(message)}); }

}  // namespace

PagedReadPlan PagedReadPlan::validate(std::int64_t slotCount, std::int64_t readAhead, std::int64_t evalEveryK) {
    if (slotCount < 1) reject("slotCount must be at least 1");
    if (readAhead < 1) reject("readAhead must be at least 1");
    if (evalEveryK < 1) reject("evalEveryK must be at least 1");
    // All three are positive here: the sum fits in 64 unsigned bits and the differences cannot overflow.
    const std::uint64_t needed = static_cast<std::uint64_t>(readAhead) + static_cast<std::uint64_t>(evalEveryK);
    // Equality is enough, as the two demands then fill the pool exactly. With slotCount 4,
    // readAhead 2 and evalEveryK 3, needed is 5 and the plan is rejected; the message offers
    // slotCount 5, evalEveryK 4 - 2 = 2, or readAhead 4 - 3 = 1.
    if (static_cast<std::uint64_t>(slotCount) < needed) {
        const std::string neededText = std::to_string(needed);
        reject("evalEveryK (" + std::to_string(evalEveryK) + ") + readAhead (" + std::to_string(readAhead) +
               ") exceeds slotCount (" + std::to_string(slotCount) +
               "). A compute graph holds its operand slots until it is evaluated, so the pool must have room for "
               "both the unevaluated tiles and the read-ahead window at the same time; otherwise the reader waits "
               "for a slot that only an evaluation can free, and the evaluation waits for the reader. Raise "
               "slotCount to at least " +
               neededText + ", or lower evalEveryK to " + std::to_string(slotCount - readAhead) +
               ", or lower readAhead to " + std::to_string(slotCount - evalEveryK) + ".");
    }
    return PagedReadPlan{slotCount, readAhead, evalEveryK};
}

}  // namespace corvane
