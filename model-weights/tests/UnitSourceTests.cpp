// A unit manifest's source against the artifact index's, rule by rule in order, and the form a
// manifest's SHA-256 must take.
#include "model-weights/units/UnitSource.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

// One row of the table: the manifest's source, the index's source and the exact refusal expected.
// An absent index value leaves that half with nothing to be compared with, and an absent refusal
// means the source is kept.
struct SourceCase {
    const char* name;
    std::string repository;
    std::string revision;
    std::optional<std::string> indexRepository;
    std::optional<std::string> indexRevision;
    std::optional<std::string> refusal;
};

// Two rows break two rules at once, which fixes the order: an empty revision is reported ahead of
// the differing repository, and a differing repository ahead of the differing revision.
TEST(UnitSource, EachRuleRefusesInOrderWithItsText) {
    const std::vector<SourceCase> cases{
        {"kept without an index", "org/model", "abc", std::nullopt, std::nullopt, std::nullopt},
        {"kept, equal to the index", "org/model", "abc", "org/model", "abc", std::nullopt},
        {"no repository", "", "abc", std::nullopt, std::nullopt,
         "manifest source repository and revision must be non-empty"},
        {"no revision, before a mismatch", "org/model", "", "other/model", "abc",
         "manifest source repository and revision must be non-empty"},
        {"another repository, before another revision", "org/model", "abc", "other/model", "def",
         "source repository 'org/model' does not match the artifact index"},
        {"another revision", "org/model", "abc", "org/model", "def",
         "source revision 'abc' does not match the artifact index"},
        {"only the revision given", "org/model", "abc", std::nullopt, "abc", std::nullopt},
    };
    for (const SourceCase& c : cases) {
        EXPECT_EQ(unitSourceRefusal(c.repository, c.revision, c.indexRepository, c.indexRevision), c.refusal) << c.name;
    }
}

TEST(UnitSource, ASHA256IsSixtyFourLowercaseHexDigits) {
    const std::string digits(64, 'a');
    EXPECT_TRUE(isCanonicalSHA256(digits));
    // 32 + 32 digits make 64, taken from the outer ends of the two ranges, 0 and f.
    EXPECT_TRUE(isCanonicalSHA256(std::string(32, '0') + std::string(32, 'f')));
    // Each string breaks the form in one way: one digit short, one too long, uppercase, the first
    // letter past f at the right length, and empty.
    for (const std::string& refused : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                       std::string(63, 'a') + "g", std::string()}) {
        EXPECT_FALSE(isCanonicalSHA256(refused)) << refused;
    }
}

}  // namespace
}  // namespace corvane
