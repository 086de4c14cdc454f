// A verified file held open for a run and read through the read pipeline with the authority's
// recheck as its check: whatever happens to the file while it is held (swapped by a rename over
// it, truncated, grown, rewritten in place, deleted, made unreadable) is refused at the next pass's
// first read of it, in the authority's words naming it, while the other files read on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "storage/pipeline/ReadPipeline.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/tests/ArtifactFolderFixture.hpp"

namespace corvane {
namespace {

using testing_support::ArtifactFolder;
using testing_support::TestProbes;
using FE = ArtifactFilesystemEvidenceError;

const std::string heldPath = "layers/0.bin";

struct HeldFileFault {
    std::string name;
    std::function<void(const std::string& path)> apply;
};

std::ostream& operator<<(std::ostream& out, const HeldFileFault& fault) { return out << fault.name; }

// A file of its own (another inode) with `content` and `mode`, renamed over `path`.
void renameOver(const std::string& path, const std::string& content, mode_t mode) {
    testing_support::writeFile(path + ".new", content);
    ASSERT_EQ(::chmod((path + ".new").c_str(), mode), 0);
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

const HeldFileFault heldFileFaults[] = {
    {"swappedSameSizeSameBytes", [](const std::string& p) { renameOver(p, std::string(300, 'w'), 0644); }},
    {"swappedSameSizeOtherBytes", [](const std::string& p) { renameOver(p, std::string(300, 'x'), 0644); }},
    {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 10), 0); }},
    {"grown", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 4096), 0); }},
    {"rewrittenInPlace",
     [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "z", 1, 7), 1);
         ::close(fd);
     }},
    {"deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
    {"madeUnreadable", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0), 0); }},
    // Root reads a mode-000 file anyway; one put in its place is still another file.
    {"replacedByAnUnreadableFile", [](const std::string& p) { renameOver(p, std::string(300, 'w'), 0); }},
};

class HeldFileRecheck : public ::testing::TestWithParam<HeldFileFault> {
protected:
    ArtifactFolder artifact;
    TestProbes probes;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority = ArtifactRuntimeAuthority::make(
        ArtifactVerificationRoot::open({"models", "K3"}, artifact.location.path()), artifact.evidence(), probes);

    static ReadPipelineConfiguration configuration() {
        ReadPipelineConfiguration c;
        c.arenaBytes = 1 << 20;
        c.engine = ReadEngine::threads;
        return c;
    }
    ReadFileId registered(ReadPipeline& pipeline, const std::string& path) {
        return pipeline.openFile(
            authority->openFileDescriptor(path).release(), path, nullptr,
            [granted = authority, path](int descriptor) { granted->recheckOpenFile(path, descriptor); });
    }
};

std::string landedText(const ReadTicket& ticket) {
    const auto bytes = ticket.wait();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST_P(HeldFileRecheck, IsRefusedAtTheNextPassFirstReadNamingTheFile) {
    ReadPipeline pipeline(configuration());
    const ReadFileId held = registered(pipeline, heldPath);
    const ReadFileId other = registered(pipeline, "layers/1.bin");
    const auto read = [&](ReadFileId file) { return pipeline.submit(ReadRequest{file, 0, 8, 0}); };
    const OwnedDescriptor direct = authority->openFileDescriptor(heldPath);
    ASSERT_EQ(landedText(read(held)), std::string(8, 'w'));
    ASSERT_NO_THROW(authority->recheckOpenFile(heldPath, direct.get()));

    GetParam().apply(artifact.path(heldPath));

    try {
        authority->recheckOpenFile(heldPath, direct.get());
        ADD_FAILURE() << "the recheck passed";
    } catch (const FE& error) {
        EXPECT_EQ(error.errorCase(), FE::Case(FE::Changed{heldPath}));
    }
    pipeline.beginPass();
    try {
        (void)read(held).wait();
        ADD_FAILURE() << "the held file was read";
    } catch (const ReadPipelineError& error) {
        EXPECT_EQ(error.value(),
                  ReadPipelineError::Case(ReadPipelineError::FileRefused{heldPath, FE(FE::Changed{heldPath}).what()}));
        EXPECT_NE(std::string(error.what()).find("'layers/0.bin'"), std::string::npos) << error.what();
    }
    EXPECT_EQ(landedText(read(other)), std::string(8, 'v'));
}

INSTANTIATE_TEST_SUITE_P(Table, HeldFileRecheck, ::testing::ValuesIn(heldFileFaults),
                         [](const auto& info) { return info.param.name; });

TEST(HeldFileRecheckTest, IntactFilesPassEveryPassAndOnlyVerifiedPathsAreRechecked) {
    ArtifactFolder artifact;
    TestProbes probes;
    const auto authority = ArtifactRuntimeAuthority::make(
        ArtifactVerificationRoot::open({"models", "K3"}, artifact.location.path()), artifact.evidence(), probes);
    const OwnedDescriptor held = authority->openFileDescriptor(heldPath);
    for (int pass = 0; pass < 3; ++pass) EXPECT_NO_THROW(authority->recheckOpenFile(heldPath, held.get()));
    // Another verified file's descriptor is not this path's file.
    const OwnedDescriptor other = authority->openFileDescriptor("layers/1.bin");
    EXPECT_THROW(authority->recheckOpenFile(heldPath, other.get()), FE);
    try {
        authority->recheckOpenFile("layers/2.bin", held.get());
        ADD_FAILURE() << "an unverified path was rechecked";
    } catch (const FE& error) {
        EXPECT_EQ(error.errorCase(), FE::Case(FE::InvalidPath{"layers/2.bin"}));
    }
}

}  // namespace
}  // namespace corvane
