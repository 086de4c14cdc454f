/*
 * Sets two treatments of path text side by side. normalisePathLexically rewrites its input to a
 * simplest form, so repeated slashes and dot components disappear. The repository path functions
 * rewrite nothing and refuse text that is not already canonical, so a//b is an error there. The
 * second table runs each path through the violation query, the yes-or-no check and the
 * constructor, which must all agree.
 */
#include "platform/paths/PathNormaliser.hpp"
#include "platform/paths/RepositoryPath.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// A '..' cancels the name before it. With none left, it is dropped under a root but kept in a
// relative path: in ../a/../../b the second '..' removes a and the third stays, giving ../../b. A
// relative path that cancels out entirely becomes a single dot.
TEST(PathNormaliser, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b/c", "/a/b/c"},
        {"/a//b///c", "/a/b/c"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/c/", "/a/b/c"},
        {"/a/b/../../..", "/"},
        {"/../a", "/a"},
        {"/", "/"},
        {"//", "/"},
        {"", "."},
        {".", "."},
        {"./", "."},
        {"a/..", "."},
        {"a/b/../c/./d/", "a/c/d"},
        {"../a/../../b", "../../b"},
        {"..", ".."},
        {"a/...", "a/..."},  // three dots is a name
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalisePathLexically(input), expected) << "'" << input << "'";
    }
}

TEST(RepositoryPath, Table) {
    using E = RepositoryPathError;
    // An empty violation marks a path that must be accepted, and its message is then not read. The
    // path is a std::string because one row holds a NUL byte, which a C string would cut short.
    struct Case {
        std::string path;
        std::optional<E::Case> violation;
        const char* message;
    };
    const Case cases[] = {
        {"model.safetensors", std::nullopt, nullptr},
        {"unit-0/manifest.json", std::nullopt, nullptr},
        {"a\\b/c", std::nullopt, nullptr},  // backslash inside is a character
        {"...", std::nullopt, nullptr},
        {".hidden/x", std::nullopt, nullptr},
        {"1:/x", std::nullopt, nullptr},  // not a drive letter
        {"", E::Empty{}, "repository path is empty"},
        {std::string("a\0b", 3), E::ContainsNul{std::string("a\0b", 3)}, "repository path 'a\\0b' contains a NUL byte"},
        {"/etc/passwd", E::Absolute{"/etc/passwd"}, "repository path '/etc/passwd' begins with a slash or backslash"},
        {"\\share\\x", E::Absolute{"\\share\\x"}, "repository path '\\share\\x' begins with a slash or backslash"},
        {"C:/x", E::DriveLetter{"C:/x"}, "repository path 'C:/x' begins with a drive letter"},
        {"c:\\x", E::DriveLetter{"c:\\x"}, "repository path 'c:\\x' begins with a drive letter"},
        {"a//b", E::EmptyPiece{"a//b"}, "repository path 'a//b' has an empty component"},
        {"a/", E::EmptyPiece{"a/"}, "repository path 'a/' has an empty component"},
        {"./a", E::DotPiece{"./a", "."}, "repository path './a' has a '.' component"},
        {"a/../../etc", E::DotPiece{"a/../../etc", ".."}, "repository path 'a/../../etc' has a '..' component"},
        {"..", E::DotPiece{"..", ".."}, "repository path '..' has a '..' component"},
    };
    for (const Case& c : cases) {
        const auto violation = repositoryPathViolation(c.path);
        EXPECT_EQ(isCanonicalRepositoryPath(c.path), !c.violation.has_value()) << c.path;
        if (!c.violation) {
            // An accepted path is kept character for character.
            EXPECT_EQ(RepositoryPath(c.path).text(), c.path);
            continue;
        }
        // The assertion ends the test here if there is no violation, since the lines below
        // dereference it.
        ASSERT_TRUE(violation.has_value()) << c.path;
        EXPECT_EQ(violation->errorCase(), *c.violation) << c.path;
        EXPECT_STREQ(violation->what(), c.message);
        EXPECT_THROW(RepositoryPath{c.path}, RepositoryPathError);
    }
}

}  // namespace
}  // namespace corvane
