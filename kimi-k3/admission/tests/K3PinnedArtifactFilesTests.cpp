/*
 * Pins a small hand-written artifact folder and checks which files the pin accepts and how it
 * answers requests for others. The fixture writes the folder anew for each test, and reads go
 * through descriptors opened by the pin. Both the bytes read and a refusal come back as one
 * string, which the tests compare. The parameterised cases change the folder after the pin was
 * taken, whereas the last two tests spoil it beforehand, so that pinning itself must fail.
 */
#include "kimi-k3/admission/K3PinnedArtifactFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "kimi-k3/admission/tests/AdmissionFixtures.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using namespace admission_testing;

class PinnedFilesTest : public ::testing::Test {
protected:
    TemporaryFolder location{"corvane-k3-pinned-"};
    fs::path artifact = fs::path(location.path()) / "K3";

    // The contents differ in length and letter, 100 times 'f' against 64 times 'w', so a
    // descriptor opened on the wrong file would show in the comparison.
    void SetUp() override {
        writeFile(artifact / "config.json", k3ConfigDocument().dump());
        writeFile(artifact / "tokenizer.json", "{}");
        writeFile(artifact / "global/final.bin", std::string(100, 'f'));
        writeFile(artifact / "layer00/manifest.json", "{\"layer\":0}");
        writeFile(artifact / "layer00/layer00-w1.mxfp4tile", std::string(64, 'w'));
    }

    // The bytes read through a descriptor the pin opened, or the refusal's text.
    static std::string readThrough(const K3PinnedArtifactFiles& pinned, const std::string& path) {
        // The bytes leave by way of an exception, because outcome turns exceptions into text. A
        // successful read therefore starts with "other: ", the label for a plain runtime_error,
        // and a refusal by the pin starts with "RunError: ".
        return outcome([&] {
            const int fd = pinned.open(path);
            // The descriptor handed out must be in blocking mode, whatever flags were used to open
            // it.
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << path;
            char bytes[256];
            const ssize_t read = ::pread(fd, bytes, sizeof bytes, 0);
            ::close(fd);
            // A failed pread returns -1, which is raised to 0 here; converted to size_t directly
            // it would become a huge length. The test files have at most 100 bytes and fit the
            // buffer in one read.
            throw std::runtime_error(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(read, 0))));
        });
    }
};

TEST_F(PinnedFilesTest, PinsWhatARunReadsAndOpensItByAbsoluteOrRelativePath) {
    fs::create_symlink("/dev/zero", artifact / "global/lm_head.bin");
    // An ordinary read-only open of a FIFO waits until a writer appears. Nothing ever writes to
    // this one, so a pin that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((artifact / "global/embed_tokens.bin").c_str(), 0600), 0);
    // The added slash must not survive into root(), or the absolute paths built from it would not
    // match.
    const auto pinned = K3PinnedArtifactFiles::pin(artifact.string() + "/");
    EXPECT_EQ(pinned->root(), artifact.string());
    // The tokenizer is not a run's to read; the link and the FIFO are not regular files.
    EXPECT_EQ(pinned->paths(), (std::vector<std::string>{"config.json", "global/final.bin",
                                                         "layer00/layer00-w1.mxfp4tile", "layer00/manifest.json"}));
    EXPECT_EQ(readThrough(*pinned, "global/final.bin"), "other: " + std::string(100, 'f'));
    EXPECT_EQ(readThrough(*pinned, (artifact / "layer00/layer00-w1.mxfp4tile").string()),
              "other: " + std::string(64, 'w'));
    // A file beside the run's may change; the pinned ones are still current.
    writeFile(artifact / "tokenizer.json", "{\"changed\":true}");
    EXPECT_NO_THROW(pinned->requireAllCurrent());
}

// A request for something the pin does not hold. The make function runs between pinning and
// opening; where it does nothing, the path itself is the reason for the refusal.
struct UnpinnedCase {
    std::string name;
    std::string path;  // relative to the artifact, or absolute when it starts with "/"
    std::function<void(const fs::path& artifact)> make;
    std::string expected;  // "<root>" stands for the artifact's path
};

// GoogleTest finds this by name and uses it to print the case in its messages.
void PrintTo(const UnpinnedCase& c, std::ostream* out) { *out << c.name; }

class PinnedFilesRefusal : public PinnedFilesTest, public ::testing::WithParamInterface<UnpinnedCase> {};

TEST_P(PinnedFilesRefusal, RefusesWhatWasNotPinnedInWords) {
    const auto pinned = K3PinnedArtifactFiles::pin(artifact.string());
    // Must come after the pin, since the cases are about files that appeared or moved once the pin
    // was taken.
    GetParam().make(artifact);
    const auto withRoot = [this](std::string text) {
        // Replaces each mark in turn; 6 is the length of "<root>". The search restarts at the
        // front, which ends because the artifact's path does not contain the mark itself.
        for (std::size_t at = text.find("<root>"); at != std::string::npos; at = text.find("<root>")) {
            text.replace(at, 6, artifact.string());
        }
        return text;
    };
    // Compares the whole sentence, so the wording and the spelling of the path are both fixed by
    // these cases.
    EXPECT_EQ(readThrough(*pinned, withRoot(GetParam().path)), withRoot(GetParam().expected));
}

const std::string asTheyStood = "; the chat reads only the artifact's files as they stood when it began";
const std::string notAmongThem = "was not among the artifact's regular files when the chat began";

// The last case starts with the root's own text and then leaves it through "..", and its target
// K3x also begins with the folder's name. A plain comparison of prefixes would accept it, and the
// refusal still quotes the path as it was asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinnedFilesRefusal,
    ::testing::Values(
        UnpinnedCase{
            "AFileAddedSince", "layer00/layer00-w2.mxfp4tile",
            [](const fs::path& a) { writeFile(a / "layer00/layer00-w2.mxfp4tile", "new"); },
            "RunError: the artifact is not ready: <root>/layer00/layer00-w2.mxfp4tile " + notAmongThem + asTheyStood},
        UnpinnedCase{"AFifoAddedSince", "layer00/layer00-w3.mxfp4tile",
                     [](const fs::path& a) { ::mkfifo((a / "layer00/layer00-w3.mxfp4tile").c_str(), 0600); },
                     "RunError: the artifact is not ready: <root>/layer00/layer00-w3.mxfp4tile is a FIFO, not a "
                     "regular file, and it " +
                         notAmongThem + asTheyStood},
        UnpinnedCase{"AMissingFile", "global/lm_head.bin", [](const fs::path&) {},
                     "RunError: the artifact is not ready: <root>/global/lm_head.bin is missing from the artifact, "
                     "and it " +
                         notAmongThem + asTheyStood},
        UnpinnedCase{"AFolderSwappedForALink", "global/final.bin",
                     [](const fs::path& a) {
                         // The same bytes remain reachable under the old path, but now by way of a
                         // link. The refusal thus depends on the link alone, not on a missing or
                         // altered file.
                         fs::rename(a / "global", a / "global-moved");
                         fs::create_directory_symlink(a / "global-moved", a / "global");
                     },
                     "RunError: the artifact is not ready: <root>/global/final.bin is a symbolic link (or lies "
                     "below one), which an artifact may not hold" +
                         asTheyStood},
        UnpinnedCase{"APathOutsideTheFolder", "/etc/hostname", [](const fs::path&) {},
                     "RunError: the artifact is not ready: /etc/hostname lies outside the artifact folder <root>"},
        UnpinnedCase{"APathLeavingTheFolder", "<root>/../K3x/config.json", [](const fs::path&) {},
                     "RunError: the artifact is not ready: <root>/../K3x/config.json lies outside the artifact "
                     "folder <root>"}),
    [](const ::testing::TestParamInfo<UnpinnedCase>& info) { return info.param.name; });

// The link leads to a complete artifact, so nothing but the link in the last step of the path can
// cause this refusal.
TEST_F(PinnedFilesTest, RefusesALinkAsTheFolderItself) {
    const fs::path link = fs::path(location.path()) / "K3-link";
    fs::create_directory_symlink(artifact, link);
    const std::string refusal = outcome([&] { (void)K3PinnedArtifactFiles::pin(link.string()); });
    EXPECT_TRUE(refusal.starts_with("RunError: the artifact is not ready: the artifact folder " + link.string() +
                                    " cannot be opened as a folder"))
        << refusal;
}

TEST_F(PinnedFilesTest, RefusesAFileWithASecondHardLinkByName) {
    // The second name lies outside the artifact. The link count belongs to the file and not to the
    // folder, so the pin can see it without finding the other name.
    fs::create_hard_link(artifact / "global/final.bin", fs::path(location.path()) / "elsewhere.bin");
    const std::string refusal = outcome([&] { (void)K3PinnedArtifactFiles::pin(artifact.string()); });
    EXPECT_TRUE(refusal.starts_with("RunError: the artifact is not ready: " + (artifact / "global/final.bin").string() +
                                    " cannot be pinned: "))
        << refusal;
    EXPECT_NE(refusal.find("2 hard links"), std::string::npos) << refusal;
}

}  // namespace
}  // namespace corvane
