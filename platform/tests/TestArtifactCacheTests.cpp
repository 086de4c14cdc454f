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
    EXPECT_EQ(folder.parent_path(), testing_support::testArtifactGeneration());
    EXPECT_EQ(folder.parent_path().parent_path(), root);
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
    for (const auto& entry : fs::directory_iterator(testing_support::testArtifactGeneration()))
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

// One end of a pipe between two processes, closed with the object.
class ArtifactCachePipe {
public:
    ArtifactCachePipe() { EXPECT_EQ(::pipe(ends_), 0); }
    ~ArtifactCachePipe() {
        for (const int end : ends_)
            if (end >= 0) ::close(end);
    }
    ArtifactCachePipe(const ArtifactCachePipe&) = delete;
    ArtifactCachePipe& operator=(const ArtifactCachePipe&) = delete;
    void send(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(ends_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line, empty once the other end is closed.
    std::string receive() {
        std::string line;
        char c = 0;
        while (::read(ends_[0], &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    int ends_[2] = {-1, -1};
};

int artifactCacheExitStatus(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(ArtifactCacheTest, AClearLeavesTheGenerationAnotherProcessReadsUntilItEnds) {
    ArtifactCachePipe toParent;
    ArtifactCachePipe toChild;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Joins the cache, reports its artifact, and reads it again after the parent has cleared.
        bool intact = false;
        try {
            const fs::path folder = cached("seed 1");
            toParent.send(folder.string());
            (void)toChild.receive();
            intact = readWholeFile((folder / "weights.bin").string(), testFileCap) == "weights of seed 1" &&
                     readWholeFile((folder / "sub/notes.txt").string(), testFileCap) == "notes";
        } catch (...) {}
        ::_exit(intact ? 0 : 1);
    }
    const fs::path childFolder = toParent.receive();
    ASSERT_FALSE(childFolder.empty());
    testing_support::clearTestArtifacts(root);
    // The child's generation stays while it runs; this process joins the new one and builds anew.
    EXPECT_TRUE(fs::exists(childFolder / "weights.bin"));
    const fs::path folder = cached("seed 1");
    EXPECT_NE(folder.parent_path(), childFolder.parent_path());
    EXPECT_EQ(buildCount(), 2);
    toChild.send("read");
    EXPECT_EQ(artifactCacheExitStatus(child), 0) << "the clear removed files the other process read";
    // Once nobody reads it, the next sweep (or clear) removes the old generation, never the current.
    testing_support::sweepTestArtifacts(root);
    EXPECT_FALSE(fs::exists(childFolder.parent_path()));
    EXPECT_TRUE(fs::exists(folder / "weights.bin"));
    // A clear leaves the generation this process reads too.
    testing_support::clearTestArtifacts(root);
    EXPECT_TRUE(fs::exists(folder / "weights.bin"));
}

TEST_F(ArtifactCacheTest, ProcessesJoiningWhileAnotherClearsOverAndOverReadCompleteArtifacts) {
    // Clears until the readers are done (at most 100,000 times).
    const fs::path stop = fs::path(scratch.path()) / "stop";
    const pid_t clearer = ::fork();
    ASSERT_GE(clearer, 0);
    if (clearer == 0) {
        try {
            for (int clears = 0; clears < 100000 && !fs::exists(stop); ++clears)
                testing_support::clearTestArtifacts(root);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    std::vector<pid_t> readers;
    for (int i = 0; i < 6; ++i) {
        const pid_t reader = ::fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            bool complete = false;
            try {
                const fs::path folder = cached("seed 1");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                complete = readWholeFile((folder / "weights.bin").string(), testFileCap) == "weights of seed 1";
            } catch (...) {}
            ::_exit(complete ? 0 : 1);
        }
        readers.push_back(reader);
    }
    for (const pid_t reader : readers) EXPECT_EQ(artifactCacheExitStatus(reader), 0) << "a reader lost its artifact";
    std::ofstream(stop) << "stop";
    EXPECT_EQ(artifactCacheExitStatus(clearer), 0) << "a clear failed";
    // Every generation but the current one is gone once no reader is left.
    testing_support::sweepTestArtifacts(root);
    int generations = 0;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("generation-")) ++generations;
    EXPECT_EQ(generations, 1);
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
