/*
 * Checks how token texts become keys, and how ids whose keys match are folded into one class of
 * the map. A small in-memory source feeds tm::key single texts and tm::build a planned vocabulary,
 * so the expected keys and class ids are written out by hand. Refusals are matched by their full
 * message, so rewording one breaks a test here. The last test goes through a DeepSeekV4Vocabulary
 * instead and takes its expected class count from a first, unconstrained build.
 */
#include <gtest/gtest.h>

#include <map>

#include "deepseek-v41/engram/DeepSeekV41EngramTokenMap.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

namespace corvane {
namespace {

namespace tm = DeepSeekV41EngramTokenMap;

// A vocabulary given as decoded texts and raw forms.
struct TableSource final : tm::KeySource {
    // The index in this vector is the token id, so the vocabulary size follows from its length.
    std::vector<std::string> decoded;
    // Sparse: an id left out has no raw form, which is how a test provokes the refusal of a token
    // that cannot be keyed.
    std::map<std::int64_t, std::string> raw;
    std::int64_t size() const override { return static_cast<std::int64_t>(decoded.size()); }
    std::string decode(std::int64_t id) const override { return decoded.at(static_cast<std::size_t>(id)); }
    std::optional<std::string> rawForm(std::int64_t id) const override {
        const auto found = raw.find(id);
        if (found == raw.end()) return std::nullopt;
        return found->second;
    }
};

// U+FFFD in UTF-8, the character decoders put in place of bytes that are not valid text.
const std::string replacement = "\xEF\xBF\xBD";

struct KeyCase {
    const char* name;
    std::string decoded;
    std::string key;
};

class EngramKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(EngramKeyTest, KeysAsNormalised) {
    TableSource source;
    source.decoded = {GetParam().decoded};
    // Set for all cases, so a key taken from the raw form without need would show up as RAW.
    source.raw[0] = "RAW";
    EXPECT_EQ(tm::key(source, 0), GetParam().key);
}

// Whitespace runs collapse to one space and are trimmed at the ends, but a text of nothing but
// whitespace keys as a single space, not as empty. U+2028 is trimmed at the edge yet kept between
// letters, unlike the no-break space, which becomes a plain space. Accents go whether composed or
// combining, while a text of marks alone keeps them. The name column becomes part of the test
// name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Keys, EngramKeyTest,
    testing::Values(KeyCase{"UpperCase", "Hello", "hello"}, KeyCase{"Ligature", "\xEF\xAC\x81", "fi"},
                    KeyCase{"AccentDropped", "caf\xC3\xA9", "cafe"}, KeyCase{"CombiningAccent", "cafe\xCC\x81", "cafe"},
                    KeyCase{"TabCapital", "\tA", "a"}, KeyCase{"SpaceSmall", " a", "a"},
                    KeyCase{"RunsCollapse", "a \t\r\n  b", "a b"}, KeyCase{"SpacesOnly", "   ", " "},
                    KeyCase{"LineBreaksOnly", "\n\t\r\n", " "}, KeyCase{"IdeographicSpace", "\xE3\x80\x80", " "},
                    KeyCase{"NoBreakSpaceBetween",
                            "a\xC2\xA0\xC2\xA0"
                            "b",
                            "a b"},
                    KeyCase{"LineSeparatorKept",
                            "a\xE2\x80\xA8"
                            "b",
                            "a\xE2\x80\xA8"
                            "b"},
                    KeyCase{"LineSeparatorTrimmed",
                            "\xE2\x80\xA8"
                            "a",
                            "a"},
                    KeyCase{"DottedCapitalI", "\xC4\xB0", "i"}, KeyCase{"SharpS", "\xC3\x9F", "\xC3\x9F"},
                    KeyCase{"MarksOnly", "\xCC\x81\xCC\x80", "\xCC\x81\xCC\x80"}, KeyCase{"Empty", "", ""},
                    KeyCase{"Replacement", "a" + replacement, "RAW"}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(EngramTokenMap, PlannedCollisionsShareClasses) {
    TableSource source;
    source.decoded = {"Hello",
                      "hello",
                      "\tA",
                      " a",
                      "a",
                      "\xEF\xAC\x81",
                      "fi",
                      "   ",
                      "\n",
                      "\xC4\xB0",
                      "I",
                      "x" + replacement,
                      "y" + replacement,
                      "caf\xC3\xA9",
                      "CAFE"};
    // Both texts hold the replacement character, so the raw forms keep ids 11 and 12 apart. The
    // other ids have none, and the build must manage without them.
    source.raw = {{11, "<x>"}, {12, "<y>"}};
    const tm::Map map = tm::build(source, std::nullopt);
    // Classes are numbered by first appearance: ids 0 and 1 both key as "hello" and get 0, ids 2
    // to 4 key as "a" and get 1, and the last two key as "cafe" and get 7, which makes eight
    // classes.
    const std::vector<std::int32_t> expected{0, 0, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 7, 7};
    EXPECT_EQ(map.compressedIDs, expected);
    EXPECT_EQ(map.classCount, 8);
}

TEST(EngramTokenMap, RefusesWhatItCannotKey) {
    TableSource empty;
    try {
        tm::build(empty, std::nullopt);
        FAIL();
    } catch (const DeepSeekV4Error& error) {
        EXPECT_EQ(error.message(), "the Engram token map needs a non-empty vocabulary");
    }
    TableSource broken;
    // Id 0 can be keyed, so the message has to name id 1, the one that fails.
    broken.decoded = {"a", "b" + replacement};
    try {
        tm::build(broken, std::nullopt);
        FAIL();
    } catch (const DeepSeekV4Error& error) {
        EXPECT_EQ(error.message(), "token id 1 has no raw form to key the Engram map by");
    }
}

TEST(EngramTokenMap, RefusesAnUnexpectedClassCount) {
    const tokenizertesting::ByteLevelBpe bpe = tokenizertesting::trainOnMixedText(3, 5'000, 120);
    const DeepSeekV4Vocabulary vocabulary(tokenizertesting::tokenizerJson(bpe, {}));
    const tm::Map map = tm::build(vocabulary, std::nullopt);
    // Fatal on mismatch, because the next check indexes the vector.
    ASSERT_EQ(map.compressedIDs.size(), static_cast<std::size_t>(vocabulary.vocabularySize()));
    EXPECT_EQ(map.compressedIDs[0], 0);
    EXPECT_GT(map.classCount, 1);
    EXPECT_LE(map.classCount, vocabulary.vocabularySize());
    EXPECT_EQ(tm::build(vocabulary, map.classCount), map);
    // One below and one above the true count are both refused, so the expectation is an exact
    // match and not a bound.
    for (const std::int64_t expected : {map.classCount - 1, map.classCount + 1}) {
        try {
            tm::build(vocabulary, expected);
            FAIL() << expected;
        } catch (const DeepSeekV4Error& error) {
            EXPECT_EQ(error.message(), "the Engram token map produced " + std::to_string(map.classCount) +
                                           " compressed classes; the released Engram hash geometry is derived from " +
                                           std::to_string(expected));
        }
    }
}

}  // namespace
}  // namespace corvane
