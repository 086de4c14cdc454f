/*
 * Feeds JSON text to the two readers of an artifact's identity and to the value rules beneath
 * them. The index reader is lenient: it answers for any text, drops a field that breaks a rule,
 * keeps the others, and falls back to the unreadable identity. The container manifest reader is
 * strict: one broken rule means no identity, and a second entry point says which rule it was.
 * Small builders produce complete text from a shared revision and digest, and most cases then
 * damage a single part of it, so a failure points at one rule.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "verification/index/ArtifactIndexIdentity.hpp"
#include "verification/index/IndexValueRules.hpp"

namespace corvane {
namespace {

// Both are valid lowercase hex of full length, 40 digits for a revision and 64 for a SHA-256
// digest. The letters differ so that swapped fields would show up.
const std::string rev40(40, 'a');
const std::string sha(64, 'b');

// A tokenizer entry that passes every check. Text in `extra` lands right after the license value,
// before the closing brace, so it has to begin with a comma.
std::string pinned(const std::string& extra = {}) {
    return R"({"file":"tokenizer.json","bytes":12,"sha256":")" + sha + R"(","source_repo":"moonshotai/Kimi-K3",)" +
           R"("source_revision":")" + rev40 + R"(","license":"LICENSE")" + extra + "}";
}

TEST(IndexReading, NotAnObjectIsUnreadable) {
    // Covers empty input, valid JSON of the wrong kind, cut-off text, a broken literal and a
    // complete object with text after it. The last one shows that the whole input must parse, not
    // just its beginning.
    for (const char* bytes : {"", "[]", "\"text\"", "{", "nul", "{\"a\":1}x"}) {
        EXPECT_EQ(ArtifactIndexIdentity::parse(bytes), ArtifactIndexIdentity::unreadable()) << bytes;
    }
}

// A valid but empty object gives the same value as unreadable text, so a caller can't tell the two
// apart from the identity alone.
TEST(IndexReading, AnEmptyObjectHasNoSourceAndNoKeys) {
    const auto identity = ArtifactIndexIdentity::parse("{}");
    EXPECT_EQ(identity, ArtifactIndexIdentity::unreadable());
}

TEST(IndexReading, DeepNestingIsUnreadableNotACrash) {
    // The outer text is a proper object with 100,000 nested arrays under one key. A reader that
    // called itself for each bracket could run out of stack, so the depth has to be handled before
    // that point.
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(ArtifactIndexIdentity::parse(deep), ArtifactIndexIdentity::unreadable());
}

struct ShapeCase {
    std::string name;
    std::string json;
    ArtifactIndexShape shape;
    std::vector<ArtifactSourceRepo> repositories;
};

// GoogleTest prints a parameter through this operator when a case fails. Without it the output
// would be a dump of the object's bytes.
std::ostream& operator<<(std::ostream& out, const ShapeCase& c) { return out << c.name; }

class IndexShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(IndexShapes, SourcesAndShape) {
    const auto identity = ArtifactIndexIdentity::parse(GetParam().json);
    EXPECT_EQ(identity.shape, GetParam().shape);
    EXPECT_EQ(identity.repositories, GetParam().repositories);
}

// A non-empty "source_repo" wins over "sources". Its shape is singleSourceUnits only when "units"
// is an array, even an empty one. A revision that isn't text is dropped. Entries of "sources" come
// out in key order, so "a" precedes "z" though it is written later. An absent role takes the
// entry's key, giving "z", while an empty role is kept. Entries without a non-empty text "repo"
// are skipped, and if none remain the shape is unrecognized. Case names become test names, so they
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, IndexShapes,
    ::testing::Values(
        ShapeCase{"singleWithEmptyUnits",
                  R"({"source_repo":"a/b","source_revision":"r","units":[]})",
                  ArtifactIndexShape::singleSourceUnits,
                  {{"a/b", "r", std::nullopt}}},
        ShapeCase{"singleWithoutUnits",
                  R"({"source_repo":"a/b","source_revision":5})",
                  ArtifactIndexShape::singleSourceTotals,
                  {{"a/b", std::nullopt, std::nullopt}}},
        ShapeCase{"singleWithUnitsObject",
                  R"({"source_repo":"a/b","units":{}})",
                  ArtifactIndexShape::singleSourceTotals,
                  {{"a/b", std::nullopt, std::nullopt}}},
        ShapeCase{"singleWinsOverSources",
                  R"({"source_repo":"a/b","sources":{"x":{"repo":"c/d"}}})",
                  ArtifactIndexShape::singleSourceTotals,
                  {{"a/b", std::nullopt, std::nullopt}}},
        ShapeCase{"emptySourceRepoFallsToSources",
                  R"({"source_repo":"","sources":{"z":{"repo":"c/d","revision":"r1"},"a":{"repo":"e/f","role":""}}})",
                  ArtifactIndexShape::multiSourceUnits,
                  {{"e/f", std::nullopt, ""}, {"c/d", "r1", "z"}}},
        ShapeCase{"sourcesEntriesSkipped",
                  R"({"sources":{"a":5,"b":{"repo":""},"c":{"repo":7},"d":{"repo":"x/y","role":"draft"}}})",
                  ArtifactIndexShape::multiSourceUnits,
                  {{"x/y", std::nullopt, "draft"}}},
        ShapeCase{
            "sourcesWithoutRepos", R"({"sources":{"a":{},"b":{"role":"x"}}})", ArtifactIndexShape::unrecognized, {}},
        ShapeCase{"sourcesNotAnObject", R"({"sources":[{"repo":"a/b"}]})", ArtifactIndexShape::unrecognized, {}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

TEST(IndexReading, EveryOtherFieldIsReadWhateverTheShape) {
    const auto identity = ArtifactIndexIdentity::parse(R"({"sources":{"a":{}},"format":"corvane-k3","relationship":)"
                                                       R"("byte-preserving repack","files":3,"bytes":900,)"
                                                       R"("zeta":null,"tokenizer":)" +
                                                       pinned() + "}");
    // The one source entry has no repository, so the shape is unrecognized, but that must not stop
    // the other fields from being read.
    EXPECT_EQ(identity.shape, ArtifactIndexShape::unrecognized);
    EXPECT_EQ(identity.format, "corvane-k3");
    EXPECT_EQ(identity.relationship, "byte-preserving repack");
    EXPECT_EQ(identity.declaredFileCount, 3);
    EXPECT_EQ(identity.declaredBytes, 900u);
    ASSERT_TRUE(identity.tokenizer);
    EXPECT_EQ(identity.tokenizer->license, "LICENSE");
    // The list holds the keys that were present, in sorted order, whether or not their values were
    // usable: "zeta" is null and "sources" gave no repository.
    EXPECT_EQ(identity.topLevelKeys,
              (std::vector<std::string>{"bytes", "files", "format", "relationship", "sources", "tokenizer", "zeta"}));
    EXPECT_FALSE(identity.codedFormatVersion);
}

// A value of the wrong type counts as absent. It is neither turned into the text "2" nor treated
// as an error.
TEST(IndexReading, FormatGivenAsANumberIsAbsent) {
    EXPECT_FALSE(ArtifactIndexIdentity::parse(R"({"format":2})").format);
}

// A "coding" object decides whether there is a version at all, and the number is then read beside
// it, not inside it. So a nested 2 gives 0, and a top-level 3 without a "coding" object gives
// none.
TEST(IndexReading, CodedFormatVersionComesFromTheTopLevel) {
    const auto version = [](const std::string& json) { return ArtifactIndexIdentity::parse(json).codedFormatVersion; };
    EXPECT_EQ(version(R"({"coding":{"format_version":2}})"), 0);
    EXPECT_EQ(version(R"({"coding":{},"format_version":2})"), 2);
    // A float with no fraction counts as whole, but 2.5 does not and falls back to 0.
    EXPECT_EQ(version(R"({"coding":{},"format_version":2.0})"), 2);
    EXPECT_EQ(version(R"({"coding":{},"format_version":2.5})"), 0);
    EXPECT_EQ(version(R"({"coding":{},"format_version":true})"), 0);
    EXPECT_EQ(version(R"({"coding":{},"format_version":"2"})"), 0);
    // This is one more than the largest signed 64-bit integer, so it falls back to 0 instead of
    // wrapping to a negative version. Negative numbers that fit, such as -3, are kept.
    EXPECT_EQ(version(R"({"coding":{},"format_version":9223372036854775808})"), 0);
    EXPECT_EQ(version(R"({"coding":{},"format_version":-3})"), -3);
    EXPECT_EQ(version(R"({"format_version":3})"), std::nullopt);
    EXPECT_EQ(version(R"({"coding":[],"format_version":3})"), std::nullopt);
    // A version of 0 still marks a coded container. What matters is that a version is present, not
    // that it is above zero.
    EXPECT_TRUE(ArtifactIndexIdentity::parse(R"({"coding":{}})").isCodedContainer());
}

struct PinnedCase {
    std::string name;
    std::string entry;
    bool accepted;
};

std::ostream& operator<<(std::ostream& out, const PinnedCase& c) { return out << c.name; }

// The value is itself JSON text, so a string needs its own quotes: 12 sets a number and "12" in
// quotes sets text. An empty value removes the key, which is how the cases for a missing field are
// made.
std::string entryWith(const std::string& key, const std::string& value) {
    nlohmann::json entry = nlohmann::json::parse(pinned());
    if (value.empty()) {
        entry.erase(key);
    } else {
        entry[key] = nlohmann::json::parse(value);
    }
    return entry.dump();
}

class TokenizerEntries : public ::testing::TestWithParam<PinnedCase> {};

TEST_P(TokenizerEntries, EveryCheckMustPass) {
    const auto identity = ArtifactIndexIdentity::parse(R"({"format":"f","tokenizer":)" + GetParam().entry + "}");
    EXPECT_EQ(identity.tokenizer.has_value(), GetParam().accepted);
    // A refused entry costs the identity its tokenizer and nothing else; the format beside it is
    // still read.
    EXPECT_EQ(identity.format, "f");
}

// The file must be a plain name without slashes or spaces, and not "..". The size must be a whole
// number above zero, so 12.0 passes while 0, -12, true and quoted text do not. The digest needs 64
// hex digits in either case: one sample is a digit short, another has the right length but ends in
// "g". The revision, unlike the digest, must already be in lower case. The repository takes
// exactly one slash, and a license is required.
INSTANTIATE_TEST_SUITE_P(
    Rules, TokenizerEntries,
    ::testing::Values(PinnedCase{"complete", pinned(), true},
                      PinnedCase{"upperCaseDigest", entryWith("sha256", "\"" + std::string(64, 'B') + "\""), true},
                      PinnedCase{"fileDotDot", entryWith("file", R"("..")"), false},
                      PinnedCase{"fileWithSlash", entryWith("file", R"("a/b")"), false},
                      PinnedCase{"fileWithSpace", entryWith("file", R"("a b")"), false},
                      PinnedCase{"fileMissing", entryWith("file", ""), false},
                      PinnedCase{"bytesZero", entryWith("bytes", "0"), false},
                      PinnedCase{"bytesText", entryWith("bytes", R"("12")"), false},
                      PinnedCase{"bytesBoolean", entryWith("bytes", "true"), false},
                      PinnedCase{"bytesNegative", entryWith("bytes", "-12"), false},
                      PinnedCase{"bytesWholeFloat", entryWith("bytes", "12.0"), true},
                      PinnedCase{"digestShort", entryWith("sha256", "\"" + std::string(63, 'b') + "\""), false},
                      PinnedCase{"digestNotHex", entryWith("sha256", "\"" + std::string(63, 'b') + "g\""), false},
                      PinnedCase{"repositoryInvalid", entryWith("source_repo", R"("a/b/c")"), false},
                      PinnedCase{"revisionUpperCase", entryWith("source_revision", "\"" + std::string(40, 'A') + "\""),
                                 false},
                      PinnedCase{"licenseMissing", entryWith("license", ""), false},
                      PinnedCase{"notAnObject", R"("tokenizer.json")", false}),
    [](const ::testing::TestParamInfo<PinnedCase>& info) { return info.param.name; });

TEST(IndexReading, PinnedFilesAreStoredWithLowerCaseDigests) {
    // The same kind of entry is used under both keys. The configuration gets one without a
    // license, so its acceptance shows that only the tokenizer needs that field.
    const auto identity =
        ArtifactIndexIdentity::parse(R"({"tokenizer":)" + entryWith("sha256", "\"" + std::string(64, 'B') + "\"") +
                                     R"(,"configuration":)" + entryWith("license", "") + "}");
    ASSERT_TRUE(identity.tokenizer);
    EXPECT_EQ(identity.tokenizer->sha256, std::string(64, 'b'));
    ASSERT_TRUE(identity.configuration);
    EXPECT_EQ(identity.configuration->file, "tokenizer.json");
    EXPECT_EQ(identity.configuration->bytes, 12u);
}

// An absent value means that the JSON is refused, which keeps refusal apart from a real 0.
struct NumberCase {
    std::string name;
    std::string json;
    std::optional<std::uint64_t> value;
};

std::ostream& operator<<(std::ostream& out, const NumberCase& c) { return out << c.name; }

class JsonUInt64s : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonUInt64s, ReadTheNumbersDecimalText) {
    EXPECT_EQ(jsonUInt64(nlohmann::json::parse(GetParam().json)), GetParam().value);
}

// The largest case is 2^64 - 1. A double can't hold it exactly, so it must be read as an integer,
// and one more is refused instead of being wrapped or rounded. Whole floats and exponents are
// accepted, so 1e3 gives 1000. Negative zero gives 0, while -1 has no value.
INSTANTIATE_TEST_SUITE_P(
    Rules, JsonUInt64s,
    ::testing::Values(NumberCase{"zero", "0", 0}, NumberCase{"plain", "42", 42},
                      NumberCase{"largest", "18446744073709551615", 18446744073709551615ULL},
                      NumberCase{"aboveLargest", "18446744073709551616", std::nullopt},
                      NumberCase{"wholeFloat", "5.0", 5}, NumberCase{"wholeExponent", "1e3", 1000},
                      NumberCase{"negativeZero", "-0.0", 0}, NumberCase{"negative", "-1", std::nullopt},
                      NumberCase{"fraction", "1.5", std::nullopt}, NumberCase{"boolean", "true", std::nullopt},
                      NumberCase{"text", "\"7\"", std::nullopt}, NumberCase{"null", "null", std::nullopt}),
    [](const ::testing::TestParamInfo<NumberCase>& info) { return info.param.name; });

TEST(IndexValueRules, HexAndFileNameCharacters) {
    // Empty text contains no wrong character, so this check says nothing about length. Code that
    // needs a full digest has to test its length as well.
    EXPECT_FALSE(containsNonHexDigit(""));
    EXPECT_FALSE(containsNonHexDigit("09afAF"));
    EXPECT_TRUE(containsNonHexDigit("0g"));
    EXPECT_FALSE(containsNonFileNameCharacter("Tok-en_1.json"));
    // The two bytes are one accented letter in UTF-8. Bytes outside ASCII are refused, though a
    // file system may accept them.
    EXPECT_TRUE(containsNonFileNameCharacter("t\xc3\xa9"));
    EXPECT_EQ(safeArtifactFileName("config.json"), "config.json");
    // A dot is an allowed character, as "config.json" shows, but "." as a whole name means the
    // folder itself and is refused. A number gives no name and is not turned into text.
    EXPECT_FALSE(safeArtifactFileName("."));
    EXPECT_FALSE(safeArtifactFileName(""));
    EXPECT_FALSE(safeArtifactFileName(3));
}

// Builds a complete manifest around `files`, which is inserted as raw JSON. The second argument
// changes the configuration's digest alone, so a test can break that entry and leave the
// tokenizer's valid. The revision appears once in the text, which lets tests find it and shorten
// it.
std::string manifest(const std::string& files, const std::string& configDigest = std::string(64, 'c')) {
    return R"({"format":"qwen4_moe_container","source":{"repo":"Qwen/Qwen4-35B-A3B","revision":")" + rev40 +
           R"("},"files":)" + files + R"(,"metadata_files":{"config.json":{"bytes":40,"sha256":")" + configDigest +
           R"("},"tiktoken.model":{"bytes":50,"sha256":")" + sha + R"("}},"version":1})";
}

TEST(ContainerManifests, ACompleteManifestNamesItsSourceAndPinnedFiles) {
    // The listed files have a digest of "x" and none at all, and both pass: for these entries only
    // "bytes" has to be valid.
    const auto identity = ArtifactIndexIdentity::containerManifest(
        manifest(R"({"experts/0.bin":{"bytes":100,"sha256":"x"},"dense.bin":{"bytes":20}})"));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->shape, ArtifactIndexShape::singleSourceUnits);
    EXPECT_EQ(identity->repositories, (std::vector<ArtifactSourceRepo>{{"Qwen/Qwen4-35B-A3B", rev40, std::nullopt}}));
    EXPECT_EQ(identity->format, "qwen4_moe_container");
    // The manifest has no key for this, nor for the license expected below. The reader supplies
    // both itself.
    EXPECT_EQ(identity->relationship, "byte-preserving repack");
    // Count and size cover "files" only: 100 + 20 = 120. The 40 and 50 bytes of the metadata files
    // are left out.
    EXPECT_EQ(identity->declaredFileCount, 2);
    EXPECT_EQ(identity->declaredBytes, 120u);
    EXPECT_EQ(identity->tokenizer,
              ArtifactTokenizerIdentity::make("tiktoken.model", 50, sha, "Qwen/Qwen4-35B-A3B", rev40, "LICENSE"));
    EXPECT_EQ(identity->configuration, ArtifactConfigurationIdentity::make("config.json", 40, std::string(64, 'c'),
                                                                           "Qwen/Qwen4-35B-A3B", rev40));
    EXPECT_EQ(identity->topLevelKeys,
              (std::vector<std::string>{"files", "format", "metadata_files", "source", "version"}));
    // The top-level "version" is listed among the keys, but it is not taken as a coded format
    // version.
    EXPECT_FALSE(identity->codedFormatVersion);
}

TEST(ContainerManifests, AnyFailedStepGivesNoIdentity) {
    EXPECT_FALSE(ArtifactIndexIdentity::containerManifest(manifest("{}")));
    EXPECT_FALSE(ArtifactIndexIdentity::containerManifest(manifest(R"({"a":{}})")));
    EXPECT_FALSE(ArtifactIndexIdentity::containerManifest(manifest(R"({"a":{"bytes":"1"}})")));
    EXPECT_FALSE(ArtifactIndexIdentity::containerManifest(manifest(R"({"a":{"bytes":1.5}})")));
    // The sizes are each valid, but 2^64 - 1 plus 1 no longer fits in 64 bits. The sum has to be
    // checked, or it would wrap to 0 and pass as a small artifact.
    EXPECT_FALSE(
        ArtifactIndexIdentity::containerManifest(manifest(R"({"a":{"bytes":18446744073709551615},"b":{"bytes":1}})")));
    // The index reader accepts an upper-case digest and lowers it, but here the same spelling
    // fails the whole manifest.
    EXPECT_FALSE(ArtifactIndexIdentity::containerManifest(manifest(R"({"a":{"bytes":1}})", std::string(64, 'C'))));
    auto otherFormat = manifest(R"({"a":{"bytes":1}})");
    otherFormat.replace(otherFormat.find("qwen4_moe_container"), 5, "qwen3");
    EXPECT_FALSE(ArtifactIndexIdentity::containerManifest(otherFormat));
    auto shortRevision = manifest(R"({"a":{"bytes":1}})");
    // Leaves 39 hex digits, one short of a commit.
    shortRevision.erase(shortRevision.find(rev40), 1);
    EXPECT_FALSE(ArtifactIndexIdentity::containerManifest(shortRevision));
    EXPECT_FALSE(ArtifactIndexIdentity::containerManifest("[]"));
}

TEST(ContainerManifests, EachRefusalSaysWhichRuleBroke) {
    auto otherFormat = manifest(R"({"a":{"bytes":1}})");
    otherFormat.replace(otherFormat.find("qwen4_moe_container"), 5, "qwen3");
    auto shortRevision = manifest(R"({"a":{"bytes":1}})");
    shortRevision.erase(shortRevision.find(rev40), 1);
    auto noSource = manifest(R"({"a":{"bytes":1}})");
    // The search text includes its quotes, eight characters in all, and the replacement is just as
    // long. The manifest stays valid JSON and only loses the key.
    noSource.replace(noSource.find("\"source\""), 8, "\"origin\"");
    // Rows follow the order of the manifest's rules, and each expects the full wording, so
    // changing a message means changing its row. The file name row holds a real escape character,
    // which must come out as the visible text \x1B; otherwise a name from a manifest could send
    // control codes to a terminal.
    const struct {
        const char* name;
        std::string text;
        std::string rule;
    } cases[] = {
        {"not an object", "[]", "is not a JSON object"},
        {"not JSON", "{\"format\":", "is not a JSON object"},
        {"other format", otherFormat, "has no \"format\" of qwen4_moe_container"},
        {"no source", noSource, "has no \"source\" object"},
        {"short revision", shortRevision, "has no source \"revision\" that is a lowercase 40-hex commit"},
        {"no files", manifest("{}"), "has no \"files\" object listing at least one file"},
        {"file without bytes", manifest(R"({"a":{"sha256":"x"}})"),
         "lists \"a\" without a whole non-negative \"bytes\""},
        {"fractional bytes", manifest(R"({"a":{"bytes":1.5}})"), "lists \"a\" without a whole non-negative \"bytes\""},
        {"escaped file name", manifest(R"({"\u001b[31m":{"bytes":-1}})"),
         "lists \"\\x1B[31m\" without a whole non-negative \"bytes\""},
        {"sizes beyond 64 bits", manifest(R"({"a":{"bytes":18446744073709551615},"b":{"bytes":1}})"),
         "lists files whose sizes together leave 64 bits"},
        {"upper-case configuration digest", manifest(R"({"a":{"bytes":1}})", std::string(64, 'C')),
         "has no \"metadata_files\" entry for config.json with a non-zero \"bytes\" and a lowercase \"sha256\""},
    };
    for (const auto& c : cases) {
        const auto reading = ArtifactIndexIdentity::readContainerManifest(c.text);
        // The reading holds either an identity or the broken rule as text. A null pointer here
        // means the manifest was accepted, and the assertion then ends the test before the pointer
        // is used.
        const auto* rule = std::get_if<std::string>(&reading);
        ASSERT_TRUE(rule) << c.name;
        EXPECT_EQ(*rule, c.rule) << c.name;
        // Both entry points must agree: whatever one explains, the other refuses.
        EXPECT_FALSE(ArtifactIndexIdentity::containerManifest(c.text)) << c.name;
    }
    EXPECT_TRUE(std::holds_alternative<ArtifactIndexIdentity>(
        ArtifactIndexIdentity::readContainerManifest(manifest(R"({"a":{"bytes":1}})"))));
}

}  // namespace
}  // namespace corvane
