/*
 * Checks how the data folder is derived from XDG_DATA_HOME and HOME, using a lookup backed by a
 * map in place of the process's real environment.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/paths/ApplicationData.hpp"

namespace corvane {
namespace {

// The returned function owns the map, so it can outlive the argument. An unset variable gives
// nullopt while one set to "" gives an empty string, a difference that the case with an empty
// XDG_DATA_HOME needs.
EnvironmentLookup applicationDataEnvironment(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

// An expected nullopt means that no folder can be derived from the variables.
struct ApplicationDataCase {
    const char* name;
    std::map<std::string, std::string> environment;
    std::optional<std::string> expected;
};

// A value counts when it is an absolute path; otherwise the next source is tried. One trailing
// slash is dropped before the rest is appended: "/home/u/" gives "/home/u/.local/share/...", and
// "/" gives "/.local/share/..." with a single slash in front.
TEST(ApplicationData, FolderFollowsTheDataHomeElseHome) {
    const ApplicationDataCase cases[] = {
        {"an absolute XDG_DATA_HOME wins over HOME",
         {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}},
         "/data/oxel.tavernicolan.corvane"},
        {"a trailing slash of XDG_DATA_HOME is dropped",
         {{"XDG_DATA_HOME", "/data/"}},
         "/data/oxel.tavernicolan.corvane"},
        {"a relative XDG_DATA_HOME is ignored",
         {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
         "/home/u/.local/share/oxel.tavernicolan.corvane"},
        {"an empty XDG_DATA_HOME is ignored",
         {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
         "/home/u/.local/share/oxel.tavernicolan.corvane"},
        {"without XDG_DATA_HOME, HOME's .local/share",
         {{"HOME", "/home/u/"}},
         "/home/u/.local/share/oxel.tavernicolan.corvane"},
        {"HOME at the root", {{"HOME", "/"}}, "/.local/share/oxel.tavernicolan.corvane"},
        {"no usable HOME", {{"HOME", "relative"}}, std::nullopt},
        {"nothing set", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(applicationDataFolder(applicationDataEnvironment(c.environment)), c.expected);
    }
}

TEST(ApplicationData, SupportFolderIsTheParentOfTheApplicationsFolder) {
    const auto environment = applicationDataEnvironment({{"HOME", "/home/u"}});
    EXPECT_EQ(applicationSupportFolder(environment), "/home/u/.local/share");
}

}  // namespace
}  // namespace corvane
