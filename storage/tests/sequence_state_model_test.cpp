/*
 * Checks the value types that describe a stored sequence: names, components, geometries, record
 * ranges and whole store configurations. Small valid descriptions come from the component() and
 * stream() helpers, and a test spoils one part at a time so that a single check can be the cause
 * of the error. EXPECT_SEQUENCE_ERROR compares the full error, so message wording and the order of
 * checks are fixed here as well as the error kind. Later tests cover behaviour built on valid
 * values: row arithmetic, packing, comparison, JSON coding and hashing.
 */
#include "platform/json/StrictReader.hpp"
#include "storage/sequence_state/SequenceConfigurationJSON.hpp"
#include "storage/sequence_state/SequenceHashing.hpp"
#include "storage/sequence_state/SequenceNames.hpp"
#include "storage/sequence_state/SequenceRecordRanges.hpp"
#include "storage/sequence_state/SequenceStoreConfiguration.hpp"

#include "storage/tests/sequence_state_test_support.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace corvane {
namespace {

using E = SequenceStateError;
using namespace sequence_test;

// Stream names, component names and binding fields are expected to fail with this same sentence,
// differing only in the label, so a change to the rule's wording is made here once.
std::string nameRuleText(const std::string& label, const std::string& name) {
    return label + " '" + name + "' is not 1 to 128 of a-z, 0-9 and '.', '_', '-' (not first)";
}

// The table sits on both sides of each limit: 128 characters pass and 129 fail, while '.', '_' and
// '-' pass inside a name but fail at its start. The accented letter fails because its two UTF-8
// bytes lie outside the allowed set.
TEST(SequenceModelTest, NameRule) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"a", true},    {"0a._-", true},        {std::string(128, 'x'), true},
        {"", false},    {"Kv", false},          {".a", false},
        {"_a", false},  {"-a", false},          {std::string(129, 'x'), false},
        {"a b", false}, {"caf\xc3\xa9", false}, {"a/b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSequenceName(c.name), c.valid) << c.name;
        // A refused name must also stop stream() from building a descriptor. The helper's other
        // arguments are valid, so the name is the only possible cause.
        if (!c.valid) {
            EXPECT_SEQUENCE_ERROR(stream(c.name), E::malformed("configuration", nameRuleText("stream name", c.name)));
        }
    }
}

TEST(SequenceModelTest, ComponentChecks) {
    EXPECT_SEQUENCE_ERROR(component("k", "float64"),
                          E::malformed("configuration", "component k: dtype 'float64' is not known"));
    // Three ways to break the shape rule: no sizes at all, a size of zero, and nine sizes where
    // eight is the limit.
    for (const auto& shape : std::vector<std::vector<std::int64_t>>{{}, {4, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1}}) {
        EXPECT_SEQUENCE_ERROR(component("k", "uint8", shape),
                              E::malformed("configuration", "component k: row shape " + sequenceNumberList(shape) +
                                                                " is not 1 to 8 positive sizes"));
    }
    // INT64_MAX / 4 is 2305843009213693951. Doubling it still fits in 64 bits, and only the
    // multiplication by the 8 bytes of an int64 overflows, so the element size must be part of the
    // checked product.
    EXPECT_SEQUENCE_ERROR(component("k", "int64", {INT64_MAX / 4, 2}),
                          E::arithmeticOverflow("a row of component k, [2305843009213693951, 2] x 8 B"));
    EXPECT_SEQUENCE_ERROR(component("K"), E::malformed("configuration", nameRuleText("component name", "K")));
    // A bfloat16 element takes 2 bytes and a row holds 3 x 5 = 15 elements, which gives 30 bytes.
    const auto c = component("k", "bfloat16", {3, 5});
    EXPECT_EQ(c.elementBytes(), 2);
    EXPECT_EQ(c.rowBytes(), 30);
}

TEST(SequenceModelTest, GeometryChecks) {
    // Defaults to one 4-byte component, so cases about the two counts cannot fail on the
    // components.
    const auto g = [](std::int64_t p, std::int64_t r, std::vector<SequenceComponent> cs = {component()}) {
        return SequenceStreamGeometry(p, r, std::move(cs));
    };
    EXPECT_SEQUENCE_ERROR(g(3, 2), E::malformed("configuration", "2 rows for 3 positions: one must divide the other"));
    // Both extremes pass: 65,536 is the largest count allowed on either side, and 1 divides
    // everything.
    EXPECT_NO_THROW(g(1, 65536));
    EXPECT_NO_THROW(g(65536, 1));
    for (const auto& counts : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {65537, 1}, {1, 0}}) {
        // Plain locals are used because the macro puts its statement inside a capturing lambda,
        // and structured bindings cannot be captured there before C++20.
        const std::int64_t p = counts.first;
        const std::int64_t r = counts.second;
        EXPECT_SEQUENCE_ERROR(g(p, r),
                              E::malformed("configuration", std::to_string(p) + " positions and " + std::to_string(r) +
                                                                " rows a record are not both 1 to 65,536"));
    }
    const auto needsComponents = E::malformed("configuration", "a record needs 1 to 16 components with distinct names");
    EXPECT_SEQUENCE_ERROR(g(1, 1, {}), needsComponents);
    EXPECT_SEQUENCE_ERROR(g(1, 1, {component("a"), component("a")}), needsComponents);
    // Seventeen distinct names, so the count alone breaks the rule and not a duplicate.
    std::vector<SequenceComponent> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back(component("c" + std::to_string(i)));
    EXPECT_SEQUENCE_ERROR(g(1, 1, seventeen), needsComponents);

    // 64 MiB a record passes; one byte more names 67108865.
    EXPECT_EQ(g(1, 1, {component("k", "uint8", {67108864})}).rawRecordBytes(), 67108864);
    EXPECT_SEQUENCE_ERROR(g(1, 1, {component("k", "uint8", {67108865})}),
                          E::malformed("configuration", "a record of 67108865 B is larger than 67108864 B"));
    // Each component fits by itself: the first takes 9223372036854775800 bytes, 7 below INT64_MAX.
    // Adding the second one's 16 bytes overflows, so the sum across components needs its own
    // check.
    EXPECT_SEQUENCE_ERROR(g(1, 1, {component("a", "int64", {INT64_MAX / 8}), component("b", "int64", {2})}),
                          E::arithmeticOverflow("one row's bytes"));
    // One row is 2^62 bytes, which fits, but two rows make 2^63. The overflow is reported instead
    // of the 64 MiB limit, so the multiplication has to be checked before its result is compared
    // with that limit.
    EXPECT_SEQUENCE_ERROR(g(1, 2, {component("a", "uint8", {INT64_MAX / 2 + 1})}),
                          E::arithmeticOverflow("one record's bytes"));
}

TEST(SequenceModelTest, RowCountsAndSpans) {
    // Four positions share one row. rowCount rounds down and counts finished rows, so 9 positions
    // give 2, while rowsSpanned rounds up and counts touched rows, so 5 positions give 2.
    const SequenceStreamGeometry condensed(4, 1, {component()});
    for (std::int64_t positions = 0; positions < 4; ++positions) EXPECT_EQ(condensed.rowCount(positions), 0);
    EXPECT_EQ(condensed.rowCount(4), 1);
    EXPECT_EQ(condensed.rowCount(9), 2);
    EXPECT_EQ(condensed.rowsSpanned(5), 2);
    const SequenceStreamGeometry twoRows(1, 2, {component()});
    EXPECT_EQ(twoRows.rowCount(9), 18);
    // Two rows for four positions means one row for every 2 positions. At 3 positions the first
    // row is already counted although the record is not complete.
    const SequenceStreamGeometry fourTwo(4, 2, {component()});
    EXPECT_EQ(fourTwo.rowCount(3), 1);
    EXPECT_EQ(fourTwo.rowCount(4), 2);
    const SequenceStreamGeometry threeRows(1, 3, {component()});
    EXPECT_EQ(threeRows.rowCount(5), 15);
    // Three rows a position makes the product exceed 64 bits. Negative positions are reported as
    // the same kind of error, not as an invalid operation.
    EXPECT_SEQUENCE_ERROR(threeRows.rowCount(INT64_MAX),
                          E::arithmeticOverflow("rows at 9223372036854775807 positions"));
    EXPECT_SEQUENCE_ERROR(threeRows.rowCount(-1), E::arithmeticOverflow("rows at -1 positions"));
    EXPECT_SEQUENCE_ERROR(threeRows.rowsSpanned(-1), E::arithmeticOverflow("rows of -1 positions"));
}

TEST(SequenceModelTest, PackAndUnpackRoundTrip) {
    // Two components, two rows a record: a record is [a row 0, a row 1, b row 0, b row 1].
    const SequenceStreamGeometry geometry(1, 2, {component("a", "uint8", {2}), component("b", "uint8", {1})});
    // A row of a is 2 bytes and a row of b is 1 byte, so with two rows each record takes 4 + 2 = 6
    // bytes. Two records therefore need 8 bytes of a and 4 of b.
    const SequenceBytes a{1, 2, 3, 4, 5, 6, 7, 8};
    const SequenceBytes b{10, 11, 12, 13};
    const SequenceBytes raw = geometry.packRecords(std::vector<SequenceBytes>{a, b}, 2);
    // Record 0 takes 1 to 4 from a and 10, 11 from b; record 1 takes the rest. The extra
    // parentheses are needed because the preprocessor splits macro arguments at commas inside
    // braces.
    EXPECT_EQ(raw, (SequenceBytes{1, 2, 3, 4, 10, 11, 5, 6, 7, 8, 12, 13}));
    EXPECT_EQ(geometry.unpackRecords(raw, 2), (std::vector<SequenceBytes>{a, b}));
    EXPECT_TRUE(geometry.packRecords(std::vector<SequenceBytes>{{}, {}}, 0).empty());

    EXPECT_SEQUENCE_ERROR(geometry.packRecords(std::vector<SequenceBytes>{a}, 2),
                          E::invalidOperation("1 component buffers for 2 components"));
    // Two records of two 1-byte rows need 4 bytes of b. The error names the component whose buffer
    // has the wrong length.
    EXPECT_SEQUENCE_ERROR(geometry.packRecords(std::vector<SequenceBytes>{a, SequenceBytes{10, 11, 12}}, 2),
                          E::invalidOperation("component b: 3 B for 2 records, expected 4"));
    EXPECT_SEQUENCE_ERROR(geometry.unpackRecords(SequenceBytes(11), 2),
                          E::invalidOperation("11 B are not 2 records of 6 B"));
    // A negative count is refused even when the buffer is empty.
    EXPECT_SEQUENCE_ERROR(geometry.unpackRecords(SequenceBytes{}, -1), E::arithmeticOverflow("-1 records"));
}

// Ranges are half-open: {0, 5} holds records 0 to 4, and {2, 2} holds none and disappears.
TEST(SequenceModelTest, RangesNormalise) {
    using R = std::vector<SequenceRecordRange>;
    EXPECT_TRUE(SequenceRecordRanges(R{}).isEmpty());
    EXPECT_TRUE(SequenceRecordRanges(R{{2, 2}}).isEmpty());
    EXPECT_EQ(SequenceRecordRanges(R{{0, 2}, {2, 5}}).ranges(), (R{{0, 5}}));
    // Unsorted input with one touching and one overlapping pair. {0, 3} and {3, 4} join into {0,
    // 4}, and {5, 7} and {6, 9} join into {5, 9}. That leaves 4 + 4 = 8 records, and the upper
    // bound 9 is one past the last record.
    const SequenceRecordRanges mixed(R{{5, 7}, {0, 3}, {3, 4}, {6, 9}});
    EXPECT_EQ(mixed.ranges(), (R{{0, 4}, {5, 9}}));
    EXPECT_EQ(mixed.recordCount(), 8);
    EXPECT_EQ(mixed.upperBound(), 9);
    // Indices may come unsorted and repeated: 1 and 2 become {1, 3}, the second 2 adds nothing,
    // and 4 stands alone as {4, 5}.
    EXPECT_EQ(SequenceRecordRanges::fromIndices({4, 1, 2, 2}).ranges(), (R{{1, 3}, {4, 5}}));
    EXPECT_EQ(SequenceRecordRanges::fromIndices({4, 1, 2}).records(), (std::vector<std::int64_t>{1, 2, 4}));
    EXPECT_SEQUENCE_ERROR(SequenceRecordRanges(R{{-1, 3}}), E::invalidOperation("a record range starts below 0"));

    EXPECT_TRUE(SequenceRecordRanges(R{{0, 5}}).contains(SequenceRecordRanges(R{{1, 3}})));
    // Record 2 lies in the gap between the two ranges, so {1, 3} is not contained even though
    // record 1 is.
    EXPECT_FALSE(SequenceRecordRanges(R{{0, 2}, {3, 5}}).contains(SequenceRecordRanges(R{{1, 3}})));
    EXPECT_TRUE(SequenceRecordRanges(R{}).contains(SequenceRecordRanges(R{})));
    EXPECT_FALSE(SequenceRecordRanges(R{}).contains(SequenceRecordRanges(R{{0, 1}})));
    EXPECT_TRUE(SequenceRecordRanges(R{{0, 2}, {3, 5}}).contains(SequenceRecordRanges(R{{0, 1}, {3, 5}})));
}

TEST(SequenceModelTest, ConfigurationChecks) {
    const auto storeText = E::malformed("configuration", "a store needs 1 to 1,024 distinctly named streams");
    EXPECT_SEQUENCE_ERROR(SequenceStoreConfiguration({}, {}), storeText);
    EXPECT_SEQUENCE_ERROR(SequenceStoreConfiguration({}, {stream("a"), stream("a")}), storeText);
    std::vector<SequenceStreamDescriptor> many;
    for (int i = 0; i < 1025; ++i) many.push_back(stream("s" + std::to_string(i)));
    EXPECT_SEQUENCE_ERROR(SequenceStoreConfiguration({}, many), storeText);
    // Dropping one of the 1,025 streams leaves exactly the limit of 1,024, which must pass.
    many.pop_back();
    EXPECT_NO_THROW(SequenceStoreConfiguration({}, many));

    // Binding fields obey the name rule, but their values are free text: capitals, spaces, slashes
    // and non-ASCII bytes are accepted.
    EXPECT_SEQUENCE_ERROR(SequenceStoreConfiguration({{"Model", "x"}}, {stream("a")}),
                          E::malformed("configuration", nameRuleText("binding field", "Model")));
    EXPECT_NO_THROW(SequenceStoreConfiguration({{"model", "Any Value / \xc3\xa9"}}, {stream("a")}));

    const SequenceStoreConfiguration configuration({}, {stream("a"), stream("b")});
    EXPECT_EQ(configuration.stream("b").name(), "b");
    EXPECT_SEQUENCE_ERROR(configuration.stream("c"), E::invalidOperation("the store has no stream c"));
}

// The object that mismatch() is called on supplies the "is" side of the message and its argument
// the "expected" side, so swapping them changes the text.
TEST(SequenceModelTest, MismatchReportsTheFirstDifference) {
    const auto other = [](const std::string& codecId, const std::string& policyId, std::int64_t p) {
        return SequenceStreamDescriptor("a", SequenceStreamGeometry(p, 1, {component()}), {codecId, 1, {}},
                                        {policyId, 1, {}});
    };
    const SequenceStoreConfiguration expected({{"model", "m1"}, {"rev", "1"}}, {stream("a"), stream("b")});
    EXPECT_FALSE(expected.mismatch(expected).has_value());

    // The binding is compared before the streams, keys in ascending order.
    const SequenceStoreConfiguration bindings({{"extra", "x"}, {"model", "m2"}}, {other("z", "y", 2)});
    // The model values, the missing rev and the streams differ too, but extra sorts before model
    // and rev and is reported alone.
    EXPECT_EQ(*bindings.mismatch(expected), E::bindingMismatch("extra", "x", "absent"));

    // The same two streams in another order still count as a difference. It belongs to no single
    // stream, so "*" stands in the place of the stream name.
    const SequenceStoreConfiguration names({{"model", "m1"}, {"rev", "1"}}, {stream("b"), stream("a")});
    EXPECT_EQ(*names.mismatch(expected),
              E::configurationMismatch("*", "streams", "are [\"b\", \"a\"], expected [\"a\", \"b\"]"));

    // Codec, policy and geometry of stream a all differ here. The next two cases repair one of
    // them each, which shows the order codec, policy, geometry.
    const SequenceStoreConfiguration all({{"model", "m1"}, {"rev", "1"}}, {other("zstd", "window", 2), stream("b")});
    EXPECT_EQ(*all.mismatch(expected), E::configurationMismatch("a", "codec", "is zstd v1, expected raw v1"));
    const SequenceStoreConfiguration policy({{"model", "m1"}, {"rev", "1"}}, {other("raw", "window", 2), stream("b")});
    EXPECT_EQ(*policy.mismatch(expected),
              E::configurationMismatch("a", "policy", "is window v1, expected keep-all v1"));
    const SequenceStoreConfiguration geometry({{"model", "m1"}, {"rev", "1"}},
                                              {other("raw", "keep-all", 2), stream("b")});
    EXPECT_EQ(*geometry.mismatch(expected), E::configurationMismatch("a", "geometry", "differs"));
}

TEST(SequenceModelTest, IdentityTextForms) {
    EXPECT_EQ(SequenceCodecIdentity::raw().textForm(), "raw v1");
    // Parameters are given as size, after and printed as after, size: the text follows key order,
    // not the order written. An identity without parameters ends at its version.
    EXPECT_EQ((SequencePolicyIdentity{"window", 3, {{"size", "8"}, {"after", "2"}}}).textForm(),
              "window v3 after=2,size=8");
}

TEST(SequenceModelTest, CodedFormsRoundTripAndDecodeWithTheSameChecks) {
    const SequenceStoreConfiguration configuration(
        {{"model", "m1"}}, {SequenceStreamDescriptor(
                               "kv", SequenceStreamGeometry(4, 2, {component("k", "float16", {2, 3}), component("v")}),
                               {"raw", 1, {}}, {"keep-all", 1, {}})});
    const nlohmann::json coded = configuration;
    // nlohmann::json keeps object keys sorted by default, so the dump is stable and can be
    // compared as one string. Streams and components are arrays and keep their given order.
    EXPECT_EQ(coded.dump(), R"({"binding":{"model":"m1"},"streams":[{"codec":{"id":"raw","parameters":{},"version":1},)"
                            R"("geometry":{"components":[{"dtype":"float16","name":"k","rowShape":[2,3]},)"
                            R"({"dtype":"uint8","name":"v","rowShape":[4]}],"positionsPerRecord":4,"rowsPerRecord":2},)"
                            R"("name":"kv","policy":{"id":"keep-all","parameters":{},"version":1}}]})");
    EXPECT_EQ(decodeSequenceStoreConfiguration(StrictReader(coded)), configuration);

    nlohmann::json badGeometry = coded;
    // Three rows for four positions is valid JSON with the right types, so only the geometry's own
    // check can refuse it. Decoding must reach the same error as direct construction.
    badGeometry["streams"][0]["geometry"]["rowsPerRecord"] = 3;
    EXPECT_SEQUENCE_ERROR(decodeSequenceStoreConfiguration(StrictReader(badGeometry)),
                          E::malformed("configuration", "3 rows for 4 positions: one must divide the other"));

    // The name is tested only after the rest of the descriptor decodes.
    nlohmann::json badNameAndShape = coded;
    badNameAndShape["streams"][0]["name"] = "KV";
    // An explicit empty array is needed, since a default json value would be null and not a list
    // of no sizes.
    badNameAndShape["streams"][0]["geometry"]["components"][0]["rowShape"] = nlohmann::json::array();
    EXPECT_SEQUENCE_ERROR(decodeSequenceStoreConfiguration(StrictReader(badNameAndShape)),
                          E::malformed("configuration", "component k: row shape [] is not 1 to 8 positive sizes"));

    nlohmann::json missing = coded;
    // An absent parameters field is not read as an empty one. This fails in the reader with
    // StrictReadError, not with a SequenceStateError.
    missing["streams"][0]["codec"].erase("parameters");
    EXPECT_THROW(decodeSequenceStoreConfiguration(StrictReader(missing)), StrictReadError);
}

// Builds a new object on each call, so equality and hashing must come from the contents and not
// from object identity.
TEST(SequenceModelTest, EqualValuesHashAlikeAndKeyUnorderedSets) {
    const auto make = [](const std::string& binding) {
        return SequenceStoreConfiguration({{"model", binding}}, {stream("a", 4, 1, {component("k", "int32", {2, 3})})});
    };
    EXPECT_EQ(std::hash<SequenceStoreConfiguration>{}(make("m1")), std::hash<SequenceStoreConfiguration>{}(make("m1")));
    std::unordered_set<SequenceStoreConfiguration> set{make("m1"), make("m1"), make("m2")};
    EXPECT_EQ(set.size(), 2U);
    // Records 1 and 2 given as indices and the range {1, 3} normalise to the same value, so the
    // set keeps one entry.
    std::unordered_set<SequenceRecordRanges> ranges{SequenceRecordRanges::fromIndices({1, 2}),
                                                    SequenceRecordRanges({{1, 3}})};
    EXPECT_EQ(ranges.size(), 1U);
}

}  // namespace
}  // namespace corvane
