#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/WholeFile.hpp"

#ifndef CORVANE_TEST_ARTIFACT_ROOT
#define CORVANE_TEST_ARTIFACT_ROOT "/tmp/corvane-test-artifacts"
#endif

namespace corvane::testing_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* testArtifactKeyFile = "key.txt";

// An exclusive flock on `path` (created), waited for, released when the object goes away.
class WaitedTestArtifactLock {
public:
    explicit WaitedTestArtifactLock(const std::string& path)
        : descriptor_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (descriptor_ < 0) throw FileError::fromErrno("open", path, errno);
        while (::flock(descriptor_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(descriptor_);
            throw FileError::fromErrno("flock", path, error);
        }
    }
    ~WaitedTestArtifactLock() { ::close(descriptor_); }
    WaitedTestArtifactLock(const WaitedTestArtifactLock&) = delete;
    WaitedTestArtifactLock& operator=(const WaitedTestArtifactLock&) = delete;

private:
    int descriptor_;
};

void makeFilesReadOnly(const fs::path& folder) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
}

void requireSameInputs(const fs::path& folder, const TestArtifactKey& key) {
    const std::string cached = readWholeFile((folder / testArtifactKeyFile).string(), testFileCap);
    if (cached != key.inputs) {
        throw std::runtime_error("the cached test artifact " + folder.string() +
                                 " was built from other inputs of the same hash");
    }
}

// Clones `from` into the new file `to` (shared extents) where the file system can, copies it
// otherwise; `to` is writable by its owner.
void cloneOrCopy(const fs::path& from, const fs::path& to) {
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) throw FileError::fromErrno("open", from.string(), errno);
    const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (target < 0) {
        const int error = errno;
        ::close(source);
        throw FileError::fromErrno("open", to.string(), error);
    }
    const bool cloned = ::ioctl(target, FICLONE, source) == 0;
    ::close(target);
    ::close(source);
    if (!cloned) {
        fs::remove(to);
        fs::copy_file(from, to);
        fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    }
}

}  // namespace

fs::path testArtifactRoot() {
    const char* root = std::getenv("CORVANE_TEST_ARTIFACTS");
    if (!root || !*root) return fs::path(CORVANE_TEST_ARTIFACT_ROOT);
    // "%p" stands for the process id: each test process then builds its own artifacts, as if there
    // were no cache (to measure what it saves).
    std::string path = root;
    if (const auto at = path.find("%p"); at != std::string::npos) path.replace(at, 2, std::to_string(::getpid()));
    return fs::path(path);
}

std::string TestArtifactKey::folderName() const {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : inputs) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return family + "-" + hex;
}

fs::path cachedTestArtifact(const TestArtifactKey& key, const std::function<void(const fs::path&)>& build) {
    const fs::path root = testArtifactRoot();
    const std::string name = key.folderName();
    const fs::path folder = root / name;
    // A complete artifact is only ever renamed into place, so its folder's presence is enough.
    if (fs::exists(folder)) {
        requireSameInputs(folder, key);
        return folder;
    }
    fs::create_directories(root);
    const WaitedTestArtifactLock lock((root / (name + ".lock")).string());
    if (fs::exists(folder)) {
        requireSameInputs(folder, key);
        return folder;
    }
    // Left by a process that died while building: nobody else builds under the lock.
    const fs::path partial = root / (name + ".partial");
    fs::remove_all(partial);
    fs::create_directories(partial);
    try {
        build(partial);
        writeFileAtomically((partial / testArtifactKeyFile).string(), std::string_view(key.inputs));
        makeFilesReadOnly(partial);
        fs::rename(partial, folder);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw;
    }
    return folder;
}

namespace {

// Every file of `from` below `to`: cloned or copied when `copyAll` is set or it is named in `copied`,
// else hard linked.
void mirrorTestArtifact(const fs::path& from, const fs::path& to, bool copyAll, const std::set<fs::path>& copied) {
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(from);
        const fs::path target = to / relative;
        if (it->is_directory()) {
            fs::create_directories(target);
            continue;
        }
        if (copyAll || copied.contains(relative)) {
            cloneOrCopy(it->path(), target);
            continue;
        }
        std::error_code error;
        fs::create_hard_link(it->path(), target, error);
        if (error) fs::copy_file(it->path(), target);
    }
}

}  // namespace

void copyTestArtifact(const fs::path& from, const fs::path& to) { mirrorTestArtifact(from, to, true, {}); }

void linkTestArtifact(const fs::path& from, const fs::path& to, const std::vector<std::string>& changed) {
    std::set<fs::path> copied;
    for (const std::string& file : changed) copied.insert(fs::path(file).lexically_normal());
    mirrorTestArtifact(from, to, false, copied);
}

}  // namespace corvane::testing_support
