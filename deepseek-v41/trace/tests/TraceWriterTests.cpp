/*
 * Checks the trace writer from outside: each test drives it through open, beginPass, the record
 * calls and endPass, then reads the files back from disk and compares them with the expected JSON
 * or bytes. A shared fixture gives each test its own temporary folder and opens writers with echo
 * turned off. Several tests provoke failures, such as an occupied folder name or an infinite
 * weight, and check that the failure is recorded while the remaining files still appear. Only
 * opening the trace is expected to throw.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "deepseek-v41/trace/testing/DeepSeekV41TraceWriter.hpp"
#include "platform/files/FileError.hpp"
#include "platform/numbers/Float32LittleEndian.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Writer = DeepSeekV41TraceWriter;

// The process id and the test name go into the folder name, so tests run in parallel processes do
// not share files.
class TraceWriterTest : public testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("v41-trace-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so remains of an earlier run are removed first; the
        // writer would refuse a folder that is not empty.
        fs::remove_all(base);
        fs::create_directories(base);
    }
    void TearDown() override { fs::remove_all(base); }

    // The default reserve of 0 means a tensor is skipped only when it does not fit on the disk at
    // all. The folder "trace" is left for the writer to create, and a test can put something in
    // its place before calling this.
    Writer open(std::int64_t tensorPasses, std::uint64_t reserve = 0) {
        Writer::Options options;
        options.directory = (base / "trace").string();
        options.tensorPasses = tensorPasses;
        options.producer = "tests";
        options.metadata = {{"model", "tiny"}};
        options.freeReserve = reserve;
        options.echoFailures = false;
        return Writer::open(options);
    }

    // Takes a path relative to the trace folder and reads from disk, so a test sees what was
    // written rather than the writer's state.
    json read(const std::string& relative) const {
        return json::parse(readWholeFile((base / "trace" / relative).string(), testFileCap));
    }
    bool exists(const std::string& relative) const { return fs::exists(base / "trace" / relative); }

    fs::path base;
};

// The values are given row after row, and shape must call for exactly as many as there are.
tensor::array floats(std::vector<float> values, tensor::Shape shape) {
    return tensor::array(values.data(), std::move(shape), tensor::float32);
}

// Builds a selection with fixed ids and weights, so only the ranking varies between tests. The
// weights 0.75 and 0.25 are exact in binary and can be compared without a tolerance.
DeepSeekV41Router::Selection selection(std::vector<float> ranked, tensor::Shape shape) {
    DeepSeekV41Router::Selection s;
    s.ids = {{1, 2}};
    s.weightValues = {{0.75f, 0.25f}};
    std::vector<float> scores(ranked.size());
    // Expert i gets the score i / 4, so a value in top_scores tells which expert it came from: 0.5
    // can only be expert 2.
    for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = static_cast<float>(i) / 4;
    s.ranked = floats(ranked, shape);
    s.scores = floats(scores, shape);
    return s;
}

// Numbers wider than the padding must come out whole, not cut.
TEST(TraceNames, PadPassesAndBlocks) {
    EXPECT_EQ(Writer::passDirectoryName(0), "pass-000");
    EXPECT_EQ(Writer::passDirectoryName(1000), "pass-1000");
    EXPECT_EQ(Writer::tensorFileStem("stream", 7), "stream-07");
    EXPECT_EQ(Writer::tensorFileStem("stream", 100), "stream-100");
}

TEST_F(TraceWriterTest, WritesTheHeaderAndTensorsOfTheFirstPasses) {
    // Three passes may dump tensors and four are run, so pass 3 shows the limit from the other
    // side.
    Writer writer = open(3);
    EXPECT_EQ(read("trace.json"), (json{{"format", "corvane-v41-trace"},
                                        {"version", 1},
                                        {"producer", "tests"},
                                        {"tensor_passes", 3},
                                        {"routing_top", 8},
                                        {"metadata", {{"model", "tiny"}}}}));
    // Whole numbers this small are exact in bfloat16. Using that type shows that the dump is
    // widened to float32 while the catalogue keeps the source type.
    const tensor::array stream = tensor::astype(floats({1, 2, 3, 4, 5, 6}, {1, 2, 3}), tensor::bfloat16);
    const tensor::array premix = floats({0.5f, -0.5f}, {1, 2});
    for (std::int64_t pass = 0; pass < 4; ++pass) {
        writer.beginPass(pass * 10, {pass, 7});
        writer.recordStream(0, stream, premix);
        writer.recordStream(12, stream, premix);
        writer.recordEngram(1, {{3, 4}}, premix);
        writer.endPass(42);
    }
    EXPECT_EQ(writer.passCount(), 4);
    EXPECT_TRUE(writer.failures().empty());
    for (std::int64_t pass = 0; pass < 4; ++pass) {
        const std::string folder = Writer::passDirectoryName(pass) + "/";
        const bool tensors = pass < 3;
        EXPECT_EQ(read(folder + "pass.json"), (json{{"pass", pass},
                                                    {"start_position", pass * 10},
                                                    {"token_ids", {pass, 7}},
                                                    {"greedy_token_id", 42},
                                                    {"tensors", tensors}}));
        EXPECT_EQ(read(folder + "engram.json"), (json{{"blocks", {{"1", {{"rows", {{3, 4}}}}}}}}));
        EXPECT_EQ(exists(folder + "stream-12.bin"), tensors);
        // The five are stream and premix for blocks 0 and 12, and engram for block 1. Pass 3 still
        // has the file, holding an empty object.
        EXPECT_EQ(read(folder + "tensors.json").size(), tensors ? 5u : 0u);
    }
    const json record = read("pass-000/tensors.json")["stream-00.bin"];
    // Six values at four bytes each give 24, though the bfloat16 source takes only 12.
    EXPECT_EQ(record, (json{{"quantity", "stream"},
                            {"pass", 0},
                            {"block", 0},
                            {"shape", {1, 2, 3}},
                            {"dtype", "float32"},
                            {"byte_order", "little"},
                            {"byte_count", 24},
                            {"source_dtype", "bfloat16"}}));
    // Reads a later pass and a two-digit block, so a mix-up of folders or stems would show here as
    // well.
    const std::string bytes = readWholeFile((base / "trace/pass-001/premix-12.bin").string(), testFileCap);
    const float values[] = {0.5f, -0.5f};
    const auto expected = float32LittleEndianData(values);
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

// A negative limit must act as 0 in the writer, in the header and in the pass: the JSON files
// appear, but no tensor file does.
TEST_F(TraceWriterTest, NegativeTensorPassesWriteNoTensors) {
    Writer writer = open(-2);
    EXPECT_EQ(writer.tensorPasses(), 0);
    EXPECT_EQ(read("trace.json")["tensor_passes"], 0);
    writer.beginPass(0, {1});
    writer.recordAttention(0, floats({1}, {1, 1}));
    writer.endPass(1);
    EXPECT_EQ(read("pass-000/pass.json")["tensors"], false);
    EXPECT_EQ(read("pass-000/tensors.json"), json::object());
    EXPECT_FALSE(exists("pass-000/attn-00.bin"));
}

// Covers ties, lists shorter than eight, empty shapes and a shape of the wrong rank in one pass,
// with one block for each case.
TEST_F(TraceWriterTest, RoutingTopListsAndTheirEdges) {
    Writer writer = open(0);
    writer.beginPass(0, {1});
    // Ten equal scores show two things at once: the list stops at eight, and ties keep the lower
    // index first.
    writer.recordRouting(0, selection(std::vector<float>(10, 0.25f), {1, 10}));
    writer.recordRouting(1, selection({9, 9, 9, 9}, {1, 4}));
    writer.recordRouting(1, selection({0.5f, 0.9f, 0.9f, 0.1f}, {1, 4}));  // replaces the one above
    // One row without experts must give one empty list, while no rows at all, as in the next call,
    // must give no lists.
    writer.recordRouting(2, selection({}, {1, 0}));
    writer.recordRouting(3, selection({}, {0, 4}));
    // Three dimensions are refused, so block 4 yields the only failure and no entry in
    // routing.json.
    writer.recordRouting(4, selection({1, 2, 3, 4}, {1, 2, 2}));
    writer.endPass(0);
    ASSERT_EQ(writer.failures().size(), 1u);
    EXPECT_EQ(writer.failures()[0], "pass 0 block 4: routing scores are [1, 2, 2]");
    const json blocks = read("pass-000/routing.json")["blocks"];
    EXPECT_EQ(blocks["0"]["top_ids"], json({{0, 1, 2, 3, 4, 5, 6, 7}}));
    // Experts 1 and 2 tie at 0.9 and keep index order, followed by 0.5 at expert 0 and 0.1 at
    // expert 3.
    EXPECT_EQ(blocks["1"]["top_ids"], json({{1, 2, 0, 3}}));
    // The expected value is the float 0.9f widened to double, which differs from the double 0.9.
    EXPECT_EQ(blocks["1"]["top_ranked"][0][0].get<double>(), static_cast<double>(0.9f));
    // The scores follow the ranked order 1, 2, 0, 3, so i / 4 gives 0.25, 0.5, 0 and 0.75, which
    // is not sorted.
    EXPECT_EQ(blocks["1"]["top_scores"][0], json({0.25, 0.5, 0.0, 0.75}));
    EXPECT_EQ(blocks["1"]["selected"], json({{1, 2}}));
    EXPECT_EQ(blocks["1"]["weights"], json({{0.75, 0.25}}));
    EXPECT_EQ(blocks["2"]["top_ids"], json({json::array()}));
    EXPECT_EQ(blocks["3"]["top_ids"], json::array());
    EXPECT_FALSE(blocks.contains("4"));
}

TEST_F(TraceWriterTest, ANonFiniteNumberFailsOnlyItsFile) {
    Writer writer = open(0);
    writer.beginPass(0, {1});
    DeepSeekV41Router::Selection bad = selection({1, 2}, {1, 2});
    // The infinity passes through recordRouting unnoticed and is found only when endPass encodes
    // routing.json, so the failure carries the file's name and not a block.
    bad.weightValues = {{std::numeric_limits<float>::infinity()}};
    writer.recordRouting(0, bad);
    writer.endPass(3);
    ASSERT_EQ(writer.failures().size(), 1u);
    EXPECT_EQ(writer.failures()[0].rfind("routing.json: ", 0), 0u) << writer.failures()[0];
    EXPECT_FALSE(exists("pass-000/routing.json"));
    EXPECT_TRUE(exists("pass-000/pass.json"));
    // tensors.json is written after routing.json, so finding it shows that the loop went on past
    // the failure.
    EXPECT_TRUE(exists("pass-000/tensors.json"));
}

TEST_F(TraceWriterTest, IndexCandidates) {
    Writer writer = open(0);
    writer.beginPass(0, {1});
    // The three calls cover no candidates, an empty list of rows, and rows with and without set
    // positions.
    writer.recordIndex(1, {{0, 2}}, 5, std::nullopt);
    writer.recordIndex(2, {}, 0, std::vector<std::vector<bool>>{});
    writer.recordIndex(3, {{1}}, 2, std::vector<std::vector<bool>>{{false, true, true}, {false}});
    writer.endPass(0);
    const json blocks = read("pass-000/index.json")["blocks"];
    EXPECT_EQ(blocks["1"], (json{{"indices", {{0, 2}}}, {"offset", 5}}));
    EXPECT_EQ(blocks["2"]["candidates"], json::array());
    EXPECT_EQ(blocks["3"]["candidates"], json({{1, 2}, json::array()}));
}

// Two refusals are checked: a folder that holds a file, and a symbolic link in the folder's place.
TEST_F(TraceWriterTest, RefusesAFolderThatHoldsFiles) {
    fs::create_directories(base / "trace");
    std::ofstream(base / "trace" / "old.json") << "{}";
    EXPECT_THROW(open(1), FileError);
    // The file has to go first, because fs::remove deletes a directory only when it is empty.
    fs::remove(base / "trace" / "old.json");
    fs::create_directories(base / "elsewhere");
    fs::remove(base / "trace");
    fs::create_directory_symlink(base / "elsewhere", base / "trace");
    // The link's target is empty, so the refusal must come from the link itself and not from any
    // contents.
    EXPECT_THROW(open(1), FileError);
    EXPECT_FALSE(fs::exists(base / "elsewhere" / "trace.json"));
}

TEST_F(TraceWriterTest, APassFolderItCannotMakeWritesNothing) {
    Writer writer = open(5);
    // The obstacles are placed after open, which would have refused a folder that already held
    // them.
    fs::create_directories(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere", base / "trace" / "pass-000");
    std::ofstream(base / "trace" / "pass-001") << "plain";
    for (int pass = 0; pass < 3; ++pass) {
        writer.beginPass(pass, {1});
        // Without a pass folder this call returns early and records nothing, which is why two
        // blocked passes give two failures and not more.
        writer.recordAttention(0, floats({1}, {1, 1}));
        writer.endPass(0);
    }
    EXPECT_EQ(writer.passCount(), 3);
    ASSERT_EQ(writer.failures().size(), 2u);
    EXPECT_EQ(writer.failures()[0].rfind("pass 0: ", 0), 0u);
    EXPECT_EQ(writer.failures()[1].rfind("pass 1: ", 0), 0u);
    // Had the link been followed, the files of pass 0 would have landed in this folder.
    EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
    EXPECT_TRUE(exists("pass-002/attn-00.bin"));
}

TEST_F(TraceWriterTest, SkipsATensorThatWouldFillTheDisk) {
    // No disk has this much free space, so the first half of the space check skips the tensor
    // whatever the machine.
    Writer writer = open(1, std::numeric_limits<std::uint64_t>::max());
    writer.beginPass(0, {1});
    writer.recordFeedForward(3, floats({1, 2}, {1, 2}));
    writer.endPass(0);
    ASSERT_EQ(writer.failures().size(), 1u);
    // Two floats take 8 bytes, the size the message must name.
    EXPECT_EQ(writer.failures()[0].rfind("ffn-03: skipped; 8 bytes would leave less than ", 0), 0u);
    EXPECT_FALSE(exists("pass-000/ffn-03.bin"));
    // The skipped tensor is not in the catalogue, yet the catalogue itself is written: the reserve
    // applies to tensor files only.
    EXPECT_EQ(read("pass-000/tensors.json"), json::object());
}

TEST_F(TraceWriterTest, KeepsTheFirstThousandFailuresAndCountsAll) {
    Writer writer = open(0);
    EXPECT_EQ(writer.passCount(), 0);
    writer.endPass(0);  // before any pass: nothing
    EXPECT_EQ(writer.passCount(), 0);
    writer.beginPass(0, {1});
    // Each call has a shape of three dimensions and so adds one failure. Of the 1,005, the first
    // 1,000 are kept and the last 5 only counted.
    for (int i = 0; i < 1'005; ++i) writer.recordRouting(i, selection({1}, {1, 1, 1}));
    EXPECT_EQ(writer.failures().size(), Writer::keptFailures);
    EXPECT_EQ(writer.failureCount(), 1'005u);
    EXPECT_EQ(writer.failures().front(), "pass 0 block 0: routing scores are [1, 1, 1]");
}

}  // namespace
}  // namespace corvane
