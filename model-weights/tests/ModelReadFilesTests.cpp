// A model's files registered with its read pipeline: one open and one registration per path, the
// registered file read through the pipeline, and a file the family's check refuses closed and left
// unregistered (the next use opens it again).
#include "model-weights/reads/ModelReadFiles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

TEST(ModelReadFiles, AnAccessWithoutAnOpenerOpensAsTheDefaultDoes) {
    ReadFilesRig rig;
    ModelReadFiles files(ModelFileAccess{});
    EXPECT_EQ(rig.pipeline.fileBytes(files.file(rig.pipeline, rig.b)), 3u);
}

}  // namespace
}  // namespace corvane
