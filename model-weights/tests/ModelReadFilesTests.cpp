// A model's files registered with its read pipeline: one open and one registration per path, the
// registered file read through the pipeline, and a file the family's check refuses closed and left
// unregistered (the next use opens it again).
#include "model-weights/reads/ModelReadFiles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

ReadPipelineConfiguration smallPipeline() {
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = configuration.granuleBytes * 4;
    configuration.readAheadBytes = 0;
    configuration.queueDepth = 1;
    configuration.engine = ReadEngine::threads;
    return configuration;
}

struct CountingAccess {
    std::shared_ptr<std::vector<int>> opened = std::make_shared<std::vector<int>>();
    ModelFileAccess access() const {
        ModelFileAccess access = ModelFileAccess::defaultAccess();
        access.opener = [opened = opened](const std::string& path) {
            const int descriptor = ModelFileAccess::defaultAccess().open(path);
            opened->push_back(descriptor);
            return descriptor;
        };
        return access;
    }
};

TEST(ModelReadFiles, EachPathIsOpenedAndRegisteredOnceAndReadsThroughThePipeline) {
    TemporaryFolder folder;
    const std::string a = folder.file("a.bin");
    const std::string b = folder.file("b.bin");
    writeFileAtomically(a, std::string_view("abcdef"));
    writeFileAtomically(b, std::string_view("xyz"));
    ReadPipeline pipeline(smallPipeline());
    const CountingAccess counting;
    ModelReadFiles files(counting.access());

    const ReadFileId first = files.file(pipeline, a);
    EXPECT_EQ(files.file(pipeline, a), first);
    EXPECT_NE(files.file(pipeline, b), first);
    EXPECT_EQ(counting.opened->size(), 2u);
    EXPECT_EQ(files.count(), 2);
    EXPECT_EQ(pipeline.fileBytes(first), 6u);
    const ReadTicket read = pipeline.submit(ReadRequest{first, 2, 3, 0, ReadKind::dense, false});
    const std::span<std::byte> bytes = read.wait();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "cde");
    pipeline.shutdown("the test ended");
}

TEST(ModelReadFiles, AFileTheCheckRefusesIsClosedAndNotRegistered) {
    TemporaryFolder folder;
    const std::string path = folder.file("weights.bin");
    writeFileAtomically(path, std::string_view("abc"));
    ReadPipeline pipeline(smallPipeline());
    const CountingAccess counting;
    ModelReadFiles files(counting.access());
    const auto refuse = [](int, const std::string& refused) { throw std::runtime_error(refused + " is refused"); };

    EXPECT_THROW((void)files.file(pipeline, path, refuse), std::runtime_error);
    ASSERT_EQ(counting.opened->size(), 1u);
    EXPECT_EQ(::fcntl(counting.opened->front(), F_GETFD), -1) << "the refused descriptor is still open";
    EXPECT_EQ(files.count(), 0);
    (void)files.file(pipeline, path);
    EXPECT_EQ(counting.opened->size(), 2u);
    EXPECT_EQ(files.count(), 1);
    pipeline.shutdown("the test ended");
}

TEST(ModelReadFiles, AnAccessWithoutAnOpenerOpensAsTheDefaultDoes) {
    TemporaryFolder folder;
    const std::string path = folder.file("weights.bin");
    writeFileAtomically(path, std::string_view("abc"));
    ReadPipeline pipeline(smallPipeline());
    ModelReadFiles files(ModelFileAccess{});
    EXPECT_EQ(pipeline.fileBytes(files.file(pipeline, path)), 3u);
    pipeline.shutdown("the test ended");
}

}  // namespace
}  // namespace corvane
