/*
 * Checks two ways to add 64-bit counts: checkedSum gives no value on overflow, while saturatingSum
 * goes on and records that it happened. A sequence that counts its own reads shows how far each
 * one gets, which the result alone cannot tell.
 */
#include "storage/core/UInt64Accounting.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

constexpr std::uint64_t maxValue = UINT64_MAX;

TEST(UInt64Accounting, CheckedSum) {
    EXPECT_EQ(UInt64Accounting::checkedSum(std::vector<std::uint64_t>{}), 0u);
    EXPECT_EQ(UInt64Accounting::checkedSum(std::vector<std::uint64_t>{1, 2, 3}), 6u);
    // Reaching the maximum exactly is a valid sum; only going past it gives no value.
    EXPECT_EQ(UInt64Accounting::checkedSum(std::vector<std::uint64_t>{maxValue, 0}), maxValue);
    EXPECT_EQ(UInt64Accounting::checkedSum(std::vector<std::uint64_t>{maxValue, 1, 5}), std::nullopt);
}

// A sequence that counts how many of its elements were read.
struct CountedValues {
    // The iterators point back to this object, so copies of an iterator share one counter. begin
    // and end are not const, and a sum that copied the sequence would leave reads at zero here.
    std::vector<std::uint64_t> values;
    int reads = 0;
    struct Iterator {
        CountedValues* owner;
        std::size_t index;
        std::uint64_t operator*() const {
            ++owner->reads;
            return owner->values[index];
        }
        Iterator& operator++() {
            ++index;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return index != other.index; }
    };
    Iterator begin() { return {this, 0}; }
    Iterator end() { return {this, values.size()}; }
};

TEST(UInt64Accounting, CheckedSumStopsReadingAtTheOverflow) {
    CountedValues checked{{maxValue, 1, 5, 7}};
    EXPECT_EQ(UInt64Accounting::checkedSum(checked), std::nullopt);
    // The second element causes the overflow, so 5 and 7 are not read. The saturating sum below
    // reads all four.
    EXPECT_EQ(checked.reads, 2);
    CountedValues saturated{{maxValue, 1, 5, 7}};
    EXPECT_TRUE(UInt64Accounting::saturatingSum(saturated).didOverflow);
    EXPECT_EQ(saturated.reads, 4);
}

TEST(UInt64Accounting, SaturatingSum) {
    using Sum = UInt64Accounting::SaturatingSum;
    EXPECT_EQ(UInt64Accounting::saturatingSum(std::vector<std::uint64_t>{}), (Sum{0, false}));
    EXPECT_EQ(UInt64Accounting::saturatingSum(std::vector<std::uint64_t>{4, 5}), (Sum{9, false}));
    const Sum overflowed = UInt64Accounting::saturatingSum(std::vector<std::uint64_t>{maxValue, 1, 5});
    EXPECT_EQ(overflowed, (Sum{maxValue, true}));
    EXPECT_EQ(overflowed.effectiveValue(), maxValue);

    // Adding 1 to the maximum less one lands on the maximum without overflow, and the next 1 sets
    // the flag. Adding zero afterwards must not clear it.
    Sum sum{maxValue - 1, false};
    sum.add(1);
    EXPECT_EQ(sum, (Sum{maxValue, false}));
    sum.add(1);
    EXPECT_EQ(sum, (Sum{maxValue, true}));
    sum.add(0);
    EXPECT_TRUE(sum.didOverflow);

    // A value set by hand below the maximum still reads as the maximum once overflow is recorded.
    EXPECT_EQ((Sum{3, true}).effectiveValue(), maxValue);
    // Once overflow is recorded, add leaves the stored value alone: 3 stays 3 and does not become
    // 7.
    Sum stuck{3, true};
    stuck.add(4);
    EXPECT_EQ(stuck.value, 3u);
}

}  // namespace
}  // namespace corvane
