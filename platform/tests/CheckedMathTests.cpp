/*
 * Checks integer arithmetic that reports overflow instead of wrapping, mostly one step on each
 * side of the limits of 64-bit types. The checked functions return an empty optional when the
 * result does not fit, while SaturatingSum stays at the maximum and records the overflow in a
 * flag. CountedValues shows how far each sum reads its input, and the signed cases run as a table
 * through SignedArithmetic.
 */
#include "platform/numbers/CheckedMath.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

constexpr std::uint64_t maxValue = UINT64_MAX;

TEST(CheckedMath, CheckedSum) {
    EXPECT_EQ(checkedSum(std::vector<std::uint64_t>{}), 0u);
    EXPECT_EQ(checkedSum(std::vector<std::uint64_t>{1, 2, 3}), 6u);
    // The maximum itself is a valid sum; one more is what makes the result empty.
    EXPECT_EQ(checkedSum(std::vector<std::uint64_t>{maxValue, 0}), maxValue);
    EXPECT_EQ(checkedSum(std::vector<std::uint64_t>{maxValue, 1, 5}), std::nullopt);
}

// A sequence that counts how many of its elements were read.
struct CountedValues {
    std::vector<std::uint64_t> values;
    int reads = 0;
    // Has just the three operators that a range-based for loop uses. The count lives in the owner,
    // so copies of an iterator add to the same total.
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

TEST(CheckedMath, CheckedSumStopsReadingAtTheOverflow) {
    CountedValues checked{{maxValue, 1, 5, 7}};
    EXPECT_EQ(checkedSum(checked), std::nullopt);
    // The second element already overflows, so 5 and 7 stay unread. saturatingSum reads all four.
    EXPECT_EQ(checked.reads, 2);
    CountedValues saturated{{maxValue, 1, 5, 7}};
    EXPECT_TRUE(saturatingSum(saturated).didOverflow);
    EXPECT_EQ(saturated.reads, 4);
}

TEST(CheckedMath, SaturatingSum) {
    using Sum = SaturatingSum;
    EXPECT_EQ(saturatingSum(std::vector<std::uint64_t>{}), (Sum{0, false}));
    EXPECT_EQ(saturatingSum(std::vector<std::uint64_t>{4, 5}), (Sum{9, false}));
    const Sum overflowed = saturatingSum(std::vector<std::uint64_t>{maxValue, 1, 5});
    EXPECT_EQ(overflowed, (Sum{maxValue, true}));
    EXPECT_EQ(overflowed.effectiveValue(), maxValue);

    // Reaching the maximum exactly is not an overflow: the first add of 1 lands on it with the
    // flag clear, and the second one sets the flag.
    Sum sum{maxValue - 1, false};
    sum.add(1);
    EXPECT_EQ(sum, (Sum{maxValue, false}));
    sum.add(1);
    EXPECT_EQ(sum, (Sum{maxValue, true}));
    // The flag must stick, even when a later add would have fitted.
    sum.add(0);
    EXPECT_TRUE(sum.didOverflow);

    // A value set by hand below the maximum still reads as the maximum once overflow is recorded.
    EXPECT_EQ((Sum{3, true}).effectiveValue(), maxValue);
    Sum stuck{3, true};
    stuck.add(4);
    // Once overflow is recorded, add leaves the value alone: it stays 3 rather than becoming 7.
    EXPECT_EQ(stuck.value, 3u);
}

// One operation on signed 64-bit operands and the result it must give (empty: does not fit).
struct SignedCase {
    std::string name;
    // A plain function pointer, so one test body can run every operation in the table.
    std::optional<std::int64_t> (*operation)(std::int64_t, std::int64_t);
    std::int64_t a;
    std::int64_t b;
    std::optional<std::int64_t> expected;
};

std::ostream& operator<<(std::ostream& out, const SignedCase& c) {
    return out << c.name << " (" << c.a << ", " << c.b << ")";
}

// These wrappers fix the operands to signed 64-bit, which gives each operation the one signature
// that SignedCase can store.
std::optional<std::int64_t> add(std::int64_t a, std::int64_t b) { return checkedAdd(a, b); }
std::optional<std::int64_t> multiply(std::int64_t a, std::int64_t b) { return checkedMultiply(a, b); }
// The second operand is the multiple to round up to, so (10, 6) gives 12.
std::optional<std::int64_t> round(std::int64_t a, std::int64_t b) { return roundUp(a, b); }

constexpr std::int64_t maxSigned = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one more than that of maxSigned, which is why minSigned times -1 has no result.
constexpr std::int64_t minSigned = std::numeric_limits<std::int64_t>::min();

class SignedArithmetic : public testing::TestWithParam<SignedCase> {};

TEST_P(SignedArithmetic, GivesTheResultOrNothing) {
    const SignedCase& c = GetParam();
    EXPECT_EQ(c.operation(c.a, c.b), c.expected);
}

// The products straddle the limit: 2^31 times 2^31 is 2^62 and fits, while 2^32 times 2^31 is
// 2^63, one past maxSigned. RoundUpPastMaximum starts at 2^63 - 3, whose next multiple of 4096 is
// also 2^63.
INSTANTIATE_TEST_SUITE_P(
    CheckedMath, SignedArithmetic,
    testing::Values(
        SignedCase{"AddFits", add, maxSigned - 1, 1, maxSigned},
        SignedCase{"AddPastMaximum", add, maxSigned, 1, std::nullopt},
        SignedCase{"AddPastMinimum", add, minSigned, -1, std::nullopt},
        SignedCase{"MultiplyFits", multiply, std::int64_t{1} << 31, std::int64_t{1} << 31, std::int64_t{1} << 62},
        SignedCase{"MultiplyPastMaximum", multiply, std::int64_t{1} << 32, std::int64_t{1} << 31, std::nullopt},
        SignedCase{"MultiplyNegativePastMinimum", multiply, minSigned, -1, std::nullopt},
        SignedCase{"RoundUpAligned", round, 32768, 16384, 32768},
        SignedCase{"RoundUpToNonPowerOfTwo", round, 10, 6, 12}, SignedCase{"RoundUpZero", round, 0, 4096, 0},
        SignedCase{"RoundUpPastMaximum", round, maxSigned - 2, 4096, std::nullopt}),
    [](const testing::TestParamInfo<SignedCase>& info) { return info.param.name; });

TEST(CheckedMath, UnsignedEdgesAndChains) {
    EXPECT_EQ(checkedAdd(maxValue - 1, std::uint64_t{1}), maxValue);
    EXPECT_EQ(checkedAdd(maxValue, std::uint64_t{1}), std::nullopt);
    EXPECT_EQ(checkedMultiply(maxValue, std::uint64_t{2}), std::nullopt);
    // maxValue - 16383 is 2^64 - 16384, the last multiple of 16384 that fits. It maps to itself
    // and the value below it rounds up to it, but the value above it would need 2^64.
    EXPECT_EQ(roundUp(maxValue - 16383, std::uint64_t{16384}), maxValue - 16383);
    EXPECT_EQ(roundUp(maxValue - 16384, std::uint64_t{16384}), maxValue - 16383);
    EXPECT_EQ(roundUp(maxValue - 16382, std::uint64_t{16384}), std::nullopt);
    // An empty link keeps the chain empty instead of restarting it.
    EXPECT_EQ(checkedAdd(checkedAdd(maxValue, std::uint64_t{1}), std::uint64_t{0}), std::nullopt);
    // roundUp takes the optional from checkedAdd directly: 1 + 2 gives 3, which rounds up to 4.
    EXPECT_EQ(roundUp(checkedAdd(std::uint64_t{1}, std::uint64_t{2}), std::uint64_t{4}), 4u);
    EXPECT_EQ(checkedMultiply(std::optional<std::uint64_t>{}, std::uint64_t{1}), std::nullopt);
    // maxValue is odd, so the half rounds up. Adding divisor - 1 before dividing would wrap here
    // and give 0.
    EXPECT_EQ(ceilingDivide<std::uint64_t>(maxValue, 2), maxValue / 2 + 1);
    EXPECT_EQ(ceilingDivide<std::int64_t>(0, 7), 0);
    // An exact quotient must not be raised: 14 / 7 stays 2.
    EXPECT_EQ(ceilingDivide<std::int64_t>(14, 7), 2);
}

}  // namespace
}  // namespace corvane
