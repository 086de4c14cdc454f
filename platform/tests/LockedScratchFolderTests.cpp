// Locked scratch folders: one whose owner process was killed outright (SIGKILL: no clean-up ran) is
// removed by the next owner, one whose owner lives is kept, and only folders of the asked prefixes
// with a lock file are judged at all.
#include "platform/files/LockedScratchFolder.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A child process that makes its own locked folder in `parent`, says its path on a pipe and waits to
// be killed.
struct ScratchOwner {
    pid_t pid = -1;
    fs::path folder;

    ScratchOwner(const fs::path& parent, std::string_view prefix) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(pipeEnds[0]);
            try {
                const LockedScratchFolder own = LockedScratchFolder::create(parent, prefix);
                const std::string path = own.path().string() + "\n";
                if (::write(pipeEnds[1], path.data(), path.size()) < 0) ::_exit(2);
                for (;;) ::pause();
            } catch (...) {
                ::_exit(1);
            }
        }
        ::close(pipeEnds[1]);
        std::string said;
        char c = 0;
        while (::read(pipeEnds[0], &c, 1) == 1 && c != '\n') said.push_back(c);
        ::close(pipeEnds[0]);
        folder = said;
    }
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~ScratchOwner() { kill(); }
};

TEST(LockedScratchFolder, AFolderOfAKilledOwnerGoesAndOneOfALiveOwnerStays) {
    const TemporaryFolder parent("corvane-scratch-");
    ScratchOwner killed(parent.path(), "job-");
    ScratchOwner living(parent.path(), "job-");
    ASSERT_TRUE(fs::is_directory(killed.folder)) << killed.folder;
    ASSERT_TRUE(fs::is_directory(living.folder)) << living.folder;
    struct stat status {};
    ASSERT_EQ(::stat(killed.folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    std::ofstream(killed.folder / "state") << "left behind";

    // Both owners alive: nothing is abandoned.
    EXPECT_TRUE(removeAbandonedScratchFolders(parent.path(), {"job-"}).empty());
    killed.kill();
    EXPECT_EQ(removeAbandonedScratchFolders(parent.path(), {"job-"}),
              std::vector<std::string>{killed.folder.filename().string()});
    EXPECT_FALSE(fs::exists(killed.folder));
    EXPECT_TRUE(fs::is_directory(living.folder));
}

// Which entries of the parent the clean-up judges, each with a free lock file where it can hold one.
TEST(LockedScratchFolder, OnlyFoldersOfTheAskedPrefixesWithALockFileAreRemoved) {
    const TemporaryFolder parent("corvane-scratch-");
    const TemporaryFolder elsewhere("corvane-scratch-target-");
    std::ofstream(elsewhere.file(".lock")) << "";
    struct Entry {
        const char* name;
        enum { lockedFolder, folderWithoutLock, linkToLockedFolder } kind;
        bool removed;
    };
    const Entry entries[] = {
        {"a-1", Entry::lockedFolder, true},        {"b-1", Entry::lockedFolder, true},
        {"c-1", Entry::lockedFolder, false},        // not an asked prefix
        {"a-2", Entry::folderWithoutLock, false},   // no lock: not provably abandoned
        {"a-3", Entry::linkToLockedFolder, false},  // a link is never followed
    };
    for (const Entry& entry : entries) {
        const fs::path path = fs::path(parent.path()) / entry.name;
        if (entry.kind == Entry::linkToLockedFolder) {
            fs::create_directory_symlink(elsewhere.path(), path);
            continue;
        }
        fs::create_directory(path);
        if (entry.kind == Entry::lockedFolder) std::ofstream(path / ".lock") << "";
    }
    std::vector<std::string> removed = removeAbandonedScratchFolders(parent.path(), {"a-", "b-"});
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"a-1", "b-1"}));
    for (const Entry& entry : entries) {
        EXPECT_EQ(!fs::exists(fs::symlink_status(fs::path(parent.path()) / entry.name)), entry.removed) << entry.name;
    }
    EXPECT_TRUE(fs::exists(elsewhere.file(".lock")));
}

TEST(LockedScratchFolder, ItsOwnRemovalTakesTheFolderAndItsContent) {
    const TemporaryFolder parent("corvane-scratch-");
    LockedScratchFolder own = LockedScratchFolder::create(parent.path(), "job-");
    std::ofstream(own.path() / "state") << "x";
    EXPECT_TRUE(removeAbandonedScratchFolders(parent.path(), {"job-"}).empty());
    LockedScratchFolder moved(std::move(own));
    const fs::path path = moved.path();
    moved.remove();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(parent.path()));
}

}  // namespace
}  // namespace corvane
