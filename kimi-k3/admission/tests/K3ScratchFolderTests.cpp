// Stale scratch folders: a run's translated folder left behind by an owner that is gone (a crash or
// SIGTERM leaves its lock free) is removed at the next start; one whose owner still holds its lock,
// and one without a lock file, are left alone.
#include "kimi-k3/admission/K3ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

TEST(K3ScratchFolderStale, ATranslatedFolderWithoutItsOwnerGoesAndOneInUseStays) {
    TemporaryFolder parent;
    const std::filesystem::path root = parent.file("work");
    std::filesystem::create_directories(root);
    // In use: made by a live run that holds its lock.
    K3ScratchFolder live = K3ScratchFolder::create(root, K3ScratchFolder::translatedPrefix);
    std::ofstream(live.path() / "layer00-manifest.json") << "{}";
    // Abandoned: the owner died, its lock file is there but no one holds it.
    const std::filesystem::path stale = root / "k3-translated-0B8E3B5C-0000-4000-8000-000000000001";
    std::filesystem::create_directories(stale);
    std::ofstream(stale / ".lock") << "";
    std::ofstream(stale / "layer00-manifest.json") << "{}";
    // Not judged: no lock file at all.
    const std::filesystem::path unknown = root / "k3-translated-0B8E3B5C-0000-4000-8000-000000000002";
    std::filesystem::create_directories(unknown);

    const std::vector<std::string> removed = removeAbandonedK3ScratchFolders(root);

    EXPECT_EQ(removed, std::vector<std::string>{stale.filename().string()});
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(live.path() / "layer00-manifest.json"));
    EXPECT_TRUE(std::filesystem::exists(unknown));
    EXPECT_EQ(live.path().filename().string().rfind("k3-translated-", 0), 0u);
    // The live run's own removal still works afterwards.
    const std::filesystem::path livePath = live.path();
    live.remove();
    EXPECT_FALSE(std::filesystem::exists(livePath));
}

}  // namespace
}  // namespace corvane
