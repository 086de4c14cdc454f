// Runs one test program in a private home: a fresh folder under the caller's temporary folder
// holds HOME, the XDG data, config, cache, state and runtime folders and TMPDIR, so that no test
// reads or writes the user's own. The folder is removed afterwards and the program's exit status
// (or the signal that ended it) is passed on. OpenBLAS is started without its own worker threads
// (tensor/ calls it on the calling thread only): otherwise each of them spins for a while in every
// test process as the library loads, which on a machine running tests side by side costs more
// processor time than most tests take. Usage: corvane-test-home PROGRAM [ARGUMENTS...]
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane {
namespace {

volatile std::sig_atomic_t testHomeChild = 0;

extern "C" void testHomeForward(int signal) {
    const pid_t child = testHomeChild;
    if (child > 0) ::kill(child, signal);
}

bool testHomeMakeFolder(const std::string& path, mode_t mode) {
    return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

int testHomeRun(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: corvane-test-home PROGRAM [ARGUMENTS...]\n", stderr);
        return 2;
    }
    const char* parent = std::getenv("TMPDIR");
    std::string root = std::string(parent && *parent ? parent : "/tmp") + "/corvane-test-XXXXXX";
    std::vector<char> pattern(root.begin(), root.end());
    pattern.push_back('\0');
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "corvane-test-home: cannot make a folder from %s: %s\n", root.c_str(),
                     std::strerror(errno));
        return 2;
    }
    root = pattern.data();
    // mkdtemp makes the folder its owner's alone; tests that drop privileges (root runs them as
    // nobody) must still reach their files, as they could under /tmp.
    ::chmod(root.c_str(), 0755);
    struct Folder {
        const char* variable;
        const char* name;
        mode_t mode;
    };
    // The runtime folder must belong to the user alone (the XDG rule); the temporary folder is shared
    // and sticky like /tmp; the others follow the umask.
    static constexpr Folder folders[] = {{"HOME", "home", 0755},
                                         {"XDG_DATA_HOME", "data", 0755},
                                         {"XDG_CONFIG_HOME", "config", 0755},
                                         {"XDG_CACHE_HOME", "cache", 0755},
                                         {"XDG_STATE_HOME", "state", 0755},
                                         {"XDG_RUNTIME_DIR", "runtime", 0700},
                                         {"TMPDIR", "tmp", 01777}};
    for (const Folder& folder : folders) {
        const std::string path = root + "/" + folder.name;
        if (!testHomeMakeFolder(path, folder.mode) || ::chmod(path.c_str(), folder.mode) != 0 ||
            ::setenv(folder.variable, path.c_str(), 1) != 0) {
            std::fprintf(stderr, "corvane-test-home: cannot prepare %s: %s\n", path.c_str(), std::strerror(errno));
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
            return 2;
        }
    }

    // A caller's own choice stands.
    if (::setenv("OPENBLAS_NUM_THREADS", "1", 0) != 0) {
        std::fprintf(stderr, "corvane-test-home: cannot set OPENBLAS_NUM_THREADS: %s\n", std::strerror(errno));
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        return 2;
    }

    struct sigaction forward {};
    forward.sa_handler = testHomeForward;
    sigemptyset(&forward.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &forward, nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "corvane-test-home: cannot run %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    if (child > 0) {
        testHomeChild = child;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    if (child < 0) {
        std::fprintf(stderr, "corvane-test-home: cannot start %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    if (WIFSIGNALED(status)) {
        // End the same way, so that the caller sees the test's signal rather than an exit status.
        const int signal = WTERMSIG(status);
        std::signal(signal, SIG_DFL);
        ::raise(signal);
        return 128 + signal;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::testHomeRun(argc, argv); }
