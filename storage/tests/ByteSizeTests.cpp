/*
 * Checks the conversion between byte counts and text in both directions. Parsing is tested with
 * tables of accepted and refused texts, then with values on either side of the 64-bit limit; a
 * refusal must be a StorageCoreError with an exact message. Formatting uses binary units with one
 * decimal, so it rounds and does not always parse back to the same count.
 */
#include "storage/core/ByteSize.hpp"

#include <gtest/gtest.h>

#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

TEST(ByteSize, ParsesCountsWithUnits) {
    struct Row {
        std::string text;
        std::uint64_t bytes;
    };
    // A bare letter or an "iB" unit is binary while "KB" to "TB" are decimal: 4G gives 4294967296
    // but 4GB gives 4000000000. Case, underscores and outer blanks don't matter. 16777215T is
    // (2^24 - 1) * 2^40, the last whole TiB count that fits in 64 bits.
    const Row rows[] = {
        {"4 GiB", 4294967296ull},
        {"4_GiB", 4294967296ull},
        {"  4gib\t", 4294967296ull},
        {"4G", 4294967296ull},
        {"4GB", 4000000000ull},
        {"1024", 1024},
        {"12b", 12},
        {"12 B", 12},
        {"4k", 4096},
        {"4kb", 4000},
        {"4KiB", 4096},
        {"3 MiB", 3ull << 20},
        {"3mb", 3'000'000},
        {"2 TiB", 2ull << 40},
        {"2tb", 2'000'000'000'000ull},
        {"1_000_000", 1'000'000},
        {"007", 7},
        {"16777215T", 16777215ull << 40},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073kb", 18446744073000ull},
    };
    for (const Row& row : rows) {
        try {
            EXPECT_EQ(ByteSize::parse(row.text), row.bytes) << row.text;
        } catch (const StorageCoreError& error) {
            ADD_FAILURE() << row.text << ": " << error.what();
        }
    }
}

TEST(ByteSize, RefusalsNameTheRule) {
    const std::string units = " (use B, KiB/MiB/GiB/TiB, or KB/MB/GB/TB)";
    struct Row {
        std::string text;
        std::string message;
    };
    // Messages quote the text as given, but the suffix in lower case. A space before the unit is
    // dropped, yet a tab there stays and becomes part of the unknown suffix. The overflow rows
    // pass the limit only after scaling: 17179869184G is 2^34 * 2^30 = 2^64, one more than the
    // largest value.
    const Row rows[] = {
        {"", "invalid argument: empty byte count"},
        {"   ", "invalid argument: empty byte count"},
        {" _ \t", "invalid argument: empty byte count"},
        {"GiB", "invalid argument: 'GiB' is not a byte count"},
        {"-4k", "invalid argument: '-4k' is not a byte count"},
        {"18446744073709551616", "invalid argument: '18446744073709551616' is not a byte count"},
        {"\xD9\xA3k", "invalid argument: '\xD9\xA3k' is not a byte count"},  // an Arabic-Indic three
        {"1.5GiB", "invalid argument: unknown size suffix '.5gib' in '1.5GiB'" + units},
        {"4 PiB", "invalid argument: unknown size suffix 'pib' in '4 PiB'" + units},
        {"4\tk", "invalid argument: unknown size suffix '\tk' in '4\tk'" + units},
        {"16777216T", "invalid argument: byte count '16777216T' overflows 64 bits"},
        {"18014398509481984k", "invalid argument: byte count '18014398509481984k' overflows 64 bits"},
        {"17592186044416 m", "invalid argument: byte count '17592186044416 m' overflows 64 bits"},
        {"17179869184G", "invalid argument: byte count '17179869184G' overflows 64 bits"},
        {"18446744073709552kb", "invalid argument: byte count '18446744073709552kb' overflows 64 bits"},
        {"18446745tb", "invalid argument: byte count '18446745tb' overflows 64 bits"},
    };
    for (const Row& row : rows) {
        try {
            const auto value = ByteSize::parse(row.text);
            ADD_FAILURE() << "'" << row.text << "' parsed as " << value;
        } catch (const StorageCoreError& error) {
            // Comparing the whole message also pins which rule refused the text, since several
            // rows break the same kind of argument check.
            EXPECT_EQ(error.what(), row.message);
            EXPECT_TRUE(std::holds_alternative<StorageCoreError::InvalidArgument>(error.errorCase()));
        }
    }
}

TEST(ByteSize, LargestValuesBelowEachOverflowBoundary) {
    // One less than the refused 18014398509481984k: the product is 2^64 - 1024 and still fits.
    EXPECT_EQ(ByteSize::parse("18014398509481983k"), 18014398509481983ull * 1024);
    EXPECT_EQ(ByteSize::parse("18446744073709551kb"), 18446744073709551000ull);
}

TEST(ByteSize, HostileBytesAreRefusedNotCrashed) {
    EXPECT_THROW(ByteSize::parse(std::string("4\xFF\xFEk", 4)), StorageCoreError);
    // The explicit length keeps the zero byte and the k after it; built from the bare literal, the
    // string would end at "4" and parse.
    EXPECT_THROW(ByteSize::parse(std::string("4\0k", 3)), StorageCoreError);
    EXPECT_THROW(ByteSize::parse(std::string(10000, '9')), StorageCoreError);
}

TEST(ByteSize, Formats) {
    struct Row {
        std::uint64_t bytes;
        std::string text;
    };
    // The unit is chosen before rounding, so 1048575 stays in KiB and its 1023.999 prints as
    // 1024.0. PiB is the largest unit, which is why 2^60 prints as 1024.0 PiB.
    const Row rows[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {3ull << 30, "3.0 GiB"},
        {1ull << 50, "1.0 PiB"},
        {1ull << 60, "1024.0 PiB"},
        {18446744073709551615ull, "16384.0 PiB"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ByteSize::format(row.bytes), row.text) << row.bytes;
        EXPECT_EQ(formatByteCount(row.bytes), row.text);
    }
}

}  // namespace
}  // namespace corvane
