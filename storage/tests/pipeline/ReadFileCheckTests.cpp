// A registered file's check: run at the file's first read of each pass, outside the pipeline's
// lock, and once it refuses the file every read of it ends with its words and none reaches the device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/pipeline/ReadPipeline.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"
#include "storage/tests/pipeline/PatternFileSupport.hpp"

namespace corvane {
namespace {

using ::corvane::testing::ReadScript;
using ::corvane::testing::ScriptedReadDevice;

ReadPipelineConfiguration checkedConfiguration() {
    ReadPipelineConfiguration c;
    c.arenaBytes = 1 << 20;
    c.readAheadBytes = 256 << 10;
    c.queueDepth = 4;
    c.waitTimeoutSeconds = 20.0;
    return c;
}

ReadRequest readOf(ReadFileId file, std::uint64_t offset) { return ReadRequest{file, offset, 4096, 0}; }

class ReadFileCheckTest : public ::testing::Test {
protected:
    TemporaryFolder folder{"corvane-read-file-check-"};
    std::string checkedPath = ::corvane::testing::writePatternFile(folder, "checked.bin", 1 << 16);
    std::string otherPath = ::corvane::testing::writePatternFile(folder, "other.bin", 1 << 16);

    static int openedDescriptor(const std::string& path) {
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(descriptor, 0);
        return descriptor;
    }
};

TEST_F(ReadFileCheckTest, RunsOnceAtTheFirstReadOfEachPassWithTheHeldDescriptor) {
    ReadPipeline pipeline(checkedConfiguration(), std::make_unique<ScriptedReadDevice>(ReadScript{}));
    const int descriptor = openedDescriptor(checkedPath);
    std::vector<int> checked;
    const ReadFileId file =
        pipeline.openFile(descriptor, "checked.bin", nullptr, [&](int held) { checked.push_back(held); });
    EXPECT_TRUE(checked.empty());  // registering reads nothing
    for (const ReadTicket& ticket : pipeline.submit({readOf(file, 0), readOf(file, 4096)})) (void)ticket.wait();
    (void)pipeline.submit(readOf(file, 8192)).wait();
    EXPECT_EQ(checked, std::vector<int>{descriptor});
    pipeline.beginPass();
    pipeline.beginPass();
    EXPECT_EQ(checked.size(), 1u);  // a pass that reads the file checks it, one that does not costs nothing
    (void)pipeline.submit(readOf(file, 0)).wait();
    (void)pipeline.submit(readOf(file, 4096)).wait();
    EXPECT_EQ(checked, (std::vector<int>{descriptor, descriptor}));
}

TEST_F(ReadFileCheckTest, ARefusedFileFailsEveryLaterReadInItsWordsAndNoneReachesTheDevice) {
    auto device = std::make_unique<ScriptedReadDevice>(ReadScript{});
    const auto record = device->record();
    ReadPipeline pipeline(checkedConfiguration(), std::move(device));
    bool swapped = false;
    int checks = 0;
    const ReadFileId file = pipeline.openFile(openedDescriptor(checkedPath), "checked.bin", nullptr, [&](int) {
        ++checks;
        if (swapped)
            throw std::runtime_error("'checked.bin' changed while its verification evidence was being checked");
    });
    const ReadFileId other = pipeline.openFile(openedDescriptor(otherPath), "other.bin");
    (void)pipeline.submit(readOf(file, 0)).wait();
    const std::size_t startedBefore = record->started().size();

    swapped = true;
    // Within the pass the file already passed: its reads go on (the next pass's first read checks).
    (void)pipeline.submit(readOf(file, 4096)).wait();
    pipeline.beginPass();
    const std::vector<ReadTicket> tickets = pipeline.submit({readOf(other, 0), readOf(file, 0), readOf(file, 8192)});
    EXPECT_NO_THROW((void)tickets[0].wait());
    for (const std::size_t i : {1u, 2u}) {
        try {
            (void)tickets[i].wait();
            ADD_FAILURE() << "read " << i << " of the refused file landed";
        } catch (const ReadPipelineError& error) {
            EXPECT_EQ(error.value(),
                      ReadPipelineError::Case(ReadPipelineError::FileRefused{
                          "checked.bin", "'checked.bin' changed while its verification evidence was being checked"}));
            EXPECT_STREQ(error.what(), "'checked.bin' changed while its verification evidence was being checked");
        }
    }
    // Refused for good: later passes fail its reads without asking the check again.
    swapped = false;
    pipeline.beginPass();
    EXPECT_THROW((void)pipeline.submit(readOf(file, 0)).wait(), ReadPipelineError);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(record->started().size(), startedBefore + 2);  // the read of the same pass and the other file's
    EXPECT_EQ(pipeline.counters().failed, 3u);
    // Only the other file's landed read is still held (one granule).
    EXPECT_EQ(pipeline.counters().heldBytes, checkedConfiguration().granuleBytes);
}

// A read submitted after its file's check passed may reach the device after the file shrank (a
// read submitted ahead, in the pass before its own): its short read asks the check again, and the
// check's refusal is its failure and every later read's. Where the check still passes, the short
// read stays a short read. Waited for one by one and through a set of completions.
TEST_F(ReadFileCheckTest, AShortReadOfAFileThatShrankAfterItsCheckFailsInTheChecksWords) {
    const std::string words = "'checked.bin' changed while its verification evidence was being checked";
    struct Case {
        const char* name;
        bool checkRefusesAShrunkFile;
        bool throughCompletions;
    };
    for (const Case& c :
         {Case{"ticket", true, false}, Case{"completions", true, true}, Case{"the check still passes", false, false}}) {
        SCOPED_TRACE(c.name);
        const std::string path =
            ::corvane::testing::writePatternFile(folder, std::string("shrinks-") + c.name, 1 << 16);
        ReadPipeline pipeline(checkedConfiguration(), std::make_unique<ScriptedReadDevice>(ReadScript{}));
        int checks = 0;
        const ReadFileId file = pipeline.openFile(openedDescriptor(path), "checked.bin", nullptr, [&](int held) {
            struct stat status {};
            ASSERT_EQ(::fstat(held, &status), 0);
            if (++checks == 1) {
                // The file passes, then shrinks before its read reaches the device.
                ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
                return;
            }
            if (c.checkRefusesAShrunkFile && status.st_size < (1 << 16)) throw std::runtime_error(words);
        });
        std::vector<ReadTicket> tickets = pipeline.submit(std::vector<ReadRequest>{readOf(file, 8192)});
        try {
            if (c.throughCompletions) {
                ReadCompletions completions(tickets);
                (void)completions.next();
            } else {
                (void)tickets[0].wait();
            }
            ADD_FAILURE() << "a read past the shrunk file's end landed";
        } catch (const ReadPipelineError& error) {
            if (c.checkRefusesAShrunkFile) {
                EXPECT_EQ(error.value(), ReadPipelineError::Case(ReadPipelineError::FileRefused{"checked.bin", words}));
            } else {
                EXPECT_TRUE(error.is<ReadPipelineError::ShortRead>()) << error.what();
            }
        }
        EXPECT_EQ(checks, 2);
        // Refused for good once refused: the next pass's read fails without asking the check again.
        pipeline.beginPass();
        if (c.checkRefusesAShrunkFile) {
            EXPECT_THROW((void)pipeline.submit(readOf(file, 0)).wait(), ReadPipelineError);
            EXPECT_EQ(checks, 2);
        }
    }
}

TEST_F(ReadFileCheckTest, AFileWithoutACheckIsNeverChecked) {
    ReadPipeline pipeline(checkedConfiguration(), std::make_unique<ScriptedReadDevice>(ReadScript{}));
    const ReadFileId file = pipeline.openFile(openedDescriptor(checkedPath), "checked.bin");
    pipeline.beginPass();
    EXPECT_NO_THROW((void)pipeline.submit(readOf(file, 0)).wait());
}

}  // namespace
}  // namespace corvane
