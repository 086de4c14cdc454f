// The headless driver killed at each durable step of a download (record saved, range written, part
// synced, renamed, folder synced) and inside a file, then relaunched: the job comes back, resumes
// and finishes; no final name ever holds unchecked or wrong bytes, no completed file is lost or
// fetched again (the hub's request log says so), and bytes fetched twice stay within one range.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "downloads/testing/HubJobFixture.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "platform/files/TemporaryFolder.hpp"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The range size given to the driver, and so the most that may be fetched twice after a kill
// inside a file.
constexpr std::uint64_t kDriverChunk = 1'048'576;

// How a driver process ended. exitCode stays -1 when it did not start or a signal ended it; killed
// is set for SIGKILL alone, so another fatal signal satisfies neither expectation.
struct DriverRun {
    bool killed = false;
    int exitCode = -1;
    std::string output;
};

// Fixture that serves a small repository from the test process and runs the driver as a child. The
// hub and its request log therefore survive a killed driver, and the files and state folder on
// disk carry the job to the next run.
class DriverCrashes : public ::testing::Test {
public:
    DriverCrashes() {
        testing::StandInRepository repository{"owner/name", kStandInRevision, {}};
        std::vector<RepoFile> planned;
        // With ranges of 1,048,576 bytes the three files need at least 1, 2 and 4 ranges, so
        // crashes can fall between the ranges of a file as well as between files.
        for (const auto& [path, size] : std::vector<std::pair<std::string, std::uint64_t>>{
                 {"config.json", 300}, {"m/a.safetensors", 1'600'000}, {"m/b.safetensors", 3'500'000}}) {
            contents[path] = contentOf(path, size);
            repository.files.push_back(testing::StandInFile::lfs(path, contents[path]));
            planned.push_back(RepoFile{path, size, FileDigest::sha256(testing::HubStandIn::sha256Hex(contents[path])),
                                       RepoFile::isPayloadPath(path)});
        }
        standIn.addRepository(repository);
        const auto plan = DownloadPlan::make(ModelID{"test-model"}, HuggingFaceRepoRef{"owner/name", kStandInRevision},
                                             planned, std::nullopt);
        // The stream is a temporary that closes at the end of the statement, so the plan is on
        // disk before a test starts the driver.
        std::ofstream(folder.file("plan.json")) << nlohmann::json(plan).dump();
    }

    DriverRun driver(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), CORVANE_DOWNLOAD_DRIVER);
        std::vector<char*> argv;
        // The pointers lead into the strings of arguments, so they are taken after the insertion
        // above and the vector must not change until the spawn. The null pointer ends the list.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const std::string out = folder.file("driver-output.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC empties the file for each run, so output holds the latest run's standard output
        // and nothing of an earlier one. Standard error is not redirected.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, argv.front(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        DriverRun run;
        // posix_spawn returns the error number rather than setting errno.
        if (spawned != 0) {
            ADD_FAILURE() << "could not start the driver: " << std::strerror(spawned);
            return run;
        }
        int status = 0;
        // A signal can interrupt the wait; without the retry, status would stay 0 and read as a
        // normal exit with code 0.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
        run.output = readAll(out);
        return run;
    }

    // start and resume share these options. The state folder is what lets resume find the job,
    // since it is given neither plan nor destination.
    std::vector<std::string> common() const {
        return {"--state",       folder.file("state"),        "--endpoint", standIn.origin(), "--width", "1",
                "--chunk-bytes", std::to_string(kDriverChunk)};
    }

    DriverRun start(std::vector<std::string> extra) {
        auto arguments = common();
        arguments.insert(arguments.begin(), "start");
        for (const auto& item :
             {std::string("--plan"), folder.file("plan.json"), std::string("--destination"), destination()}) {
            arguments.push_back(item);
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return driver(arguments);
    }

    DriverRun resume() {
        auto arguments = common();
        arguments.insert(arguments.begin(), "resume");
        return driver(arguments);
    }

    std::string destination() const { return folder.file("model"); }

    // Every final name holds the planned bytes; every part file is a prefix of them. Returns the
    // completed files with their inodes, and the bytes on disk.
    std::map<std::string, ino_t> checkFolder(std::uint64_t& bytesOnDisk) {
        std::map<std::string, ino_t> completed;
        bytesOnDisk = 0;
        for (const auto& [path, bytes] : contents) {
            const auto final = destination() + "/" + path;
            struct stat status {};
            if (::stat(final.c_str(), &status) == 0) {
                EXPECT_EQ(readAll(final), bytes) << "a final name with wrong bytes: " << path;
                // The inode lets a caller tell a file that was kept from one written again under
                // the same name.
                completed[path] = status.st_ino;
                bytesOnDisk += bytes.size();
            }
            const auto part = final + ".corvane-part";
            if (fs::exists(part)) {
                const auto held = readAll(part);
                EXPECT_LE(held.size(), bytes.size()) << part;
                EXPECT_EQ(held, bytes.substr(0, held.size())) << "a part file with foreign bytes: " << path;
                bytesOnDisk += held.size();
            }
        }
        return completed;
    }

    // The files whose resolution was requested from the `from`-th request on.
    std::set<std::string> fetchedFrom(std::size_t from) const {
        std::set<std::string> paths;
        const auto requests = standIn.requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            // What follows the revision and a slash is the file's path, for example
            // m/a.safetensors; a request without that part is skipped.
            const auto at = requests[i].target.find(kStandInRevision + "/");
            if (at != std::string::npos) paths.insert(requests[i].target.substr(at + kStandInRevision.size() + 1));
        }
        return paths;
    }

    static std::uint64_t numberAfter(const std::string& output, const std::string& key) {
        // rfind takes the last report in the output, which holds the latest count. A missing key
        // gives 0.
        const auto at = output.rfind("\"" + key + "\":");
        if (at == std::string::npos) return 0;
        // The 3 covers two quotes and the colon: for networkBytes, 12 + 3 = 15 characters are
        // skipped, and stoull stops at the first character that is not a digit.
        return std::stoull(output.substr(at + key.size() + 3));
    }

    TemporaryFolder folder{"corvane-driver-"};
    testing::HubStandIn standIn;
    std::map<std::string, std::string> contents;
};

// A durable step and which occurrence of it kills the driver: recordSaved with hit 3 is passed as
// recordSaved:3.
struct CrashCase {
    std::string step;
    int hit;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.step << "_hit" << c.hit; }

class CrashPoints : public DriverCrashes, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashPoints, KilledThereTheJobResumesAndFinishesWithoutRefetchingCompletedFiles) {
    const auto& c = GetParam();
    const auto crashed = start({"--crash-at", c.step + ":" + std::to_string(c.hit)});
    // Guards the case itself: if the step is not reached that many times, the driver is not killed
    // and the rest would prove nothing.
    ASSERT_TRUE(crashed.killed) << "exit " << crashed.exitCode << ": " << crashed.output;
    std::uint64_t onDisk = 0;
    const auto completed = checkFolder(onDisk);
    // Requests logged up to here belong to the killed run; fetchedFrom later skips them.
    const std::size_t requestsBefore = standIn.requests().size();

    const auto resumed = resume();
    ASSERT_EQ(resumed.exitCode, 0) << resumed.output;
    EXPECT_NE(resumed.output.find("\"state\":\"finished\""), std::string::npos) << resumed.output;
    std::uint64_t after = 0;
    const auto finals = checkFolder(after);
    EXPECT_EQ(finals.size(), contents.size());
    for (const auto& [path, inode] : completed) {
        EXPECT_EQ(finals.at(path), inode) << "a completed file was replaced: " << path;
        EXPECT_FALSE(fetchedFrom(requestsBefore).contains(path)) << "a completed file was fetched again: " << path;
    }
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : contents) total += bytes.size();
    // Nothing on disk at the crash is fetched again.
    EXPECT_EQ(numberAfter(resumed.output, "networkBytes"), total - onDisk) << resumed.output;
}

INSTANTIATE_TEST_SUITE_P(DownloadDriver, CrashPoints,
                         ::testing::Values(CrashCase{"recordSaved", 1}, CrashCase{"recordSaved", 3},
                                           CrashCase{"rangeWritten", 1}, CrashCase{"rangeWritten", 4},
                                           CrashCase{"partSynced", 1}, CrashCase{"partSynced", 2},
                                           CrashCase{"renamed", 1}, CrashCase{"renamed", 2},
                                           CrashCase{"folderSynced", 1}, CrashCase{"folderSynced", 3}),
                         [](const auto& info) { return info.param.step + "Hit" + std::to_string(info.param.hit); });

TEST_F(DriverCrashes, KilledInsideAFileFetchesAtMostOneRangeTwice) {
    // Taken in the listed order, 2,500,000 bytes end 899,700 bytes into m/b.safetensors, in the
    // middle of its first range.
    const auto crashed = start({"--kill-after-bytes", "2500000"});
    ASSERT_TRUE(crashed.killed) << crashed.output;
    std::uint64_t onDisk = 0;
    checkFolder(onDisk);
    const auto resumed = resume();
    ASSERT_EQ(resumed.exitCode, 0) << resumed.output;
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : contents) total += bytes.size();
    const std::uint64_t network = numberAfter(resumed.output, "networkBytes");
    // Checked first, and fatally, because the arithmetic below is unsigned: a shortfall would wrap
    // to a huge number.
    ASSERT_GE(network + onDisk, total);
    EXPECT_LE(network + onDisk - total, kDriverChunk) << "bytes fetched twice";
}

TEST_F(DriverCrashes, RestoreAndVerifyReportTheFinishedJob) {
    const auto first = start({});
    ASSERT_EQ(first.exitCode, 0) << first.output;
    const auto at = first.output.find("\"job\":\"");
    ASSERT_NE(at, std::string::npos);
    // Skips the 7 characters up to the value's opening quote, then takes the 36 characters of a
    // UUID in text form.
    const std::string job = first.output.substr(at + 7, 36);
    const auto restored = driver({"restore", "--state", folder.file("state")});
    EXPECT_EQ(restored.exitCode, 0) << restored.output;
    // A restored job comes back stopped, whatever it was.
    EXPECT_NE(restored.output.find("\"state\":\"paused\""), std::string::npos) << restored.output;
    const auto verified = driver({"verify", "--state", folder.file("state"), "--job", job});
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    fs::remove(destination() + "/config.json");
    const auto broken = driver({"verify", "--state", folder.file("state"), "--job", job});
    EXPECT_EQ(broken.exitCode, 1) << broken.output;
    EXPECT_NE(broken.output.find("\"missing\":[\"config.json\"]"), std::string::npos) << broken.output;
}

// Hostile input to the driver's own readers: a job record beside a damaged one, and a plan path
// holding a byte that is not UTF-8. Each ends in words and status 1, and the damaged record keeps
// no other job from coming back.
TEST_F(DriverCrashes, HostileInputEndsInWordsAndSparesTheOtherJobs) {
    const auto first = start({});
    ASSERT_EQ(first.exitCode, 0) << first.output;
    const std::string job = first.output.substr(first.output.find("\"job\":\"") + 7, 36);
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<DriverRun()> run;
        std::vector<std::string> said;
    };
    // Shaped like a job identifier, so that the file planted under this name reads as a job's
    // record and the output can be searched for it.
    const std::string damaged = "00000000-0000-4000-8000-000000000000";
    // The cases run in order on one state folder, so the damaged record of the first is still
    // there during the second.
    const Case cases[] = {
        {"one damaged job record beside a good one",
         [&] { std::ofstream(folder.file("state") + "/" + damaged + ".json") << "{\"jobId\": [1, 2"; },
         [&] {
             return driver({"restore", "--state", folder.file("state")});
         },
         {"\"restoreFailed\"", damaged, "\"job\":\"" + job + "\",\"networkBytes\"", "\"state\":\"paused\""}},
        {"a plan path holding byte 0xFF",
         [] {},
         [&] {
             auto arguments = common();
             arguments.insert(arguments.begin(), "start");
             // No file of this name was written, so the driver has to report the path. Its output
             // replaces byte 0xFF by U+FFFD, EF BF BD in UTF-8, because JSON text must be valid
             // UTF-8.
             for (const std::string& item :
                  {std::string("--plan"), folder.file("plan\xff.json"), std::string("--destination"), destination()}) {
                 arguments.push_back(item);
             }
             return driver(arguments);
         },
         {"{\"error\":\"", "plan\xef\xbf\xbd.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const DriverRun run = c.run();
        EXPECT_FALSE(run.killed);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        for (const std::string& words : c.said) EXPECT_NE(run.output.find(words), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace corvane
