/*
 * Runs the read spot test against real files in temporary folders and checks which files it picks,
 * how many bytes it reads and how it refuses. A run chooses targets first, then reads them in
 * sequence up to a byte budget, then makes scattered reads, while optional callbacks report
 * progress and ask about cancellation. Most cases start from one small configuration and change a
 * field or two, so file sizes and expected counts depend on its numbers. Refusals arrive as
 * exceptions and are turned into values that can be compared. Cases that need tmpfs or a private
 * mount namespace skip themselves where there is none.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/UncachedFile.hpp"
#include "platform/volumes/PrivateMountNamespace.hpp"
#include "storage-locations/assessment/ReadSpotTest.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, so a test can name a nested path such as a/same1.bin in a
// single call.
void spotTestWriteFile(const std::string& path, std::uint64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string block(4096, 'x');
    // The last block is cut to what remains: 20,000 bytes take four blocks of 4,096 and one of
    // 3,616. The exact size matters because the tests compare sizes and short-read counts to the
    // byte.
    for (std::uint64_t written = 0; written < size; written += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
}

// A sequential budget of 100,000 bytes in requests of 16,384, then 8 scattered reads of 8,192,
// over at most 4 targets of at least 10,000 bytes. The last value is the seed. Changing a number
// here shifts the expected counts in the run tests.
ReadSpotTest::Configuration small() {
    return ReadSpotTest::Configuration{100'000, 16'384, 8, 8'192, 10'000, 4, 0x53706F7454657374ULL};
}

// Turns the expected exception into a value for comparison. An exception of another type is not
// caught and fails the test by itself. When nothing is thrown, the failure is recorded before a
// Cancelled value is returned, so a test that expects Cancelled still fails.
ReadSpotRefusal refusal(const std::function<void()>& work) {
    try {
        work();
    } catch (const ReadSpotRefusal& error) {
        return error;
    }
    ADD_FAILURE() << "no refusal";
    return ReadSpotRefusal(ReadSpotRefusal::Cancelled{});
}

TEST(ReadSpotConfigurations, PresetsAndPlannedBytes) {
    EXPECT_EQ(ReadSpotTest::Configuration::standard.plannedBytes(), 3'073'741'824u);
    EXPECT_EQ(ReadSpotTest::Configuration::standard.seed, 0x53706F7454657374ULL);
    EXPECT_EQ(ReadSpotTest::Configuration::quick.minimumTargetBytes, 16'777'216u);
    // The count of seven guards the written form: a field added to the configuration changes it,
    // and the round trip below then has to cover that field too.
    const nlohmann::json json = ReadSpotTest::Configuration::quick;
    EXPECT_EQ(json.size(), 7u);
    EXPECT_EQ(ReadSpotTest::Configuration::decode(StrictReader(json)), ReadSpotTest::Configuration::quick);
}

// Pins the generator to fixed outputs for seed 0, so a change to its arithmetic shows here and not
// as a silent change in every seeded sequence.
TEST(ReadSpotConfigurations, SplitMix64KnownAnswers) {
    SplitMix64 generator(0);
    EXPECT_EQ(generator.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(generator.next(), 0x6E789E6AA1B965F4ULL);
}

TEST(ReadSpotRefusals, Texts) {
    using R = ReadSpotRefusal;
    EXPECT_STREQ(R(R::LocationUnreadable{"/x", "the path does not exist"}).what(),
                 "'/x' could not be read: the path does not exist");
    // Sizes are printed for people: 67,108,864 bytes is 64 times 1,048,576 and reads as 64.0 MiB,
    // while zero stays in plain bytes.
    EXPECT_STREQ(R(R::NoTargets{"/x", 0, 67'108'864}).what(),
                 "nothing under '/x' is large enough to measure a link with \u2014 the biggest file found is 0 B and "
                 "the test needs at least 64.0 MiB. Nothing was written to the volume to make one.");
    EXPECT_EQ(R(R::OpenFailed{"/x", ENOENT}).what(),
              "could not open '/x' for reading: " + std::string(strerror(ENOENT)));
    EXPECT_EQ(R(R::ReadFailed{"/x", EIO}).what(), "a read of '/x' failed: " + std::string(strerror(EIO)));
    EXPECT_STREQ(R(R::Cancelled{}).what(), "the spot test was stopped before it finished");
}

TEST(ReadSpotTargets, LargestFirstThenPathAndSmallOnesLeftOut) {
    TemporaryFolder folder;
    spotTestWriteFile(folder.file("b/same2.bin"), 20'000);
    spotTestWriteFile(folder.file("a/same1.bin"), 20'000);
    spotTestWriteFile(folder.file("big.bin"), 50'000);
    spotTestWriteFile(folder.file("tiny.bin"), 100);
    // At 90,000 bytes the two hidden entries would head the list if they counted, one through its
    // folder's name and one through its own.
    spotTestWriteFile(folder.file(".hidden/huge.bin"), 90'000);
    spotTestWriteFile(folder.file(".huge.bin"), 90'000);
    fs::create_symlink(folder.file("big.bin"), folder.file("link.bin"));
    auto config = small();
    config.maximumTargets = 2;
    // Two places for three candidates: big.bin wins by size, and the tie at 20,000 bytes goes to
    // a/same1.bin because its path sorts before b/same2.bin.
    const auto targets = ReadSpotTest(config).chooseTargets(folder.path());
    EXPECT_EQ(targets,
              (std::vector<SpotTestTarget>{{folder.file("big.bin"), 50'000}, {folder.file("a/same1.bin"), 20'000}}));
    // A limit of zero gives an empty list and no refusal, as long as some file is large enough.
    config.maximumTargets = 0;
    EXPECT_TRUE(ReadSpotTest(config).chooseTargets(folder.path()).empty());
    config.minimumTargetBytes = 60'000;
    // With the minimum above 50,000 the search refuses even though the limit is still zero. The
    // biggest size it reports is 50,000, so the hidden 90,000-byte files are left out of that
    // figure as well.
    EXPECT_EQ(refusal([&] { ReadSpotTest(config).chooseTargets(folder.path()); }),
              ReadSpotRefusal(ReadSpotRefusal::NoTargets{folder.path(), 50'000, 60'000}));
    // A single file is its own target whatever its size.
    EXPECT_EQ(ReadSpotTest(config).chooseTargets(folder.file("tiny.bin")),
              (std::vector<SpotTestTarget>{{folder.file("tiny.bin"), 100}}));
    EXPECT_EQ(refusal([&] { ReadSpotTest(config).chooseTargets(folder.file("none")); }),
              ReadSpotRefusal(ReadSpotRefusal::LocationUnreadable{folder.file("none"), "the path does not exist"}));
    TemporaryFolder empty;
    EXPECT_EQ(refusal([&] { ReadSpotTest(config).chooseTargets(empty.path()); }),
              ReadSpotRefusal(ReadSpotRefusal::NoTargets{empty.path(), 0, 60'000}));
}

TEST(ReadSpotRuns, ReadsTheBudgetThenScatteredSlotsAndWritesNothing) {
    TemporaryFolder folder;
    spotTestWriteFile(folder.file("one.bin"), 70'000);  // ends before the budget: one short read
    spotTestWriteFile(folder.file("two.bin"), 60'000);
    spotTestWriteFile(folder.file("three.bin"), 8'192);  // not larger than a scattered read
    auto config = small();
    // Lowered from 10,000 so that three.bin, at 8,192 bytes, becomes a target; otherwise only two
    // files would be chosen.
    config.minimumTargetBytes = 8'000;
    std::vector<ReadSpotProgress> progress;
    const auto before = fs::last_write_time(folder.file("one.bin"));
    const auto result = ReadSpotTest(config).run(folder.path(), nullptr,
                                                 [&](const ReadSpotProgress& value) { progress.push_back(value); });
    // Three files are chosen although the first two use up the budget: 70,000 bytes from one.bin
    // and 30,000 from two.bin.
    EXPECT_EQ(result.targets.size(), 3u);
    EXPECT_EQ(result.sequentialBytesRead, 100'000u);
    // one.bin: 4 full requests and a short one of 4,464; two.bin: one full request and the last
    // 13,616 of the budget (not short: the file goes on).
    EXPECT_EQ(result.shortReadCount, 1);
    EXPECT_EQ(result.scatteredReadCount, 8);
    EXPECT_EQ(result.scatteredBytesRead, 8u * 8'192u);
    EXPECT_EQ(result.scatteredReadBytes, 8'192);
    // Where the filesystem offers direct I/O every read takes it, the partial last ones included
    // (their lengths are rounded up to the alignment and the bytes counted capped at the request).
    if (UncachedFile::openForReading(folder.file("one.bin")).hasDirectTwin()) {
        EXPECT_TRUE(result.cacheBypassed);
    }
    EXPECT_GT(result.sequentialSeconds, 0);
    // The total may also cover work outside the two reading phases, so it is only bounded from
    // below.
    EXPECT_GE(result.durationSeconds, result.sequentialSeconds + result.scatteredSeconds);
    // Stops the test here when no progress came, because front and back on an empty vector are
    // undefined.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), (ReadSpotProgress{ReadSpotProgress::Phase::choosingTargets, 0, config.plannedBytes()}));
    // The byte count carries on from the sequential phase into the scattered one and must not
    // restart between them.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].bytesRead, progress[i - 1].bytesRead);
    EXPECT_EQ(progress.back().phase, ReadSpotProgress::Phase::scattered);
    EXPECT_EQ(fs::last_write_time(folder.file("one.bin")), before);
    // Still three entries, so the run left no file of its own in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 3);

    // The same seed and files must give the same counts, and a run must work with neither callback
    // set.
    const auto again = ReadSpotTest(config).run(folder.path(), nullptr, nullptr);
    EXPECT_EQ(again.scatteredBytesRead, result.scatteredBytesRead);
    EXPECT_EQ(again.shortReadCount, result.shortReadCount);
    EXPECT_EQ(ReadSpotResult::decode(StrictReader(nlohmann::json(result))).targets, result.targets);
}

// Covers a run with an empty target list: it finishes normally, reports the cache as bypassed
// since no read went through it, and gives a rate of 0 where a plain division would have no
// elapsed time to divide by.
TEST(ReadSpotRuns, NoTargetsMeansNoReads) {
    TemporaryFolder folder;
    spotTestWriteFile(folder.file("a.bin"), 20'000);
    auto config = small();
    config.maximumTargets = 0;
    const auto result = ReadSpotTest(config).run(folder.path(), nullptr, nullptr);
    EXPECT_TRUE(result.targets.empty());
    EXPECT_EQ(result.totalBytesRead(), 0u);
    EXPECT_TRUE(result.cacheBypassed);
    EXPECT_EQ(result.sequentialBytesPerSecond(), 0);
}

TEST(ReadSpotRuns, CancellationAtAnyPointRefusesAndLeavesNoDescriptorOpen) {
    TemporaryFolder folder;
    spotTestWriteFile(folder.file("a.bin"), 70'000);
    // Listing the folder opens a descriptor of its own, which shows up in the baseline and in each
    // later count alike, so the comparison stays exact.
    const auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto baseline = openDescriptors();
    // The callback answers no this many times and then yes: 0 stops at the first question, 12 at
    // the thirteenth. A run over this file must therefore ask at least 13 times, or the last round
    // sees no refusal.
    for (int after : {0, 1, 3, 8, 12}) {
        int asked = 0;
        const auto stopped = refusal([&] {
            ReadSpotTest(small()).run(
                folder.path(), [&] { return asked++ >= after; }, nullptr);
        });
        EXPECT_EQ(stopped, ReadSpotRefusal(ReadSpotRefusal::Cancelled{})) << after;
        EXPECT_EQ(openDescriptors(), baseline) << after;
    }
}

TEST(ReadSpotRuns, ACacheThatCannotBeBypassedIsReported) {
    if (!fs::exists("/dev/shm")) GTEST_SKIP() << "no /dev/shm (tmpfs) here";
    TemporaryFolder folder("corvane-spot-", "/dev/shm");
    spotTestWriteFile(folder.file("a.bin"), 70'000);
    const auto result = ReadSpotTest(small()).run(folder.path(), nullptr, nullptr);
    EXPECT_FALSE(result.cacheBypassed);
    // The only file ends before the 100,000-byte budget does, so the total is the file's size and
    // nothing is read twice to fill the rest.
    EXPECT_EQ(result.sequentialBytesRead, 70'000u);
}

// A target swapped after selection (the cancellation test runs between selection and the first
// open) for something the run must not read through.
struct SpotTestSwapCase {
    std::string name;
    // Called once in the middle of a run with the scanned folder and a second folder outside it,
    // which holds a file of the same relative path and size.
    std::function<void(const std::string& folder, const std::string& outside)> swap;
    ReadSpotRefusal::Case expected;  // "<folder>" in paths is replaced by the folder
};

class SpotTestSwappedTarget : public ::testing::TestWithParam<SpotTestSwapCase> {};

// Works on a copy, since the test parameter is constant. The placeholder must stand at the very
// start of the path, because its length is cut from position 0; cases other than these two come
// back unchanged.
ReadSpotRefusal::Case spotTestInFolder(ReadSpotRefusal::Case value, const std::string& folder) {
    const auto place = [&](std::string& path) { path.replace(0, std::string("<folder>").size(), folder); };
    if (auto* open = std::get_if<ReadSpotRefusal::OpenFailed>(&value)) place(open->path);
    if (auto* other = std::get_if<ReadSpotRefusal::NotRegularFile>(&value)) place(other->path);
    return value;
}

TEST_P(SpotTestSwappedTarget, IsRefusedWithoutBlockingOrLeavingTheFolder) {
    TemporaryFolder outside;
    spotTestWriteFile(outside.file("sub/big.bin"), 50'000);
    TemporaryFolder folder;
    spotTestWriteFile(folder.file("sub/big.bin"), 50'000);
    bool swapped = false;
    // Used as a hook: the first question triggers the swap, later ones do nothing, and the answer
    // is no each time so that the run goes on to open the swapped target.
    const auto isCancelled = [&] {
        if (!swapped) GetParam().swap(folder.path(), outside.path());
        swapped = true;
        return false;
    };
    // The run gets its own thread so that a blocked open can be noticed by a timeout. The refusal
    // is handed back as an optional, and an empty one means that the run finished.
    auto outcome = std::async(std::launch::async, [&] {
        try {
            (void)ReadSpotTest(small()).run(folder.path(), isCancelled, nullptr);
        } catch (const ReadSpotRefusal& refusal) {
            return std::optional<ReadSpotRefusal>(refusal);
        }
        return std::optional<ReadSpotRefusal>();
    });
    // Opening a pipe for reading can block until a writer appears. The brief non-blocking open for
    // writing lets such a reader go on; without it the get below would wait for ever. That open
    // fails when no reader is waiting, hence the check before close.
    if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Release a run blocked on a pipe before failing.
        const int writer = ::open(folder.file("sub/big.bin").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << "the run blocked";
    }
    const auto refusal = outcome.get();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, ReadSpotRefusal(spotTestInFolder(GetParam().expected, folder.path())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpotTestSwappedTarget,
    ::testing::Values(SpotTestSwapCase{"Fifo",
                                       [](const std::string& folder, const std::string&) {
                                           // The name stays the same while the type changes, so
                                           // only a check made at or after opening can notice it.
                                           fs::remove(folder + "/sub/big.bin");
                                           ASSERT_EQ(::mkfifo((folder + "/sub/big.bin").c_str(), 0600), 0);
                                       },
                                       ReadSpotRefusal::NotRegularFile{"<folder>/sub/big.bin"}},
                      SpotTestSwapCase{"FileLinkedOutside",
                                       [](const std::string& folder, const std::string& outside) {
                                           // Here the last component of the path is the link, and
                                           // ELOOP is the error for a link that may not be
                                           // followed.
                                           fs::remove(folder + "/sub/big.bin");
                                           fs::create_symlink(outside + "/sub/big.bin", folder + "/sub/big.bin");
                                       },
                                       ReadSpotRefusal::OpenFailed{"<folder>/sub/big.bin", ELOOP}},
                      SpotTestSwapCase{"FolderLinkedOutside",
                                       [](const std::string& folder, const std::string& outside) {
                                           // Here a folder in the middle of the path becomes the
                                           // link. O_NOFOLLOW alone checks just the last
                                           // component, so the refusal shows that the folders on
                                           // the way are checked too.
                                           fs::remove_all(folder + "/sub");
                                           fs::create_directory_symlink(outside + "/sub", folder + "/sub");
                                       },
                                       ReadSpotRefusal::OpenFailed{"<folder>/sub/big.bin", ELOOP}}),
    [](const ::testing::TestParamInfo<SpotTestSwapCase>& info) { return info.param.name; });

TEST(ReadSpotTargets, LinksAndBindMountsBelowTheFolderAreNotTargets) {
    TemporaryFolder outside;
    spotTestWriteFile(outside.file("big.bin"), 50'000);
    TemporaryFolder folder;
    spotTestWriteFile(folder.file("own.bin"), 20'000);
    fs::create_directories(folder.file("mounted"));
    // Both the link and the bind mount lead to a 50,000-byte file, which would come before own.bin
    // if the search entered either of them.
    fs::create_directory_symlink(outside.path(), folder.file("linked"));
    const auto result = runInPrivateMountNamespace([&] {
        // The numbers tell failures apart: 10 when the mount itself failed, 11 when the wrong
        // targets were chosen, 0 when all is as expected.
        if (!bindMount(outside.path(), folder.file("mounted"))) return 10;
        const auto targets = ReadSpotTest(small()).chooseTargets(folder.path());
        return targets == std::vector<SpotTestTarget>{{folder.file("own.bin"), 20'000}} ? 0 : 11;
    });
    if (!result) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(*result, 0);
}

// Answers whether the folder's only large file, in a folder its user may not list, is named as
// unreadable; run as an unprivileged user (in a forked child when the test runs as root).
int spotTestUnreadableFolderOutcome(const std::string& folder) {
    try {
        (void)ReadSpotTest(small()).chooseTargets(folder);
        return 1;
    } catch (const ReadSpotRefusal& refusal) {
        // Results are numbers because they may have to travel through a child's exit status: 0 for
        // the expected refusal, 1 for none, 2 for a different one.
        return refusal == ReadSpotRefusal(ReadSpotRefusal::LocationUnreadable{folder + "/locked", strerror(EACCES)})
                   ? 0
                   : 2;
    }
}

TEST(ReadSpotTargets, AnUnreadableFolderIsNamedWhenNothingElseWasFound) {
    TemporaryFolder folder;
    spotTestWriteFile(folder.file("locked/big.bin"), 50'000);
    // Readable but below the 10,000-byte minimum, so the search ends without a target and has to
    // name the locked folder as the reason.
    spotTestWriteFile(folder.file("small.bin"), 10);
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(folder.file("locked").c_str(), 0);
    int outcome = 0;
    // Root can list a folder whatever its mode, so the check needs a process without that
    // privilege.
    if (::geteuid() != 0) {
        outcome = spotTestUnreadableFolderOutcome(folder.path());
    } else {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(20);
            // The group goes first, because after setuid the process may no longer change it. The
            // child leaves through _exit so that it does not run destructors or exit handlers on
            // state copied from the parent.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            ::_exit(spotTestUnreadableFolderOutcome(folder.path()));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal, such as the alarm after 20 seconds, has no exit code and
        // becomes -1, which fails the check below.
        outcome = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::chmod(folder.file("locked").c_str(), 0700);
    EXPECT_EQ(outcome, 0);
}

}  // namespace
}  // namespace corvane
