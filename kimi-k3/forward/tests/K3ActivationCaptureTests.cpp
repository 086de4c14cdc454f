/*
 * Checks the capture sink from both ends: the exact bytes makeNpy produces for several shapes, and
 * the files, entries and index that a capture object leaves in a temporary folder. The layout
 * tests call the static function alone and take the header apart byte by byte. The other tests run
 * capture and note first, then writeIndex where the index matters, and read the results back from
 * disk, so that recorded sizes and digests are compared with real file content.
 */
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kimi-k3/forward/testing/K3ActivationCapture.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {
namespace {

struct NpyCase {
    const char* name;
    std::vector<std::int64_t> shape;
    // Where the values start: 10 bytes of magic, version and length field, plus the padded header.
    std::size_t dataOffset;
    // The shape as the header spells it, with a comma after every number and no spaces.
    std::string shapeText;
    friend std::ostream& operator<<(std::ostream& out, const NpyCase& c) { return out << c.name; }
};

class NpyLayout : public ::testing::TestWithParam<NpyCase> {};

TEST_P(NpyLayout, PadsTheHeaderToSixtyFourBytes) {
    const auto& c = GetParam();
    // Starting at 1 makes the empty shape count one value, so the scalar file is 128 + 4 = 132
    // bytes.
    std::int64_t count = 1;
    for (const auto d : c.shape) count *= d;
    const std::vector<float> values(static_cast<std::size_t>(count), 1.5f);
    const std::string bytes = K3ActivationCapture::makeNpy(values, c.shape, "x.npy");
    ASSERT_EQ(bytes.size(), c.dataOffset + 4 * values.size());
    // The explicit length of 8 is needed because the version ends in a zero byte, at which a plain
    // C string would stop.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // The length is stored low byte first. The unsigned casts matter for the 192-byte case: its
    // header length is 182, which a signed char would read as -74.
    const std::size_t headerLength =
        static_cast<unsigned char>(bytes[8]) | (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
    EXPECT_EQ(headerLength + 10, c.dataOffset);
    const std::string header = bytes.substr(10, headerLength);
    // The text around the shape takes 53 characters. For "(2,3,)" that gives 59, and with the 10
    // leading bytes and the newline 70, which pads to 128. The 66-character shape reaches 130 and
    // so needs 192.
    const std::string fixed = "{'descr': '<f4', 'fortran_order': False, 'shape': " + c.shapeText + ", }";
    EXPECT_EQ(header.substr(0, fixed.size()), fixed);
    EXPECT_EQ(header.back(), '\n');
    // The first character after the dictionary that is not a space must be the final newline, so
    // the padding is spaces throughout.
    EXPECT_EQ(header.find_first_not_of(' ', fixed.size()), headerLength - 1);
    // 1.5 is 0x3FC00000 as a float32, hence 00 00 c0 3f in little-endian order.
    EXPECT_EQ(bytes.substr(c.dataOffset, 4), std::string("\x00\x00\xc0\x3f", 4));
}

INSTANTIATE_TEST_SUITE_P(Shapes, NpyLayout,
                         ::testing::Values(NpyCase{"twoByThree", {2, 3}, 128, "(2,3,)"},
                                           NpyCase{"scalar", {}, 128, "()"}, NpyCase{"vector", {5}, 128, "(5,)"},
                                           // 32 ones make a shape text of 66 characters.
                                           NpyCase{"longShapeText", std::vector<std::int64_t>(32, 1), 192,
                                                   "(" +
                                                       [] {
                                                           std::string s;
                                                           for (int i = 0; i < 32; ++i) s += "1,";
                                                           return s;
                                                       }() +
                                                       ")"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NpyLayout, AHeaderBeyondSixtyFiveThousandBytesIsRefused) {
    // Each dimension adds "1," to the header, so 40,000 of them take 80,000 characters, past the
    // 65,535 limit, while their product still matches the single value passed.
    const std::vector<std::int64_t> shape(40000, 1);
    try {
        K3ActivationCapture::makeNpy({1.0f}, shape, "layer00.wide.npy");
        FAIL();
    } catch (const K3ActivationCaptureError& error) {
        // rfind with position 0 tests for a prefix, which leaves the reason after the file name
        // open.
        EXPECT_EQ(std::string(error.what()).rfind("activation capture could not write layer00.wide.npy: ", 0), 0u);
    }
}

TEST(ActivationCapture, WritesWantedLayersAndAnIndexWithDigests) {
    TemporaryFolder folder;
    // Neither "nested" nor "capture" exists yet, so the constructor has to create both levels.
    const std::string directory = folder.path() + "/nested/capture";
    K3ActivationCapture capture(directory, {3, 5});
    EXPECT_TRUE(capture.wantsLayer(3));
    EXPECT_FALSE(capture.wantsLayer(4));
    const std::vector<float> values{1, 2, 3, 4, 5, 6};
    // The input is bfloat16, but the file must hold float32: 128 + 6 × 4 = 152 bytes, where
    // two-byte values would give 140.
    capture.capture(3, "attn_res_pre.probs", tensor::array(values.data(), tensor::Shape{2, 3}, tensor::bfloat16));
    capture.capture(4, "ignored", tensor::array(values.data(), tensor::Shape{6}, tensor::float32));
    capture.note(5, "moe.selected_expert_ids", {{1, 2}});
    // A second note under the same layer and name replaces the first, and the note for unwanted
    // layer 4 below is dropped; the index check on "expert_ids" relies on both.
    capture.note(5, "moe.selected_expert_ids", {{3, 4}, {5, 6}});
    capture.note(4, "moe.selected_expert_ids", {{7}});
    capture.notes["seed"] = "7";
    capture.notes["about"] = "tiny";
    ASSERT_EQ(capture.entries().size(), 1u);
    const auto& entry = capture.entries()[0];
    EXPECT_EQ(entry.file, "layer03.attn_res_pre.probs.npy");
    EXPECT_EQ(entry.shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(entry.bytes, 152);
    const std::string bytes = readWholeFile(directory + "/" + entry.file, testFileCap);
    EXPECT_EQ(entry.sha256, hexString(SHA256::digest(std::string_view(bytes))));
    EXPECT_EQ(capture.totalBytes(), 152);

    capture.writeIndex();
    const auto index = nlohmann::json::parse(readWholeFile(directory + "/index.json", testFileCap));
    EXPECT_EQ(index["schema_version"], 1);
    EXPECT_EQ(index["layers"], nlohmann::json::parse("[3, 5]"));
    EXPECT_EQ(index["expert_ids"], nlohmann::json::parse(R"({"layer05.moe.selected_expert_ids": [[3, 4], [5, 6]]})"));
    EXPECT_EQ(index["notes"], nlohmann::json::parse(R"({"about": "tiny", "seed": "7"})"));
    ASSERT_EQ(index["tensors"].size(), 1u);
    EXPECT_EQ(index["tensors"][0]["dtype"], "float32");
    EXPECT_EQ(index["tensors"][0]["sha256"], entry.sha256);
}

TEST(ActivationCapture, ASecondCaptureReplacesTheEntryWithTheNewDigest) {
    TemporaryFolder folder;
    K3ActivationCapture capture(folder.path(), {0});
    capture.capture(0, "layer_output", tensor::array({1.0f, 2.0f}));
    capture.capture(0, "other", tensor::array({1.0f}));
    // The repeated name must update its entry in place: the count stays 2 and the entry keeps
    // index 0, ahead of "other", with the new shape and digest.
    capture.capture(0, "layer_output", tensor::array({3.0f, 4.0f, 5.0f}));
    ASSERT_EQ(capture.entries().size(), 2u);
    EXPECT_EQ(capture.entries()[0].name, "layer_output");
    EXPECT_EQ(capture.entries()[0].shape, (std::vector<std::int64_t>{3}));
    const std::string bytes = readWholeFile(folder.path() + "/layer00.layer_output.npy", testFileCap);
    EXPECT_EQ(capture.entries()[0].sha256, hexString(SHA256::digest(std::string_view(bytes))));
}

TEST(ActivationCapture, AnEmptyLayerSetCapturesNothing) {
    TemporaryFolder folder;
    K3ActivationCapture capture(folder.path(), {});
    capture.capture(0, "layer_output", tensor::array({1.0f}));
    capture.note(0, "moe.selected_expert_ids", {{1}});
    capture.writeIndex();
    const auto index = nlohmann::json::parse(readWholeFile(folder.path() + "/index.json", testFileCap));
    // An empty layer set selects nothing, and the index must still hold empty arrays and an empty
    // object, which do not compare equal to JSON null.
    EXPECT_EQ(index["layers"], nlohmann::json::array());
    EXPECT_EQ(index["tensors"], nlohmann::json::array());
    EXPECT_EQ(index["expert_ids"], nlohmann::json::object());
}

TEST(ActivationCapture, AWriteIntoARemovedFolderFailsAndAddsNoEntry) {
    TemporaryFolder folder;
    const std::string directory = folder.path() + "/capture";
    K3ActivationCapture capture(directory, {2});
    // Removing the folder after the constructor made it forces the write to fail with ENOENT, and
    // shows that capture does not create the folder again.
    std::filesystem::remove_all(directory);
    try {
        capture.capture(2, "layer_output", tensor::array({1.0f}));
        FAIL();
    } catch (const K3ActivationCaptureError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "activation capture could not write layer02.layer_output.npy: " + systemErrorText(ENOENT));
    }
    EXPECT_TRUE(capture.entries().empty());
}

}  // namespace
}  // namespace corvane
