/*
 * Pins the exact text CorvaneKitJSON writes, both compact and indented, and checks that the text
 * decodes to the same value.
 */
#include "catalog/coding/CorvaneKitJSON.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/json/JSONText.hpp"

namespace corvane {
namespace {

TEST(CorvaneKitJSON, SortsKeysKeepsSlashesAndRefusesNonFiniteNumbers) {
    const nlohmann::json value = {{"zeta", "a/b"}, {"alpha", {{"y", 1}, {"b", 2}}}};
    EXPECT_EQ(CorvaneKitJSON::encode(value, false), R"({"alpha":{"b":2,"y":1},"zeta":"a/b"})");
    EXPECT_EQ(CorvaneKitJSON::encode(value, true),
              "{\n  \"alpha\": {\n    \"b\": 2,\n    \"y\": 1\n  },\n  \"zeta\": \"a/b\"\n}");
    EXPECT_EQ(CorvaneKitJSON::decode(CorvaneKitJSON::encode(value, true)).json(), value);
    // nlohmann's own dump would write a NaN as null. This encoder throws instead, so a lost number
    // cannot pass for an absent one.
    EXPECT_THROW(CorvaneKitJSON::encode({{"x", std::numeric_limits<double>::quiet_NaN()}}, false), JSONEncodingError);
}

}  // namespace
}  // namespace corvane
