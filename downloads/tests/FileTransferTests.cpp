// Transferring one file of a running job from the loopback hub stand-in: ranges, resume, retries
// with back-off, digest checks before promotion, a second writer, and after every test that no
// final name holds wrong bytes and no part file outgrows its plan.
#include "downloads/transfer/FileTransfer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "downloads/testing/HubJobFixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
// The sizes below are built from this so that they fall on, or between, range ends. 5 * kMiB / 2
// is 2,621,440 bytes, which the cases expect in three requests: two full ranges and a half.
constexpr std::uint64_t kMiB = 1'048'576;

// Runs transferFile directly on the test's own thread, so once it returns the result, the recorded
// state, the counters and the files on disk can be compared without waiting for events.
class FileTransfers : public HubJobFixture {
public:
    // Looks the file up in the plan, so startJob has to come first. A path the plan lacks returns
    // the same empty value as a success, and only the added failure tells the two apart.
    std::optional<DownloadError> transfer(const DownloadJobID& job, const std::string& path) {
        for (const auto& file : plan.files) {
            if (file.path == path) return transferFile(*manager, job, file, CancellationToken(), seams());
        }
        ADD_FAILURE() << "no such file";
        return std::nullopt;
    }
};

struct WholeFileCase {
    std::string name;
    std::uint64_t size;
    // Bytes already in the part file: a prefix of the content, or (when longer than the file)
    // that many foreign bytes.
    std::optional<std::uint64_t> partBytes;
    bool verifyAfterEachFile;
    std::size_t requests;
    // Bytes that were on disk and had to be thrown away. Of the cases below only the over-long
    // part file has any: all 150 of its bytes, none of which are reused.
    std::uint64_t wasted;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of
// dumping its bytes.
void PrintTo(const WholeFileCase& c, std::ostream* os) { *os << c.name; }

class WholeFiles : public FileTransfers, public ::testing::WithParamInterface<WholeFileCase> {};

TEST_P(WholeFiles, ArriveVerifiedUnderTheirNames) {
    const auto& c = GetParam();
    options.verifyAfterEachFile = c.verifyAfterEachFile;
    const auto job = startJob({{"m/w.bin", c.size}});
    const auto partPath = destination() + "/m/w.bin.corvane-part";
    if (c.partBytes) {
        // An output stream does not create missing directories, so without this the part file
        // would silently not exist and the transfer would start from nothing.
        fs::create_directories(destination() + "/m");
        std::ofstream out(partPath, std::ios::binary);
        // With 150 bytes asked for a file of 100, the part is 150 times 'z'. With kMiB + 7 of
        // 1,572,864 bytes it is a true prefix, leaving 524,281 bytes, which fit in one request.
        // The stream closes at the end of this block, so the bytes are written out before the
        // transfer looks.
        out << (*c.partBytes > c.size ? std::string(*c.partBytes, 'z') : contents["m/w.bin"].substr(0, *c.partBytes));
    }
    const auto error = transfer(job, "m/w.bin");
    ASSERT_FALSE(error) << error->what();
    EXPECT_EQ(readAll(destination() + "/m/w.bin"), contents["m/w.bin"]);
    EXPECT_FALSE(fs::exists(partPath));
    EXPECT_EQ(resolveRequests(), c.requests);
    EXPECT_EQ(stateOf(job, "m/w.bin").kind(), "verified");
    const auto state = stateOf(job, "m/w.bin");
    const auto& verified = std::get<FileState::Verified>(state.value);
    // Asserted rather than expected, because the next line dereferences it.
    ASSERT_TRUE(verified.identity);
    EXPECT_EQ(verified.identity->sizeBytes, c.size);
    EXPECT_EQ(manager->jobView(job)->counters->read().wasted, c.wasted);
    // Read back from the store, since a state held only in the manager's memory would satisfy the
    // checks above.
    EXPECT_EQ(parts.store->load(job)->fileStates.at("m/w.bin").kind(), "verified") << "saved after the file";
}

INSTANTIATE_TEST_SUITE_P(
    FileTransfer, WholeFiles,
    ::testing::Values(WholeFileCase{"aSmallFileInOneRange", 1000, std::nullopt, true, 1, 0},
                      WholeFileCase{"twoAndAHalfMiBInThreeRanges", 5 * kMiB / 2, std::nullopt, true, 3, 0},
                      WholeFileCase{"anEmptyFileWithoutARequest", 0, std::nullopt, true, 0, 0},
                      WholeFileCase{"aCompletePartFileWithoutARequest", 4000, 4000, true, 0, 0},
                      WholeFileCase{"aPartFileResumedWhereItEnds", 3 * kMiB / 2, kMiB + 7, true, 1, 0},
                      WholeFileCase{"anOverLongPartFileDiscardedAndFetchedAgain", 100, 150, true, 1, 150},
                      WholeFileCase{"hashedEvenWhenNotAskedTo", 1000, std::nullopt, false, 1, 0}),
    [](const auto& info) { return info.param.name; });

class WrongDigests : public FileTransfers, public ::testing::WithParamInterface<bool> {};

TEST_P(WrongDigests, NeverTakeTheFinalName) {
    options.verifyAfterEachFile = GetParam();
    // The second argument names the file whose planned digest disagrees with the bytes served, so
    // the transfer completes and only the hash can refuse it.
    const auto job = startJob({{"a.bin", 500}}, "a.bin");
    const auto error = transfer(job, "a.bin");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), "digestMismatch");
    EXPECT_FALSE(fs::exists(destination() + "/a.bin"));
    EXPECT_FALSE(fs::exists(destination() + "/a.bin.corvane-part"));
    // The count is 0 although the file was fetched, unlike the transport failures below, which
    // record their attempts.
    EXPECT_EQ(stateOf(job, "a.bin"), (FileState{FileState::Failed{"digest mismatch", 0}}));
    EXPECT_EQ(manager->jobView(job)->counters->read().wasted, 500u);
    // Takes the file out of both the expected contents and the plan, which disagree about it on
    // purpose, before the fixture makes its checks after the test.
    contents.erase("a.bin");
    plan = testDownloadPlan({});
}

INSTANTIATE_TEST_SUITE_P(FileTransfer, WrongDigests, ::testing::Bool(), [](const auto& info) {
    return info.param ? "verifyAfterEachFile" : "withoutVerifyAfterEachFile";
});

struct RetryCase {
    std::string name;
    std::vector<int> failures;  // statuses answered before the real file
    std::int64_t maximumAttempts;
    std::optional<DownloadError> error;
    // Must be set whenever error is set, because the test dereferences it without asking.
    std::optional<std::int64_t> attempts;
    std::vector<double> sleepSeconds;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retries : public FileTransfers, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, FollowTheBackOffAndTheirLimit) {
    const auto& c = GetParam();
    options.retry.maximumAttempts = c.maximumAttempts;
    auto remaining = std::make_shared<std::vector<int>>(c.failures);
    auto lock = std::make_shared<std::mutex>();
    standIn.setOverride([remaining, lock](const httplib::Request& request, httplib::Response& response) {
        if (request.path.find("/resolve/") == std::string::npos) return false;
        std::lock_guard guard(*lock);
        if (remaining->empty()) return false;
        response.status = remaining->front();
        remaining->erase(remaining->begin());
        return true;
    });
    const auto job = startJob({{"r.bin", 300}});
    const auto error = transfer(job, "r.bin");
    if (c.error) {
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, *c.error) << error->what();
        EXPECT_EQ(stateOf(job, "r.bin"), (FileState{FileState::Failed{c.error->what(), *c.attempts}}));
    } else {
        EXPECT_FALSE(error) << error->what();
        EXPECT_EQ(readAll(destination() + "/r.bin"), contents["r.bin"]);
    }
    std::vector<double> seconds;
    for (auto sleep : sleeps) seconds.push_back(std::chrono::duration<double>(sleep).count());
    // A wait comes only between attempts: three failures with a limit of three give two waits, not
    // three. These values are exact in binary, so comparing doubles for equality works.
    EXPECT_EQ(seconds, c.sleepSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    FileTransfer, Retries,
    ::testing::Values(
        RetryCase{"unavailableThenServed", {503, 500, 429}, 5, std::nullopt, std::nullopt, {2.0, 4.0, 8.0}},
        RetryCase{"timedOutThenServed", {408}, 5, std::nullopt, std::nullopt, {2.0}},
        RetryCase{"notFoundEndsAtOnce", {404}, 5, DownloadError(DownloadError::Transport{404, "r.bin", 1}), 1, {}},
        RetryCase{"forbiddenEndsAtOnce", {403}, 5, DownloadError(DownloadError::Transport{403, "r.bin", 1}), 1, {}},
        RetryCase{"oneAttemptAllowed", {503}, 1, DownloadError(DownloadError::Transport{503, "r.bin", 1}), 1, {}},
        RetryCase{"attemptsRunOut",
                  {503, 503, 503},
                  3,
                  DownloadError(DownloadError::Transport{503, "r.bin", 3}),
                  3,
                  {2.0, 4.0}}),
    [](const auto& info) { return info.param.name; });

// The digest is kept up range by range; bytes changed by someone else between two ranges make it
// start again, so the completed file is judged by what it holds.
TEST_F(FileTransfers, APartFileChangedBetweenRangesIsNeverPromoted) {
    const auto job = startJob({{"w.bin", 3 * kMiB}});
    const std::string part = destination() + "/w.bin.corvane-part";
    std::atomic<int> ranges{0};
    auto changing = seams();
    changing.persistenceStep = [&](std::string_view step, const std::string&) {
        // The post-increment lets only the first written range through, and other steps return
        // before counting. Two of the three ranges are then still to come.
        if (step != "rangeWritten" || ranges++ != 0) return;
        // Past the file system's timestamp granularity, so the change shows in the file's times.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Opening for both reading and writing keeps the existing bytes. Inverting byte 100 leaves
        // the length alone and is sure to change the value, so only the digest can show it.
        std::fstream out(part, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(100);
        out.put(static_cast<char>(~contents["w.bin"][100]));
    };
    const auto error = transferFile(*manager, job, plan.files.front(), CancellationToken(), changing);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), "digestMismatch") << error->what();
    EXPECT_FALSE(fs::exists(destination() + "/w.bin"));
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(FileTransfers, APartFileLockedByAnotherWriterIsRefused) {
    const auto job = startJob({{"l.bin", 100}});
    fs::create_directories(destination());
    const auto partPath = destination() + "/l.bin.corvane-part";
    const int other = ::open(partPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    // A flock belongs to the open file description, so this second opening within the same process
    // conflicts just as another process would.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    const auto error = transfer(job, "l.bin");
    ::close(other);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, DownloadError(DownloadError::DestinationNotWritable{
                          partPath, "the part file is being written by another process"}));
    EXPECT_EQ(resolveRequests(), 0u);
}

TEST_F(FileTransfers, APausedJobRecordsItsPartialFileAndFetchesNothing) {
    const auto job = startJob({{"p.bin", 100}});
    manager->jobView(job)->control->setPaused(true);
    // No error does not mean the file arrived: a pause also returns empty, and the request count
    // below shows that nothing was fetched.
    EXPECT_FALSE(transfer(job, "p.bin"));
    EXPECT_EQ(resolveRequests(), 0u);
}

TEST_F(FileTransfers, ACancelledJobReturnsCancelled) {
    const auto job = startJob({{"c.bin", 100}});
    manager->jobView(job)->control->cancel(true);
    EXPECT_EQ(transfer(job, "c.bin"), DownloadError(DownloadError::Cancelled{}));
}

TEST_F(FileTransfers, AnUnknownJobIsReported) {
    // Needed only to fill the plan, so that the identifier is the one unknown thing in the call.
    startJob({{"u.bin", 1}});
    const DownloadJobID stranger = DownloadJobID::random();
    EXPECT_EQ(transferFile(*manager, stranger, plan.files.front(), CancellationToken()),
              DownloadError(DownloadError::UnknownJob{stranger}));
}

}  // namespace
}  // namespace corvane
