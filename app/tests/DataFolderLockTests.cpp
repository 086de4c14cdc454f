// One process per data folder: the lock is held while its holder lives, a second holder is refused
// with words naming the folder, and the folder is free again once the first lets go.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "app/state/DataFolderLock.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

TEST(DataFolderLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
    TemporaryFolder root;
    const std::string folder = root.path() + "/data/oxel.tavernicolan.corvane";
    std::optional<DataFolderLock> first = DataFolderLock::acquire(folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "made when missing";
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    try {
        DataFolderLock::acquire(folder);
        FAIL() << "a second holder was let in";
    } catch (const DataFolderInUse& inUse) {
        EXPECT_EQ(inUse.folder(), folder);
        EXPECT_EQ(std::string(inUse.what()), "Corvane is already running on " + folder +
                                                 ". Use its window, or quit it before starting Corvane again.");
    }
    first.reset();
    EXPECT_NO_THROW(DataFolderLock::acquire(folder));
}

TEST(DataFolderLock, TheApplicationDataFolderFollowsTheEnvironment) {
    TemporaryFolder root;
    const auto environment = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return root.path();
        return std::nullopt;
    };
    const auto lock = DataFolderLock::acquireApplicationData(environment);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->folder(), root.path() + "/oxel.tavernicolan.corvane");
    EXPECT_THROW(DataFolderLock::acquireApplicationData(environment), DataFolderInUse);
    EXPECT_FALSE(DataFolderLock::acquireApplicationData([](const std::string&) { return std::nullopt; }))
        << "no home, no folder to lock";
}

}  // namespace
}  // namespace corvane
