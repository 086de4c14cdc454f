/*
 * Checks the rules for naming things on the hub: what counts as a pinned revision or a repository
 * id, how paths and URLs are built, and how identities and sources are read and written as JSON.
 * The text rules and the path rules are tables whose rows carry a name, used for the test's name
 * and in its failure message. The last test uses a table filled during static initialisation, so
 * it depends on when the identity constants get their values.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/identity/HubURL.hpp"
#include "catalog/identity/ModelIdentity.hpp"

namespace corvane {
namespace {

// A row for a yes-or-no rule on a text, shared by the commit rule and the repository id rule.
struct TextRuleCase {
    std::string name;
    std::string text;
    bool expected;
};
std::ostream& operator<<(std::ostream& out, const TextRuleCase& c) { return out << c.name << " '" << c.text << "'"; }
std::string caseName(const ::testing::TestParamInfo<TextRuleCase>& info) { return info.param.name; }

class FortyHexCommitRule : public ::testing::TestWithParam<TextRuleCase> {};

TEST_P(FortyHexCommitRule, DecidesPinnedRevisions) {
    EXPECT_EQ(isFortyHexCommit(GetParam().text), GetParam().expected);
}

// Forty lower-case hex digits. The rows below are cut from it: substr(1) leaves thirty-nine, and
// one character put in front makes forty again, so the "A" and "g" rows fail for the character and
// not for the length.
const std::string commit = "0123456789abcdef0123456789abcdef01234567";

INSTANTIATE_TEST_SUITE_P(Revisions, FortyHexCommitRule,
                         ::testing::Values(TextRuleCase{"FortyLowerHex", commit, true},
                                           TextRuleCase{"OneUpperCaseA", "A" + commit.substr(1), false},
                                           TextRuleCase{"ThirtyNine", commit.substr(1), false},
                                           TextRuleCase{"FortyOne", commit + "0", false},
                                           TextRuleCase{"LetterG", "g" + commit.substr(1), false},
                                           TextRuleCase{"Empty", "", false}, TextRuleCase{"BranchName", "main", false}),
                         caseName);

class HubRepoIDRule : public ::testing::TestWithParam<TextRuleCase> {};

TEST_P(HubRepoIDRule, DecidesRepositoryIds) { EXPECT_EQ(isValidHubRepoID(GetParam().text), GetParam().expected); }

// A valid id is two non-empty pieces with a single slash between them, made of ASCII letters,
// digits, hyphens, underscores and dots. Dots are allowed inside a piece, but a piece that is just
// "." or ".." is refused, since in a URL path it would mean a folder step. The last row spells an
// accented letter as its two UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    RepositoryIds, HubRepoIDRule,
    ::testing::Values(TextRuleCase{"OwnerName", "owner/name", true},
                      TextRuleCase{"PunctuatedPieces", "o-w.n_er/N4me", true},
                      TextRuleCase{"Space", "owner/na me", false}, TextRuleCase{"TrailingSlash", "owner/name/", false},
                      TextRuleCase{"DoubleSlash", "owner//name", false}, TextRuleCase{"DotOwner", "./name", false},
                      TextRuleCase{"DotDotName", "owner/..", false}, TextRuleCase{"EmptyName", "owner/", false},
                      TextRuleCase{"EmptyOwner", "/name", false}, TextRuleCase{"ThreePieces", "a/b/c", false},
                      TextRuleCase{"NoSlash", "owner", false},
                      TextRuleCase{"AccentedLetter", "owner/caf\xc3\xa9", false}),
    caseName);

struct HubPathCase {
    std::string name;
    std::string base;
    std::vector<std::string> components;
    std::string expected;
};
std::ostream& operator<<(std::ostream& out, const HubPathCase& c) { return out << c.name << " " << c.base; }

class HubPaths : public ::testing::TestWithParam<HubPathCase> {};

// The components are joined to the base path with single slashes and then percent-encoded segment
// by segment.
TEST_P(HubPaths, EncodeEverySegmentBelowTheBase) {
    EXPECT_EQ(appendingHubPath(GetParam().base, GetParam().components), GetParam().expected);
}

// A slash inside a component splits it into segments and empty segments are dropped, in the base
// as well: "//r/" with "a//b/" and "/c" becomes /r/a/b/c. Other bytes are encoded where needed, so
// "%" becomes %25 and an accented letter becomes two escapes, while ":", "@" and "+" stay. Text
// that is already encoded would therefore be encoded again. A query in the base stays behind the
// longer path, and no components at all still give "/".
INSTANTIATE_TEST_SUITE_P(
    Paths, HubPaths,
    ::testing::Values(
        HubPathCase{"SpaceAndSlash", "https://hub.test/root", {"a b", "x/y"}, "https://hub.test/root/a%20b/x/y"},
        HubPathCase{"NoComponents", "https://hub.test", {}, "https://hub.test/"},
        HubPathCase{
            "DoubledAndTrailingSlashes", "http://127.0.0.1:8080//r/", {"a//b/", "/c"}, "http://127.0.0.1:8080/r/a/b/c"},
        HubPathCase{"ReservedCharacters",
                    "https://hub.test",
                    {"%?#", "caf\xc3\xa9", "a:b@c+d"},
                    "https://hub.test/%25%3F%23/caf%C3%A9/a:b@c+d"},
        HubPathCase{"QueryKept", "https://hub.test/p?x=1", {"q"}, "https://hub.test/p/q?x=1"}),
    [](const ::testing::TestParamInfo<HubPathCase>& info) { return info.param.name; });

// The slash in the repository id stays a separator in both URLs. The file path is encoded, so its
// space becomes %20, and its own folder slash is kept.
TEST(HubURLs, TreeAndResolveURLsNameTheRepositoryAtTheRevision) {
    const HuggingFaceRepoRef ref{"owner/name", "r"};
    EXPECT_EQ(treeURL(ref, "https://hub.test"), "https://hub.test/api/models/owner/name/tree/r?recursive=1&expand=1");
    EXPECT_EQ(resolveURL(ref, "dir/file name.json", "https://hub.test"),
              "https://hub.test/owner/name/resolve/r/dir/file%20name.json");
}

// The overloads that take a parsed URL must give the same result as those that take text. path()
// returns the path still encoded, with %20 in it.
TEST(HubURLs, URLValueFormsAgreeWithTheTextForms) {
    const auto base = URL::parse("http://127.0.0.1:8080/root");
    ASSERT_TRUE(base);
    const HuggingFaceRepoRef ref{"owner/name", "r"};
    EXPECT_EQ(treeURL(ref, *base).text(), treeURL(ref, "http://127.0.0.1:8080/root"));
    EXPECT_EQ(resolveURL(ref, "a b/c", *base).path(), "/root/owner/name/resolve/r/a%20b/c");
    EXPECT_EQ(appendingHubPath(*base, {"x:y@z"}).text(), "http://127.0.0.1:8080/root/x:y@z");
}

TEST(ModelIdentities, BuiltInIdentitiesAndHubIdentity) {
    EXPECT_EQ(ModelID::deepseekV41Flash.rawValue, "deepseek-v41-flash");
    EXPECT_EQ(ModelID::qwen4_35bA3b.rawValue, "qwen4-35b-a3b");
    // A hub identity is the repository id behind "hf:", with its letter case unchanged, so it
    // depends on how the repository is spelled.
    EXPECT_EQ(ModelID::hubIdentity("Owner/Name").rawValue, "hf:Owner/Name");
    // An identity is written as a bare JSON string, not as an object with a rawValue key.
    EXPECT_EQ(nlohmann::json(ModelID::kimiK3), nlohmann::json("kimi-k3"));
}

TEST(ModelIdentities, RawStringsDecodeExactly) {
    // "unrecognized" is an architecture value with its own raw string. It is not a fallback for
    // unknown names: "llamaMoE" throws.
    EXPECT_EQ(decodeModelArchitecture(StrictReader::parse("\"unrecognized\"")), ModelArchitecture::unrecognized);
    EXPECT_EQ(decodeArtifactLayout(StrictReader::parse("\"qwen4Container\"")), ArtifactLayout::qwen4Container);
    EXPECT_THROW(decodeModelArchitecture(StrictReader::parse("\"llamaMoE\"")), StrictReadError);
    EXPECT_THROW(decodeArtifactLayout(StrictReader::parse("\"V4FlashUnitBundle\"")), StrictReadError);
    // Raw strings are compared with their letter case, so "None" is not the value none.
    EXPECT_THROW(decodeRunnerAvailability(StrictReader::parse("\"None\"")), StrictReadError);
}

// Equality is exact, unlike RetainedPublications::isRetainedRepository, which ignores case. Code
// that wants to treat the two spellings as one repository has to compare them differently.
TEST(ModelIdentities, RepoRefsDifferingInLetterCaseAreNotEqual) {
    EXPECT_NE((HuggingFaceRepoRef{"Owner/Name", "r"}), (HuggingFaceRepoRef{"owner/name", "r"}));
}

// The kind key alone decides which payload is read. A "repo" next to locallyBuilt is ignored and
// repoRef stays empty, while huggingFaceRepo without its "repo" throws, as does an unknown kind.
TEST(ModelSources, DecodeByKindAndIgnoreOtherPayloads) {
    const auto built = ModelSource::decode(
        StrictReader::parse(R"({"kind":"locallyBuilt","tool":"corvane-pack","repo":{"repoID":"a/b","revision":"r"}})"));
    EXPECT_EQ(built, ModelSource::locallyBuilt("corvane-pack"));
    EXPECT_FALSE(built.repoRef());
    const auto hub = ModelSource::decode(
        StrictReader::parse(R"({"kind":"huggingFaceRepo","repo":{"repoID":"a/b","revision":"r"}})"));
    EXPECT_EQ(hub.repoRef(), (HuggingFaceRepoRef{"a/b", "r"}));
    EXPECT_THROW(ModelSource::decode(StrictReader::parse(R"({"kind":"huggingFaceRepo","tool":"x"})")), StrictReadError);
    EXPECT_THROW(ModelSource::decode(StrictReader::parse(R"({"kind":"ftp","tool":"x"})")), StrictReadError);
}

// Writes the kind and the payload that belongs to it, and no key for the other one.
TEST(ModelSources, EncodeWithKindKey) {
    EXPECT_EQ(nlohmann::json(ModelSource::huggingFaceRepo({"a/b", "r"})).dump(),
              R"({"kind":"huggingFaceRepo","repo":{"repoID":"a/b","revision":"r"}})");
    EXPECT_EQ(nlohmann::json(ModelSource::locallyBuilt("t")).dump(), R"({"kind":"locallyBuilt","tool":"t"})");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Copied while this file's statics are initialised, before any test runs.
const std::vector<ModelID> identityTableCopiedAtStart{ModelID::kimiK3,          ModelID::kimiK3Coded,
                                                      ModelID::deepseekV4Flash, ModelID::deepseekV41Flash,
                                                      ModelID::qwen4_35bA3b,    ModelID::minimaxH3};

// The order in which different source files initialise their globals is not fixed. If an identity
// constant were filled in at run time in another file, the copy above could have been taken too
// early and hold an empty string. The test fails if that happens.
TEST(ModelIdentityConstants, ATableCopiedAtStartHoldsEveryIdentity) {
    const std::vector<std::string> expected{"kimi-k3",       "kimi-k3-coded", "deepseek-v4-flash", "deepseek-v41-flash",
                                            "qwen4-35b-a3b", "minimax-h3"};
    // Asserted before the loop so that the indexing below stays inside both vectors.
    ASSERT_EQ(identityTableCopiedAtStart.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(identityTableCopiedAtStart[i].rawValue, expected[i]);
}

}  // namespace
}  // namespace corvane
