// The number after a unit folder's prefix: ASCII digits only, within the signed 64-bit range.
#include "model-weights/units/UnitNumber.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

// An empty number means the folder name must be refused as a whole; there is no partial result.
struct NumberCase {
    std::string_view unitID;
    std::string_view prefix;
    std::optional<std::int64_t> number;
};

TEST(UnitNumber, ParsesOnlyAsciiDigitsAfterThePrefix) {
    // Leading zeros are allowed, so layers07 and layers007 both give 7. 9223372036854775807 is the
    // largest signed 64-bit value and parses; one more is refused, not wrapped. The bytes after
    // "layers" in the escaped case are a UTF-8 digit outside ASCII, so a locale-aware or Unicode
    // digit test would be wrong here. The prefix is compared with regard to case, and at least one
    // digit must follow it.
    const std::vector<NumberCase> cases{
        {"layers07", "layers", 7},
        {"layers007", "layers", 7},
        {"mtp00", "mtp", 0},
        {"layers9223372036854775807", "layers", 9223372036854775807LL},
        {"layers9223372036854775808", "layers", std::nullopt},
        {"layers99999999999999999999", "layers", std::nullopt},
        {"layers", "layers", std::nullopt},
        {"layersx", "layers", std::nullopt},
        {"layers+1", "layers", std::nullopt},
        {"layers-1", "layers", std::nullopt},
        {"layers 1", "layers", std::nullopt},
        {"layers\xd9\xa3", "layers", std::nullopt},
        {"Layers01", "layers", std::nullopt},
        {"global00", "layers", std::nullopt},
    };
    for (const NumberCase& c : cases) EXPECT_EQ(unitNumber(c.unitID, c.prefix), c.number) << c.unitID;
}

}  // namespace
}  // namespace corvane
