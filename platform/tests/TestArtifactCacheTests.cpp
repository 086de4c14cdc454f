#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::cachedTestArtifact;
using testing_support::TestArtifactKey;

// Points the cache at a folder of the test's own for as long as it lives.
class ArtifactCacheTest : public ::testing::Test {
protected:
    TemporaryFolder scratch{"corvane-artifact-cache-"};
    fs::path root = fs::path(scratch.path()) / "cache";
    fs::path builds = fs::path(scratch.path()) / "builds.log";

    ArtifactCacheTest() { ::setenv("CORVANE_TEST_ARTIFACTS", root.c_str(), 1); }
    ~ArtifactCacheTest() override { ::unsetenv("CORVANE_TEST_ARTIFACTS"); }

    // Writes "weights.bin" and "sub/notes.txt", and appends a line to the builds log.
    fs::path cached(const std::string& inputs) {
        return cachedTestArtifact({"sample", inputs}, [&](const fs::path& into) {
            std::ofstream(builds, std::ios::app) << ::getpid() << "\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ofstream(into / "weights.bin") << "weights of " << inputs;
            fs::create_directories(into / "sub");
            std::ofstream(into / "sub/notes.txt") << "notes";
        });
    }
    int buildCount() const {
        std::ifstream in(builds);
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
};

TEST_F(ArtifactCacheTest, ProcessesAskingAtOnceBuildTheArtifactOnce) {
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool complete = false;
            try {
                complete =
                    readWholeFile((cached("seed 1") / "weights.bin").string(), testFileCap) == "weights of seed 1";
            } catch (...) {}
            ::_exit(complete ? 0 : 1);
        }
        children.push_back(child);
    }
    const fs::path folder = cached("seed 1");
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process saw no complete artifact";
    }
    EXPECT_EQ(buildCount(), 1);
    EXPECT_EQ(readWholeFile((folder / "key.txt").string(), testFileCap), "seed 1");
    EXPECT_EQ(folder.parent_path(), root);
    // Other inputs are another artifact.
    EXPECT_NE(cached("seed 2"), folder);
    EXPECT_EQ(buildCount(), 2);
}

TEST_F(ArtifactCacheTest, TheArtifactsFilesAreReadOnly) {
    const fs::path folder = cached("seed 1");
    for (const fs::path& file : {folder / "weights.bin", folder / "sub/notes.txt", folder / "key.txt"}) {
        const fs::perms perms = fs::status(file).permissions();
        EXPECT_EQ(perms & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write), fs::perms::none)
            << file;
    }
}

TEST_F(ArtifactCacheTest, ABuildThatThrowsLeavesNothingAndTheNextCallBuilds) {
    const TestArtifactKey key{"sample", "seed 1"};
    EXPECT_THROW(cachedTestArtifact(key,
                                    [](const fs::path& into) {
                                        std::ofstream(into / "half.bin") << "half";
                                        throw std::runtime_error("disk full");
                                    }),
                 std::runtime_error);
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_TRUE(entry.path().extension() == ".lock") << entry.path();
    EXPECT_EQ(readWholeFile((cached("seed 1") / "weights.bin").string(), testFileCap), "weights of seed 1");
}

TEST_F(ArtifactCacheTest, AFolderBuiltFromOtherInputsOfTheSameNameIsRefused) {
    const fs::path folder = cached("seed 1");
    fs::permissions(folder / "key.txt", fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(folder / "key.txt", std::ios::trunc) << "seed 9";
    EXPECT_THROW(cached("seed 1"), std::runtime_error);
}

TEST_F(ArtifactCacheTest, APercentPInTheRootGivesEachProcessItsOwnCache) {
    ::setenv("CORVANE_TEST_ARTIFACTS", (root.string() + "-%p").c_str(), 1);
    EXPECT_EQ(testing_support::testArtifactRoot(), fs::path(root.string() + "-" + std::to_string(::getpid())));
}

ino_t artifactCacheInodeOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_ino;
}

TEST_F(ArtifactCacheTest, ALinkedCopyOwnsOnlyTheFilesTheTestChanges) {
    const fs::path folder = cached("seed 1");
    const fs::path own = fs::path(scratch.path()) / "own";
    testing_support::linkTestArtifact(folder, own, {"sub/notes.txt"});
    EXPECT_EQ(artifactCacheInodeOf(own / "weights.bin"), artifactCacheInodeOf(folder / "weights.bin"));
    EXPECT_NE(artifactCacheInodeOf(own / "sub/notes.txt"), artifactCacheInodeOf(folder / "sub/notes.txt"));
    std::ofstream(own / "sub/notes.txt", std::ios::trunc) << "damaged";
    EXPECT_EQ(readWholeFile((folder / "sub/notes.txt").string(), testFileCap), "notes");
    EXPECT_EQ(readWholeFile((own / "weights.bin").string(), testFileCap), "weights of seed 1");
}

TEST_F(ArtifactCacheTest, AFullCopyIsWritableAndSharesNoFile) {
    const fs::path folder = cached("seed 1");
    const fs::path own = fs::path(scratch.path()) / "own";
    testing_support::copyTestArtifact(folder, own);
    for (const char* file : {"weights.bin", "sub/notes.txt"}) {
        EXPECT_NE(artifactCacheInodeOf(own / file), artifactCacheInodeOf(folder / file)) << file;
        EXPECT_NE(fs::status(own / file).permissions() & fs::perms::owner_write, fs::perms::none) << file;
        EXPECT_EQ(readWholeFile((own / file).string(), testFileCap),
                  readWholeFile((folder / file).string(), testFileCap))
            << file;
    }
}

}  // namespace
}  // namespace corvane
