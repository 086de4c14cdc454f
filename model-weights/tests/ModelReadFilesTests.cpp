// A model's files registered with its read pipeline: one open and one registration per path, the
// registered file read through the pipeline, and a file the family's check refuses closed and left
// unregistered (the next use opens it again).
#include "model-weights/reads/ModelReadFiles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "model-weights/tests/TwoWeightFiles.hpp"

namespace corvane {
namespace {

// Two weight files, a small pipeline and an access that notes every descriptor it opens.
struct ReadFilesRig : TwoWeightFiles {
    ReadPipeline pipeline{fourGranulePipeline()};
    std::shared_ptr<std::vector<int>> opened = std::make_shared<std::vector<int>>();

    ~ReadFilesRig() { pipeline.shutdown("the test ended"); }
    ModelFileAccess countingAccess() const {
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
    ReadFilesRig rig;
    ModelReadFiles files(rig.countingAccess());
    const ReadFileId first = files.file(rig.pipeline, rig.a);
    EXPECT_EQ(files.file(rig.pipeline, rig.a), first);
    EXPECT_NE(files.file(rig.pipeline, rig.b), first);
    EXPECT_EQ(rig.opened->size(), 2u);
    EXPECT_EQ(files.count(), 2);
    EXPECT_EQ(rig.pipeline.fileBytes(first), 6u);
    const ReadTicket read = rig.pipeline.submit(ReadRequest{first, 2, 3, 0, ReadKind::dense, false});
    const std::span<std::byte> bytes = read.wait();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "cde");
}

TEST(ModelReadFiles, AFileTheCheckRefusesIsClosedAndNotRegistered) {
    ReadFilesRig rig;
    ModelReadFiles files(rig.countingAccess());
    const auto refuse = [](int, const std::string& refused) { throw std::runtime_error(refused + " is refused"); };
    EXPECT_THROW((void)files.file(rig.pipeline, rig.a, refuse), std::runtime_error);
    ASSERT_EQ(rig.opened->size(), 1u);
    EXPECT_EQ(::fcntl(rig.opened->front(), F_GETFD), -1) << "the refused descriptor is still open";
    EXPECT_EQ(files.count(), 0);
    (void)files.file(rig.pipeline, rig.a);
    EXPECT_EQ(rig.opened->size(), 2u);
    EXPECT_EQ(files.count(), 1);
}

// Decoded contents "0123456789" of a six-byte stored file, counting the ranges it is asked for.
class DigitsSource final : public DecodedRangeSource {
public:
    std::uint64_t decodedBytes() const override { return 10; }
    std::uint64_t storedBytes() const override { return 6; }
    std::uint64_t readDecodedRange(std::int32_t, std::uint64_t offset, std::int64_t length,
                                   std::byte* destination) override {
        for (std::int64_t i = 0; i < length; ++i) destination[i] = std::byte('0' + offset + i);
        ++ranges;
        return 6;
    }
    std::atomic<int> ranges = 0;
};

TEST(ModelReadFiles, ACodedFileIsReadThroughItsDecodedSource) {
    ReadFilesRig rig;
    ModelReadFiles files(rig.countingAccess());
    const auto source = std::make_shared<DigitsSource>();
    const ReadFileId coded = files.file(rig.pipeline, rig.a, {}, source);
    EXPECT_EQ(rig.pipeline.fileBytes(coded), 10u);
    const ReadTicket read = rig.pipeline.submit(ReadRequest{coded, 4, 3, 0, ReadKind::dense, false});
    const std::span<std::byte> bytes = read.wait();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "456");
    EXPECT_EQ(source->ranges.load(), 1);
    // The path stays registered with its source: a later use without one reads the same way.
    EXPECT_EQ(files.file(rig.pipeline, rig.a), coded);
    EXPECT_EQ(rig.opened->size(), 1u);
}

TEST(ModelReadFiles, AnAccessWithoutAnOpenerOpensAsTheDefaultDoes) {
    ReadFilesRig rig;
    ModelReadFiles files(ModelFileAccess{});
    EXPECT_EQ(rig.pipeline.fileBytes(files.file(rig.pipeline, rig.b)), 3u);
}

}  // namespace
}  // namespace corvane
