// The table of an enum's names: every listed value and name found both ways, a name that is not
// listed (another case, a prefix, empty) has no value, and a value that is not listed takes the
// first entry's name.
#include "runners/documents/RawValueNames.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

enum class Shade { pale, mid, dark, unlisted };

constexpr auto shadeNames =
    rawValueNames<Shade>({{Shade::pale, "pale"}, {Shade::mid, "mid-tone"}, {Shade::dark, "dark"}});

TEST(RawValueNames, EveryListedValueAndNameIsFoundBothWays) {
    for (const auto& [value, name] : shadeNames.entries) {
        EXPECT_EQ(shadeNames.name(value), name);
        EXPECT_EQ(shadeNames.value(name), value) << name;
    }
    static_assert(shadeNames.value("mid-tone") == Shade::mid);
}

TEST(RawValueNames, AnUnlistedNameHasNoValueAndAnUnlistedValueTakesTheFirstName) {
    for (const char* name : {"Pale", "mid", "dark ", ""}) EXPECT_EQ(shadeNames.value(name), std::nullopt) << name;
    EXPECT_EQ(shadeNames.name(Shade::unlisted), "pale");
}

}  // namespace
}  // namespace corvane
