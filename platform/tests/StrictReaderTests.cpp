/*
 * Checks a JSON reader that converts values only when they fit the requested type exactly. Parsing
 * yields a root reader, and member and elements lead to readers for nested values, each carrying
 * the path from the root. That path opens the error message, so the tests compare whole messages
 * and not just the exception type. Failures of parsing itself are reported against the root path
 * $.
 */
#include "platform/json/StrictReader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace corvane {
namespace {

// The first two tests share this document, one for successful reads and one for failures. Several
// members serve both: huge is the largest unsigned 64-bit value, so it reads as uint64 but not as
// int64, and the third job has text where the others have a number.
const char* kDocument = R"({
  "name": "job",
  "count": 3,
  "ratio": 0.5,
  "whole": 7.0,
  "negative": -4,
  "huge": 18446744073709551615,
  "flag": true,
  "nothing": null,
  "unknown": {"ignored": true},
  "jobs": [{"size": 1}, {"size": 2}, {"size": "three"}],
  "odd key": {"model.safetensors": 5},
  "tags": ["a", "b"]
})";

TEST(StrictReader, ReadsTypedValues) {
    const StrictReader root = StrictReader::parse(kDocument);
    EXPECT_EQ(root.string("name"), "job");
    EXPECT_EQ(root.int64("count"), 3);
    EXPECT_EQ(root.uint64("count"), 3u);
    EXPECT_EQ(root.number("ratio"), 0.5);
    EXPECT_EQ(root.number("count"), 3.0);
    // A number written with a decimal point still reads as an integer when it has no fractional
    // part.
    EXPECT_EQ(root.int64("whole"), 7);
    EXPECT_EQ(root.int64("negative"), -4);
    EXPECT_EQ(root.uint64("huge"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(root.boolean("flag"));
    // The optional getters treat null and a missing member alike; contains, further down, tells
    // them apart.
    EXPECT_EQ(root.optionalString("nothing"), std::nullopt);
    EXPECT_EQ(root.optionalString("absent"), std::nullopt);
    EXPECT_EQ(root.optionalInt64("count"), 3);
    EXPECT_EQ(root.stringArray("tags"), (std::vector<std::string>{"a", "b"}));
    const auto jobs = root.member("jobs").elements();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[1].uint64("size"), 2u);
    EXPECT_EQ(jobs[1].path(), "$.jobs[1]");
    // Keys that are not plain identifiers, here with a space or a dot, appear quoted in brackets
    // so the path stays unambiguous.
    EXPECT_EQ(root.member("odd key").member("model.safetensors").path(), "$[\"odd key\"][\"model.safetensors\"]");
    EXPECT_TRUE(root.contains("nothing"));
    EXPECT_FALSE(root.contains("absent"));
}

TEST(StrictReader, FailuresNameThePathAndTheExpectation) {
    const StrictReader root = StrictReader::parse(kDocument);
    // Each read is stored as a function so that it runs inside the try block below and not while
    // the table is built.
    struct Case {
        std::function<void()> read;
        const char* message;
    };
    // Type errors name the member that was read, but text that cannot be parsed has no member yet.
    // So 1e400, too large for a double, is reported at $ and not at $.a. Byte positions count from
    // 1: in the last row the invalid UTF-8 byte is the eighth.
    const Case cases[] = {
        {[&] { root.member("jobs").elements()[2].uint64("size"); }, "$.jobs[2].size: expected unsigned integer"},
        {[&] { root.member("jobs").elements()[0].int64("weight"); }, "$.jobs[0].weight: missing"},
        {[&] { root.string("nothing"); }, "$.nothing: expected string"},  // null is no string
        {[&] { root.int64("ratio"); }, "$.ratio: expected integer"},
        {[&] { root.uint64("negative"); }, "$.negative: expected unsigned integer"},
        {[&] { root.int64("huge"); }, "$.huge: expected integer"},
        {[&] { root.boolean("count"); }, "$.count: expected boolean"},
        {[&] { root.number("name"); }, "$.name: expected number"},
        {[&] { root.member("name").elements(); }, "$.name: expected array"},
        {[&] { root.member("tags").member("x"); }, "$.tags: expected object"},
        {[&] { root.optionalString("count"); }, "$.count: expected string"},
        {[&] { root.member("odd key").string("model.safetensors"); },
         "$[\"odd key\"][\"model.safetensors\"]: expected string"},
        {[&] { StrictReader::parse("{\"a\": }"); }, "$: not valid JSON (at byte 7)"},
        {[&] { StrictReader::parse("{\"a\": 1e400}").int64("a"); }, "$: not valid JSON (a number is out of range)"},
        {[&] { StrictReader::parse("{\"a\": \"\xFF\"}"); }, "$: not valid JSON (at byte 8)"},
    };
    for (const Case& c : cases) {
        try {
            c.read();
            // Reached only if the read returned normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const StrictReadError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(StrictReader, IntegerRangesAreExact) {
    // The value big is 2^63, one more than int64 can hold. The floating-point values lie either
    // side of the uint64 limit of about 1.845e19, so 1e19 converts exactly and 2e19 is refused.
    const StrictReader root =
        StrictReader::parse(R"({"min": -9223372036854775808, "big": 9223372036854775808, "f": 1e19, "g": 2e19})");
    EXPECT_EQ(root.int64("min"), std::numeric_limits<std::int64_t>::min());
    EXPECT_THROW(root.int64("big"), StrictReadError);
    EXPECT_EQ(root.uint64("big"), 9223372036854775808ull);
    EXPECT_EQ(root.uint64("f"), 10000000000000000000ull);
    EXPECT_THROW(root.uint64("g"), StrictReadError);
    EXPECT_THROW(root.int64("f"), StrictReadError);
}

TEST(StrictReader, ReadsADocumentHeldElsewhere) {
    const nlohmann::json document = {{"a", {{"b", 2}}}};
    // This reader starts from a document that is already parsed, and the document is declared
    // first so that it outlives the reader.
    const StrictReader root(document);
    EXPECT_EQ(root.member("a").int64("b"), 2);
    const auto members = root.members();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].first, "a");
    // Readers from members already have their key in the path, just as those from member do.
    EXPECT_EQ(members[0].second.path(), "$.a");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(StrictReader, NestingIsBounded) {
    // Builds balanced empty arrays, so nested(2) is [[]].
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The limit itself is allowed and one level more is refused.
    EXPECT_NO_THROW(StrictReader::parse(nested(StrictReader::maximumDepth)));
    EXPECT_THROW(StrictReader::parse(nested(StrictReader::maximumDepth + 1)), StrictReadError);
    try {
        // Input this deep has to end in an ordinary error; a parser that recursed once per level
        // without a limit could exhaust the stack.
        StrictReader::parse("{\"a\": " + nested(2'000'000) + "}");
        ADD_FAILURE() << "a document nested two million levels deep parsed";
    } catch (const StrictReadError& e) {
        EXPECT_STREQ(e.what(), "$: not valid JSON (nested deeper than 512 levels)");
    }
}

TEST(StrictReader, IntegerArraysReadEveryElementStrictly) {
    const StrictReader root = StrictReader::parse(R"({"ids": [0, 2.0, -3], "rows": [1, 18446744073709551615],
        "bad": [1, "2"], "empty": []})");
    // Elements follow the same rule as single integers, so 2.0 is accepted as 2.
    EXPECT_EQ(root.int64Array("ids"), (std::vector<std::int64_t>{0, 2, -3}));
    EXPECT_EQ(root.uint64Array("rows"), (std::vector<std::uint64_t>{1, std::numeric_limits<std::uint64_t>::max()}));
    EXPECT_EQ(root.int64Array("empty"), std::vector<std::int64_t>{});
    try {
        // The elements 0 and 2.0 are valid unsigned values, so the error must name index 2, where
        // -3 stands.
        root.uint64Array("ids");
        ADD_FAILURE() << "a negative entry passed";
    } catch (const StrictReadError& e) {
        EXPECT_STREQ(e.what(), "$.ids[2]: expected unsigned integer");
    }
    try {
        root.int64Array("bad");
        ADD_FAILURE() << "a string entry passed";
    } catch (const StrictReadError& e) {
        EXPECT_STREQ(e.what(), "$.bad[1]: expected integer");
    }
}

}  // namespace
}  // namespace corvane
