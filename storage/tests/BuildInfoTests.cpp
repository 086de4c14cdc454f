/*
 * Checks that the build's revision string has a known form, that the version text embeds it, and
 * which revisions count as clean.
 */
#include "storage/core/BuildInfo.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(BuildInfo, RevisionHasTheBuildForm) {
    const std::string revision(BuildInfo::gitRevision());
    EXPECT_TRUE(std::regex_match(revision, std::regex("unknown|[0-9a-f]{12}(-dirty)?"))) << revision;
    EXPECT_EQ(BuildInfo::version(), "0.1");
    EXPECT_EQ(BuildInfo::versionDescription(), "0.1 (" + revision + ")");
    EXPECT_EQ(BuildInfo::isCleanRevision(), BuildInfo::isCleanRevision(revision));
}

TEST(BuildInfo, CleanRevisions) {
    EXPECT_FALSE(BuildInfo::isCleanRevision("unknown"));
    EXPECT_FALSE(BuildInfo::isCleanRevision("0123456789ab-dirty"));
    EXPECT_FALSE(BuildInfo::isCleanRevision("-dirty"));
    EXPECT_TRUE(BuildInfo::isCleanRevision("0123456789ab"));
    // Neither the exact word nor the suffix matches here, so the string counts as clean: the check
    // does not demand hex digits.
    EXPECT_TRUE(BuildInfo::isCleanRevision("unknown-ish"));
}

}  // namespace
}  // namespace corvane
