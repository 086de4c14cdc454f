#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/FileLock.hpp"
#include "platform/files/WholeFile.hpp"

#ifndef CORVANE_TEST_ARTIFACT_ROOT
#define CORVANE_TEST_ARTIFACT_ROOT "/tmp/corvane-test-artifacts"
#endif

namespace corvane::testing_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* testArtifactKeyFile = "key.txt";

constexpr const char* currentLinkName = "current";
constexpr const char* rootLockName = ".lock";
constexpr const char* readersLockName = ".readers.lock";
constexpr const char* generationPrefix = "generation-";
constexpr const char* retiredPrefix = "retired-";

// Waits for a flock of `operation` (LOCK_SH or LOCK_EX) on the open file `descriptor`; closes it and
// throws FileError on failure.
void waitForFlock(int descriptor, int operation, const std::string& path) {
    while (::flock(descriptor, operation) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(descriptor);
        throw FileError::fromErrno("flock", path, error);
    }
}

// An exclusive flock on `path` (created), waited for, released when the object goes away.
class WaitedTestArtifactLock {
public:
    explicit WaitedTestArtifactLock(const std::string& path)
        : descriptor_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (descriptor_ < 0) throw FileError::fromErrno("open", path, errno);
        waitForFlock(descriptor_, LOCK_EX, path);
    }
    ~WaitedTestArtifactLock() { ::close(descriptor_); }
    WaitedTestArtifactLock(const WaitedTestArtifactLock&) = delete;
    WaitedTestArtifactLock& operator=(const WaitedTestArtifactLock&) = delete;

private:
    int descriptor_;
};

// The generation folder the root's "current" link names; empty when there is none yet.
std::string currentGenerationName(const fs::path& root) {
    std::error_code error;
    const fs::path target = fs::read_symlink(root / currentLinkName, error);
    return error ? std::string() : target.filename().string();
}

// A new empty generation with its readers' lock file, made current by renaming a new link over
// "current". The caller holds the root's lock.
void makeCurrentGeneration(const fs::path& root) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string name = generationPrefix +
                             std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" +
                             std::to_string(::getpid());
    fs::create_directory(root / name);
    const fs::path readers = root / name / readersLockName;
    const int descriptor = ::open(readers.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0) throw FileError::fromErrno("open", readers.string(), errno);
    ::close(descriptor);
    const fs::path link = root / (std::string(currentLinkName) + ".new");
    fs::remove(link);
    fs::create_symlink(name, link);
    fs::rename(link, root / currentLinkName);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Joins the current generation of the cache at `root` (making one when there is none): returns its
// folder, whose readers' file this process then holds a shared lock on through a descriptor that is
// never closed. A generation swept away between reading the link and taking the lock is left for the
// new current one: its readers' file is then gone from its path or is another file.
fs::path joinCurrentGeneration(const fs::path& root) {
    fs::create_directories(root);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string name = currentGenerationName(root);
        if (name.empty()) {
            const WaitedTestArtifactLock lock((root / rootLockName).string());
            if (currentGenerationName(root).empty()) makeCurrentGeneration(root);
            continue;
        }
        const fs::path folder = root / name;
        const std::string readers = (folder / readersLockName).string();
        const int descriptor = ::open(readers.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            if (errno == ENOENT) continue;
            throw FileError::fromErrno("open", readers, errno);
        }
        waitForFlock(descriptor, LOCK_SH, readers);
        struct stat held {};
        struct stat named {};
        if (::fstat(descriptor, &held) == 0 && ::stat(readers.c_str(), &named) == 0 && sameFile(held, named))
            return folder;
        ::close(descriptor);
    }
    throw std::runtime_error("the test artifact cache " + root.string() +
                             " changed generation on every one of 1000 attempts to join it");
}

// sweepTestArtifacts with the root's lock held.
void sweepLocked(const fs::path& root) {
    const std::string current = currentGenerationName(root);
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) entries.push_back(entry.path());
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        // The link, the root's lock and the stamps of whoever clears the cache.
        if (name == current || name == currentLinkName || name.starts_with(".")) continue;
        if (name.starts_with(generationPrefix)) {
            const fs::path readers = entry / readersLockName;
            std::optional<FileLock> unheld = FileLock::tryExclusive(readers.string(), false);
            if (!unheld && fs::exists(readers)) continue;  // a process reads this generation
            // Moved out of its path while the lock is held: a process that locks the readers' file
            // after this no longer finds it there and joins the current generation instead.
            const fs::path retired = root / (retiredPrefix + name);
            fs::rename(entry, retired);
            unheld.reset();
            fs::remove_all(retired);
            continue;
        }
        // A retired generation or a new link an interrupted clear left, or the older layout's
        // artifacts, locks and partial folders.
        fs::remove_all(entry);
    }
}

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

fs::path testArtifactGeneration() {
    // The generation this process holds, by cache root (a test may point the root elsewhere): held
    // until the process ends.
    static std::mutex mutex;
    static std::map<fs::path, fs::path> held;
    const fs::path root = testArtifactRoot();
    const std::lock_guard lock(mutex);
    if (const auto found = held.find(root); found != held.end()) return found->second;
    return held.emplace(root, joinCurrentGeneration(root)).first->second;
}

void clearTestArtifacts(const fs::path& root) {
    fs::create_directories(root);
    const WaitedTestArtifactLock lock((root / rootLockName).string());
    makeCurrentGeneration(root);
    sweepLocked(root);
}

void sweepTestArtifacts(const fs::path& root) {
    if (!fs::exists(root)) return;
    const WaitedTestArtifactLock lock((root / rootLockName).string());
    sweepLocked(root);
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
    const fs::path root = testArtifactGeneration();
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
