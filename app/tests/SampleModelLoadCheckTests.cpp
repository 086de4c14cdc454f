// The sample tool's check that a folder loads before any record is written: a generated tiny K3
// checkpoint passes and gets its record; a folder whose configuration, rank file, layer files or
// final norms are garbage, empty, a FIFO or a link is refused naming the file and what is wrong,
// and nothing (no record, no index) is written for it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/sample/SampleModelFolder.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the check
// that follows reads the finished file. Truncating means that an empty string leaves an empty
// file.
void loadCheckWrite(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A writable copy of the unit preset's checkpoint with its plain artifact.
struct GeneratedSampleFolder {
    // The order of these members matters: folder is built from root and artifact from folder, and
    // members are initialised in the order they are declared.
    TemporaryFolder root{"corvane-app-sample-load-"};
    fs::path folder = fs::path(root.path()) / "k3-chat";
    fs::path artifact = folder / "artifact";

    GeneratedSampleFolder() {
        // The static keeps one published checkpoint for the whole test process, while each fixture
        // copies it into its own folder. Damage done by one case therefore does not reach the
        // next.
        static const k3generator::PublishedTinyK3 published = k3generator::cachedPublishedUnitTinyK3(1);
        testing_support::copyTestArtifact(published.checkpoint.folder, folder);
    }
    // Every regular file below the artifact's layer folders except their manifests.
    std::vector<fs::path> layerFiles() const {
        std::vector<fs::path> files;
        for (const auto& layer : fs::directory_iterator(artifact)) {
            // Only directories whose name starts with "layer" are entered, which leaves out the
            // global folder and the loose files at the top.
            if (!layer.is_directory() || !layer.path().filename().string().starts_with("layer")) continue;
            for (const auto& entry : fs::recursive_directory_iterator(layer.path())) {
                // Manifests are skipped so that a case can damage the layer data while its
                // manifest still reads well.
                if (entry.is_regular_file() && entry.path().filename() != "manifest.json")
                    files.push_back(entry.path());
            }
        }
        return files;
    }
};

// The load check runs alone first, so a failure there is told apart from a failure to write the
// record.
TEST(SampleModelLoadChecks, AGeneratedCheckpointLoadsAndGetsItsRecord) {
    GeneratedSampleFolder sample;
    EXPECT_NO_THROW(checkSampleModelLoads(sample.folder.string()));
    const SampleModelRecord record = writeSampleModelFiles(sample.folder.string());
    EXPECT_FALSE(record.files.empty());
    EXPECT_TRUE(fs::is_regular_file(sample.folder / sampleModelRecordFileName));
    // A finished sample (with the index, licence and rank file in its artifact) loads again.
    EXPECT_EQ(writeSampleModelFiles(sample.folder.string()), record);
}

// One way of damaging a good folder, with the words the refusal must contain. The damage runs on a
// fresh copy before anything is written.
struct LoadRefusalCase {
    const char* name;
    std::function<void(const GeneratedSampleFolder&)> damage;
    std::vector<std::string> expected;  // pieces of the refusal, in any order
};

class SampleModelLoadRefusal : public ::testing::TestWithParam<LoadRefusalCase> {};

TEST_P(SampleModelLoadRefusal, IsRefusedAndNothingIsWritten) {
    GeneratedSampleFolder sample;
    GetParam().damage(sample);
    std::error_code ignored;
    // The copied checkpoint may already hold an index, so the test notes its presence now and
    // compares afterwards instead of demanding that there is none.
    const bool hadIndex = fs::exists(sample.artifact / "index.json", ignored);
    try {
        writeSampleModelFiles(sample.folder.string());
        // Reached only when nothing was thrown. An exception of another type is not caught below
        // and fails the test as well.
        FAIL() << "a record was written";
    } catch (const SampleModelError& error) {
        for (const std::string& piece : GetParam().expected)
            EXPECT_NE(std::string(error.what()).find(piece), std::string::npos) << error.what();
    }
    // A refusal must come before the first write: no record, no licence text, and an index only if
    // one was there already.
    EXPECT_FALSE(fs::exists(sample.folder / sampleModelRecordFileName, ignored));
    EXPECT_EQ(fs::exists(sample.artifact / "index.json", ignored), hadIndex);
    EXPECT_FALSE(fs::exists(sample.artifact / "LICENSE", ignored));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SampleModelLoadRefusal,
    ::testing::Values(
        LoadRefusalCase{"EmptyConfiguration",
                        [](const GeneratedSampleFolder& s) { loadCheckWrite(s.artifact / "config.json", ""); },
                        {"config.json does not load"}},
        LoadRefusalCase{"RandomBytesAsTokenizer",
                        [](const GeneratedSampleFolder& s) {
                            std::string bytes;
                            // A fixed sequence, so each run sees the same bytes: 11, 48, 85, 122,
                            // 159, 196, 233, then 270 % 256 = 14. As 37 is odd, the 100 values are
                            // all different, and many lie outside ASCII.
                            for (int i = 0; i < 100; ++i) bytes += static_cast<char>((i * 37 + 11) % 256);
                            loadCheckWrite(s.folder / "tiktoken.model", bytes);
                        },
                        {"tiktoken.model does not load"}},
        LoadRefusalCase{"EmptyFinalNorms",
                        [](const GeneratedSampleFolder& s) { loadCheckWrite(s.artifact / "global" / "final.bin", ""); },
                        {"final.bin does not load"}},
        LoadRefusalCase{
            "GarbageLayerManifest",
            [](const GeneratedSampleFolder& s) { loadCheckWrite(s.artifact / "layer00" / "manifest.json", "{}"); },
            {"layers does not load"}},
        LoadRefusalCase{"GarbageTileHeaders",
                        [](const GeneratedSampleFolder& s) {
                            for (const fs::path& file : s.layerFiles()) {
                                // Opening for both reading and writing keeps the contents, where
                                // an output stream alone would empty the file. Only the first 64
                                // bytes are overwritten, so a file at least that long keeps its
                                // size and only its start is garbage.
                                std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
                                out << std::string(64, 'Z');
                            }
                        },
                        {"does not load"}},
        LoadRefusalCase{"FinalNormsAsAFIFO",
                        [](const GeneratedSampleFolder& s) {
                            const fs::path path = s.artifact / "global" / "final.bin";
                            // mkfifo fails if the name exists, so the real file goes first.
                            // Opening a FIFO for reading normally blocks until a writer appears,
                            // so the check has to look at the kind of file before opening it, or
                            // this case would hang.
                            fs::remove(path);
                            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                        },
                        {"final.bin is a FIFO, not a regular file", "needs a regular file there"}},
        LoadRefusalCase{"ConfigurationAsALinkToDevZero",
                        [](const GeneratedSampleFolder& s) {
                            const fs::path path = s.artifact / "config.json";
                            // Like mkfifo, symlink needs the name to be free. Reading /dev/zero
                            // never reaches an end, so the link has to be refused as a link and
                            // not followed and read.
                            fs::remove(path);
                            ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
                        },
                        {"config.json is a symbolic link"}},
        LoadRefusalCase{"MissingRankFile",
                        [](const GeneratedSampleFolder& s) { fs::remove(s.folder / "tiktoken.model"); },
                        {"tiktoken.model is missing"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
