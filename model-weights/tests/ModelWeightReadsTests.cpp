// A model's weight reads: over a run's pipeline, which they never end, or over one of their own,
// made only at the first read from a configuration checked up front and shut down when the reads
// end; each file registered once whatever reads it, and a read's refusal queueing nothing.
#include "model-weights/reads/ModelWeightReads.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "model-weights/tests/TwoWeightFiles.hpp"

namespace corvane {
namespace {

// Waits for the read and copies its bytes out. The ticket must live through the call; a temporary
// from submit(...).front() does, since its vector lasts to the end of the full expression.
std::string landedText(const ReadTicket& ticket) {
    const std::span<std::byte> bytes = ticket.wait();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(ModelWeightReads, ReadsOfSeveralFilesRegisterEachOnceAndLandInOrder) {
    TwoWeightFiles files;
    ModelWeightReads reads(fourGranulePipeline(), ModelFileAccess::defaultAccess(), "the test ended");
    // Each read gives path, offset and length first. Offset 1 and length 3 in "abcdef" is "bcd",
    // and the tickets follow the order of this list even though it returns to the first file.
    const std::vector<ReadTicket> tickets = reads.submit({{files.a, 1, 3, ReadKind::dense, 0, false},
                                                          {files.b, 0, 2, ReadKind::expert, 1, false},
                                                          {files.a, 4, 2, ReadKind::dense, 2, true}});
    ASSERT_EQ(tickets.size(), 3u);
    EXPECT_EQ(tickets[1].request().kind, ReadKind::expert);
    EXPECT_EQ(tickets[2].request().priority, 2);
    EXPECT_EQ(landedText(tickets[0]), "bcd");
    EXPECT_EQ(landedText(tickets[1]), "xy");
    EXPECT_EQ(landedText(tickets[2]), "ef");
    EXPECT_EQ(reads.fileCount(), 2);
    EXPECT_EQ(reads.fileBytes(files.b), 3u);
    // Asking for the length of a file already in use adds no second registration.
    EXPECT_EQ(reads.fileCount(), 2);
}

TEST(ModelWeightReads, AnOwnPipelineIsMadeAtTheFirstReadAndShutDownWithTheReads) {
    TwoWeightFiles files;
    std::shared_ptr<ReadPipeline> made;
    {
        ModelWeightReads reads(fourGranulePipeline(), ModelFileAccess::defaultAccess(), "the test's reads ended");
        EXPECT_EQ(reads.madePipeline(), nullptr);
        ASSERT_TRUE(reads.deferredConfiguration().has_value());
        // An empty list returns no tickets and does not count as a first read.
        EXPECT_TRUE(reads.submit({}).empty());
        EXPECT_EQ(reads.madePipeline(), nullptr) << "no read made the pipeline";
        EXPECT_EQ(landedText(reads.submit({{files.a, 0, 1}}).front()), "a");
        // This shared pointer keeps the pipeline object alive past the reads, so its shut-down
        // state can be tried after the block.
        made = reads.madePipeline();
        ASSERT_NE(made, nullptr);
        EXPECT_FALSE(reads.deferredConfiguration().has_value());
    }
    // Shut down: it takes no more files.
    EXPECT_THROW((void)made->openFile(ModelFileAccess::defaultAccess().open(files.b), files.b), ReadPipelineError);
}

TEST(ModelWeightReads, ARunsPipelineOutlivesTheReads) {
    TwoWeightFiles files;
    auto pipeline = std::make_shared<ReadPipeline>(fourGranulePipeline());
    {
        ModelWeightReads reads(pipeline, ModelFileAccess::defaultAccess());
        EXPECT_EQ(reads.madePipeline(), pipeline);
        EXPECT_FALSE(reads.deferredConfiguration().has_value());
        EXPECT_EQ(landedText(reads.submit({{files.a, 0, 2}}).front()), "ab");
    }
    // The pipeline still takes a new file and reads it after the reads are gone, so ending it is
    // left to the test.
    const ReadFileId file = pipeline->openFile(ModelFileAccess::defaultAccess().open(files.b), files.b);
    EXPECT_EQ(landedText(pipeline->submit(ReadRequest{file, 0, 3, 0, ReadKind::dense, false})), "xyz");
    pipeline->shutdown("the test ended");
}

TEST(ModelWeightReads, RefusalsComeBeforeAnythingIsQueued) {
    TwoWeightFiles files;
    // A null pipeline is refused in the constructor, not at the first read.
    EXPECT_THROW(ModelWeightReads(std::shared_ptr<ReadPipeline>(), ModelFileAccess::defaultAccess()),
                 std::invalid_argument);
    ReadPipelineConfiguration unaddressable = fourGranulePipeline();
    // The configuration is checked at construction too, although no pipeline would be made from it
    // until a read.
    unaddressable.arenaBytes = 0;
    EXPECT_ANY_THROW(ModelWeightReads(unaddressable, ModelFileAccess::defaultAccess(), "unused"));

    ModelWeightReads reads(fourGranulePipeline(), ModelFileAccess::defaultAccess(), "the test ended");
    // A missing file anywhere in the list queues none of the reads before it.
    EXPECT_ANY_THROW((void)reads.submit({{files.a, 0, 1}, {files.folder.file("missing.bin"), 0, 1}}));
    // The first read in the list was valid on its own, yet the dense request count is still 0:
    // every file is resolved before any read is submitted.
    EXPECT_EQ(reads.pipeline()->counters().kinds[static_cast<std::size_t>(ReadKind::dense)].requests, 0u);
    const auto refuse = [](int, const std::string& path) { throw std::runtime_error(path + " is refused"); };
    EXPECT_THROW((void)reads.file(files.b, refuse), std::runtime_error);
    // The one file counted is the first of the failed list, which stays registered although its
    // read was never queued. The missing file and the refused one are not counted.
    EXPECT_EQ(reads.fileCount(), 1);
}

}  // namespace
}  // namespace corvane
