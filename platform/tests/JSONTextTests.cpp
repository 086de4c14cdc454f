/*
 * Checks the JSON writer's slash escaping, layout, member order and repair of bad UTF-8, and its
 * refusal of numbers JSON cannot express.
 */
#include "platform/json/JSONText.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(JSONText, SlashesEscapedOnlyOnRequest) {
    const nlohmann::json value = {{"path", "/a/b"}, {"n", 1}};
    // nlohmann::json keeps its keys sorted, so "n" comes before "path" although it was added
    // second.
    EXPECT_EQ(jsonText(value), R"({"n":1,"path":"/a/b"})");
    EXPECT_EQ(jsonText(value, {false, true}), R"({"n":1,"path":"\/a\/b"})");
    EXPECT_EQ(jsonText(value, {true, false}), "{\n  \"n\": 1,\n  \"path\": \"/a/b\"\n}");
}

TEST(JSONText, KeepsMemberOrderOfOrderedDocuments) {
    nlohmann::ordered_json value;
    value["z"] = 1;
    value["a"] = 2;
    EXPECT_EQ(jsonText(value), R"({"z":1,"a":2})");
}

TEST(JSONText, ReplacesIllFormedUTF8) {
    const nlohmann::json value = std::string(
        "a\xFF"
        "b");
    // The invalid byte becomes U+FFFD, EF BF BD in UTF-8, and its neighbours stay.
    EXPECT_EQ(jsonText(value),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

TEST(JSONText, RefusesNonFiniteNumbersNamingWhere) {
    nlohmann::json value = {{"list", {1.0, std::numeric_limits<double>::infinity()}}, {"a/b", 1}};
    try {
        (void)jsonText(value);
        FAIL() << "encoded infinity";
    } catch (const JSONEncodingError& error) {
        EXPECT_EQ(error.pointer(), "/list/1");
    }
    // In a JSON Pointer a slash inside a key is written ~1.
    EXPECT_EQ(firstNonFiniteNumber(nlohmann::json{{"a/b", std::nan("")}}), "/a~1b");
    // A non-finite root gives "/", because the empty string already means that none was found.
    EXPECT_EQ(firstNonFiniteNumber(nlohmann::json(std::nan(""))), "/");
    EXPECT_EQ(firstNonFiniteNumber(nlohmann::json{{"fine", 1.5}}), "");
}

}  // namespace
}  // namespace corvane
