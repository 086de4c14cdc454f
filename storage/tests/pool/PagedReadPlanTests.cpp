/*
 * Checks PagedReadPlan::validate, which either returns a plan holding the three given numbers or
 * throws a PagerError with a Configuration text. One table covers the order of the rules, the
 * advice in the message and the largest sums that still fit; a separate test takes the sum beyond
 * the signed range. Texts in the table are compared in full, so new wording must be changed here
 * too.
 */
#include "storage/pool/PagedReadPlan.hpp"
#include "storage/pool/PagerError.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace corvane {
namespace {

// The first row breaks all three minimum rules and reports only slotCount, which fixes the order
// of the checks.
TEST(PagedReadPlanTest, RefusesWithTheFirstBrokenRule) {
    constexpr auto maxI64 = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t slotCount, readAhead, evalEveryK;
        std::string message;  // empty: accepted
    } cases[] = {
        {0, 0, 0, "slotCount must be at least 1"},
        {1, 0, 0, "readAhead must be at least 1"},
        {1, 1, 0, "evalEveryK must be at least 1"},
        {4, 3, 2,
         "evalEveryK (2) + readAhead (3) exceeds slotCount (4). A compute graph holds its operand slots until it "
         "is evaluated, so the pool must have room for both the unevaluated tiles and the read-ahead window at "
         "the same time; otherwise the reader waits for a slot that only an evaluation can free, and the "
         "evaluation waits for the reader. Raise slotCount to at least 5, or lower evalEveryK to 1, or lower "
         "readAhead to 2."},
        // Suggestions are printed as computed, even below 1.
        {2, 3, 4,
         "evalEveryK (4) + readAhead (3) exceeds slotCount (2). A compute graph holds its operand slots until it "
         "is evaluated, so the pool must have room for both the unevaluated tiles and the read-ahead window at "
         "the same time; otherwise the reader waits for a slot that only an evaluation can free, and the "
         "evaluation waits for the reader. Raise slotCount to at least 7, or lower evalEveryK to -1, or lower "
         "readAhead to -2."},
        {5, 3, 2, ""},
        {maxI64, maxI64 - 1, 1, ""},
    };
    // For 4/3/2 the sum is 5, so the advice is 5 slots, 4 - 3 = 1 for evalEveryK or 4 - 2 = 2 for
    // readAhead. A sum equal to slotCount is accepted, as in 5/3/2 and in the row that reaches
    // exactly the signed maximum.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.slotCount) + "/" + std::to_string(c.readAhead) + "/" +
                     std::to_string(c.evalEveryK));
        if (c.message.empty()) {
            const auto plan = PagedReadPlan::validate(c.slotCount, c.readAhead, c.evalEveryK);
            EXPECT_EQ(plan, (PagedReadPlan{c.slotCount, c.readAhead, c.evalEveryK}));
            // The capacity is what remains after the unevaluated tiles: 5 - 2 = 3.
            EXPECT_EQ(plan.readAheadCapacity(), c.slotCount - c.evalEveryK);
            continue;
        }
        try {
            PagedReadPlan::validate(c.slotCount, c.readAhead, c.evalEveryK);
            ADD_FAILURE() << "accepted";
        } catch (const PagerError& error) {
            EXPECT_EQ(error, PagerError(PagerError::Configuration{c.message}));
            EXPECT_EQ(std::string(error.what()), "pager configuration rejected: " + c.message);
        }
    }
}

TEST(PagedReadPlanTest, SumBeyondSignedRangeIsRefusedNotWrapped) {
    constexpr auto maxI64 = std::numeric_limits<std::int64_t>::max();
    try {
        // In wrapping signed arithmetic this sum would be -2, which is below slotCount and would
        // pass the check.
        PagedReadPlan::validate(maxI64, maxI64, maxI64);
        ADD_FAILURE() << "accepted";
    } catch (const PagerError& error) {
        // Twice 2^63 - 1 is 2^64 - 2, the number expected here. The comma in the searched text
        // makes sure that the number ends there.
        EXPECT_NE(std::string(error.what()).find("Raise slotCount to at least 18446744073709551614,"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace corvane
