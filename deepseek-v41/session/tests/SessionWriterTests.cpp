/*
 * Checks the files the session-state writer produces by taking their bytes apart directly, without
 * the reader. A hand-built two-block generation supplies the state; the fixture gives each test an
 * empty folder and a target path. Some tests compare the header, the table and the payload with
 * values worked out here, and others make a write stop, fail or be refused and then look at what
 * is left in the folder. Writes that are cut short run in a forked child, so that the test process
 * survives to inspect the result. A few tests without the fixture pin the token digest, the size
 * rule and the upstream names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <span>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "deepseek-v41/session/DeepSeekV41SessionWriter.hpp"
#include "deepseek-v41/session/DeepSeekV41UpstreamInference.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "platform/files/FileError.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace ss = DeepSeekV41SessionState;
using nlohmann::json;

// Consecutive numbers from `start`, in bfloat16 unless told otherwise because the writer refuses a
// window of another type. Integers up to 256 are exact in it, which covers the arrays of the
// generation below. Zero rows give an empty array that still has its width.
tensor::array values(std::int64_t rows, std::int64_t cols, float start, tensor::Dtype dtype = tensor::bfloat16) {
    std::vector<float> v(static_cast<std::size_t>(rows * cols));
    std::iota(v.begin(), v.end(), start);
    tensor::array out = tensor::contiguous(tensor::astype(
        tensor::array(v.data(), {static_cast<int>(rows), static_cast<int>(cols)}, tensor::float32), dtype));
    out.eval();
    return out;
}

std::string sha(std::string_view bytes) {
    const auto digest = SHA256::digest(bytes.data(), bytes.size());
    return hexString(digest);
}

// Decodes only the header: the length is read from bytes 15 down to 8, and `at` throws if the file
// is too short to hold them.
json header(const std::string& path) {
    const std::string file = readWholeFile(path, testFileCap);
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | static_cast<std::uint8_t>(file.at(8 + static_cast<std::size_t>(i)));
    return json::parse(file.substr(16, length));
}

// An Engram row-address source whose state cannot be carried from one run to the next.
class UncarriedEngramSource final : public DeepSeekV41EngramIndexSource {
public:
    DeepSeekV41EngramIndices indices(std::span<const std::int64_t>) override { return {}; }
};

// A two-block generation with Engram at block 1, compressed rows in block 1 and a shared runtime.
struct Generation {
    DeepSeekV41Config config;
    DeepSeekV41EngramConstants constants = DeepSeekV41EngramConstants::small({1}, 3, 2, 97, 10, 0, 5);
    std::shared_ptr<DeepSeekV41PublishedEngramIndexSource> engram;
    std::vector<DeepSeekV41AttentionCaches> caches;
    DeepSeekV41SharedAttentionRuntime shared;
    // The constructor feeds these to the Engram source. A test that assigns other ids later leaves
    // the source's state at that of 1 to 5, which does not matter here because no file in these
    // tests is read back.
    std::vector<std::int64_t> ids{1, 2, 3, 4, 5};
    std::vector<DeepSeekV41LaterBlock> later;

    Generation() {
        config.numberOfLayers = 2;
        config.engramLayerIDs = {1};
        config.engramCompressedVocabularySize = 10;
        config.engramRowCounts = {static_cast<std::uint64_t>(constants.rowCounts[0])};
        auto classes = std::make_shared<std::vector<std::int32_t>>(16);
        for (std::size_t i = 0; i < classes->size(); ++i) classes->at(i) = static_cast<std::int32_t>(i % 10);
        engram = std::make_shared<DeepSeekV41PublishedEngramIndexSource>(classes, 10, config, constants);
        engram->indices(ids);
        caches.push_back(DeepSeekV41AttentionCaches{values(4, 8, 0), std::nullopt, std::nullopt, std::nullopt});
        // Block 1 has three compressed rows but zero rows of index keys, to show that the writer
        // leaves an empty tensor of this kind out of the table.
        caches.push_back(DeepSeekV41AttentionCaches{
            values(4, 8, 100), DeepSeekV41CompressedRows::init(values(3, 8, 200), 2), values(0, 4, 0), std::nullopt});
        std::vector<tensor::array> blocks = caches[1].compressedRows->blocks();
        tensor::eval(blocks);
        shared.topKIndices = std::vector<std::vector<std::int64_t>>{{3, 5}, {}, {7}};
        // Present but without any rows, which the writer must store differently from a mask that
        // is absent.
        shared.candidateMask = std::vector<std::vector<bool>>{};
    }

    // The generation state over copies of these parts (the Engram source shared).
    DeepSeekV41GenerationState snapshot() const {
        DeepSeekV41GenerationState s;
        s.caches = caches;
        s.shared = std::make_shared<DeepSeekV41SharedAttentionRuntime>(shared);
        s.consumedTokenIDs = ids;
        // Follows the ids, so that a test may replace them without breaking the rule that the
        // position equals the id count.
        s.nextPosition = static_cast<std::int64_t>(ids.size());
        s.positionLimit = 64;
        // First block and pass are both 5, the whole default history, so the header needs neither
        // optional key. A test with more ids has to add later blocks that cover the rest.
        s.firstBlockTokenCount = 5;
        s.prefillPassTokenCount = 5;
        s.laterBlockSpans = later;
        s.engramIndices = engram;
        return s;
    }
};

class SessionWriterTest : public testing::Test {
protected:
    void SetUp() override {
        // Named by process and test so that runs at the same time stay apart. Nothing is written
        // here, so a file found in the folder comes from the test itself.
        folder = fs::temp_directory_path() / ("v41-session-" + std::to_string(::getpid()) + "-" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        path = (folder / "chat.v41session").string();
    }
    void TearDown() override { fs::remove_all(folder); }

    DeepSeekV41SessionSnapshotSummary write(const Generation& g, const DeepSeekV41GenerationState& s) {
        return ss::write(s, g.config, {"rev/one", std::string(64, 'a')}, std::string(40, 'c'), path);
    }

    fs::path folder;
    std::string path;
};

TEST(SessionFormat, TokenDigestIsOfLittleEndianWords) {
    const std::int64_t ids[] = {1, 2};
    // Each id takes four bytes, low byte first. The explicit length of 8 is needed because the
    // literal contains zero bytes, at which a plain string would end.
    EXPECT_EQ(ss::tokenDigest(ids), sha(std::string("\x01\0\0\0\x02\0\0\0", 8)));
}

// The writer's table and the reader's check size a stored tensor by the same rule.
TEST(SessionFormat, StoredBytesRefuseNegativeExtentsAndOverflow) {
    struct Case {
        std::uint64_t elementBytes;
        std::vector<std::int64_t> shape;
        std::optional<std::uint64_t> bytes;
    };
    const std::int64_t big = std::int64_t{1} << 62;
    // An empty shape is a scalar of one element, so 4 B. A zero extent makes the size 0 even
    // beside 2^62. 3 * 2^62 is too large for a signed 64-bit number but fits an unsigned one,
    // while 2^62 * 4 is already 2^64 and has no answer. A negative extent is refused even when
    // another extent is 0.
    for (const Case& c :
         {Case{2, {3, 5}, 30}, Case{4, {}, 4}, Case{8, {0, big}, 0}, Case{1, {big, 3}, 3 * (1ull << 62)},
          Case{4, {big, 4}, std::nullopt}, Case{4, {0, -1}, std::nullopt}}) {
        EXPECT_EQ(ss::storedBytes(c.elementBytes, c.shape), c.bytes) << c.elementBytes << " x " << c.shape.size();
    }
}

// The upstream names are what a file written by this build is bound to: a 40-digit lowercase hex
// revision (the reader compares it verbatim), an owner/name repository and a digest that anyone can
// recompute from the two.
TEST(SessionUpstreamInference, NamesAreWellFormedAndTheDigestIsReproducible) {
    namespace up = DeepSeekV41UpstreamInference;
    EXPECT_EQ(up::revision.size(), 40u);
    EXPECT_EQ(up::revision.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    EXPECT_EQ(up::repository.size(), 31u);
    EXPECT_EQ(std::count(up::repository.begin(), up::repository.end(), '/'), 1);
    // The digest depends on both names, so whoever changes the repository or the revision must
    // compute it again.
    EXPECT_EQ(up::digest, sha(std::string(up::repository) + "@" + std::string(up::revision)));
    EXPECT_EQ(up::comparedThroughPosition, -1) << "no upstream comparison was made";
}

// Walks through one file from the magic to the last tensor and checks each part against the
// generation or against the summary that `write` returned.
TEST_F(SessionWriterTest, StreamsAFileWhoseEntriesTileThePayload) {
    Generation g;
    const auto summary = write(g, g.snapshot());
    const std::string file = readWholeFile(path, testFileCap);
    EXPECT_EQ(summary.fileBytes, file.size());
    ASSERT_EQ(file.substr(0, 8), std::string("CVV41SS\n"));
    std::uint64_t headerBytes = 0;
    for (int i = 7; i >= 0; --i) headerBytes = (headerBytes << 8) | static_cast<std::uint8_t>(file[8 + i]);
    const json header = json::parse(file.substr(16, headerBytes));
    // Parsing and dumping again must give the same bytes, which holds only for a header without
    // spaces and with its keys in sorted order.
    EXPECT_EQ(header.dump(), file.substr(16, headerBytes));  // compact, sorted
    const std::string payload = file.substr(16 + headerBytes);
    EXPECT_EQ(header["payloadBytes"], payload.size());
    EXPECT_EQ(summary.tensorBytes, payload.size());
    EXPECT_EQ(header["payloadSHA256"], sha(payload));
    EXPECT_EQ(header["tokens"]["sha256"], summary.tokenSHA256);
    EXPECT_EQ(header["engramIndexState"], json(g.engram->restorableState()));
    // The pass is as long as the first block and there are no later blocks, so both keys are left
    // out.
    EXPECT_FALSE(header.contains("prefillPassTokens"));
    EXPECT_FALSE(header.contains("laterBlocks"));
    EXPECT_EQ(header["binding"], (json{{"indexSHA256", std::string(64, 'a')}, {"publicationRevision", "rev/one"}}));
    std::vector<std::string> names;
    std::uint64_t offset = 0;
    std::map<std::string, std::string> bytes;
    for (const json& entry : header["tensors"]) {
        names.push_back(entry["name"]);
        // Each tensor must start where the one before it ended: 0, then 64 and 128 after two
        // windows of 64 B, 176 after 48 B of compressed rows, 200 after 24 B of top-k values. With
        // the total checked below, no gap or overlap is possible.
        EXPECT_EQ(entry["offset"], offset);
        bytes[entry["name"]] = payload.substr(offset, entry["bytes"].get<std::uint64_t>());
        offset += entry["bytes"].get<std::uint64_t>();
    }
    EXPECT_EQ(offset, payload.size());
    // Zero-row index keys are left out; a present but empty candidate mask is stored empty.
    EXPECT_EQ(names,
              (std::vector<std::string>{"block.0.window", "block.1.window", "block.1.compressed", "shared.topK.values",
                                        "shared.topK.rowLengths", "shared.candidateMask.values",
                                        "shared.candidateMask.rowLengths", "tokens"}));
    EXPECT_EQ(header["tensors"][2]["shape"], json({3, 8}));
    // The lists {3, 5}, {}, {7} become the values 3, 5, 7 and the row lengths 2, 0, 1, all as
    // 8-byte little-endian words; only the lengths show that the middle row is empty.
    EXPECT_EQ(bytes["shared.topK.values"], std::string("\x03\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0\x07\0\0\0\0\0\0\0", 24));
    EXPECT_EQ(bytes["shared.topK.rowLengths"], std::string("\x02\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0", 24));
    EXPECT_EQ(bytes["shared.candidateMask.values"], "");
    EXPECT_EQ(sha(bytes["tokens"]), summary.tokenSHA256);
    // Built afresh from the numbers the generation used, so the stored rows are compared with a
    // separate copy and not with the cache that was written.
    tensor::array compressed = tensor::contiguous(values(3, 8, 200));
    compressed.eval();
    EXPECT_EQ(bytes["block.1.compressed"],
              std::string(reinterpret_cast<const char*>(compressed.data<std::uint8_t>()), compressed.nbytes()));
}

TEST_F(SessionWriterTest, WritesOptionalKeysOnlyWhenTheyDiffer) {
    Generation g;
    // Three more ids from position 5 in passes of 2. With the first block of 5 they account for
    // the eight ids set below.
    g.later = {{5, 3, 2}};
    g.ids = {1, 2, 3, 4, 5, 6, 7, 8};
    DeepSeekV41GenerationState s = g.snapshot();
    // Four differs from the first block's 5, which makes the writer record it.
    s.prefillPassTokenCount = 4;
    write(g, s);
    const json read = header(path);
    EXPECT_EQ(read["prefillPassTokens"], 4);
    EXPECT_EQ(read["laterBlocks"], json({{{"passTokens", 2}, {"start", 5}, {"tokens", 3}}}));
}

// A child stops at each step of a write over an earlier file: the target is then the old file or
// the whole new one, and the next write works.
TEST_F(SessionWriterTest, AStoppedWriteLeavesTheOldFileOrTheNew) {
    Generation g;
    // The earlier file is kept beside the target and copied over it at the start of each round,
    // because the round before ends with the new file in place.
    const std::string other = (folder / "other.v41session").string();
    ss::write(g.snapshot(), g.config, {"old", "x"}, std::string(40, 'c'), other);
    const std::string oldBytes = readWholeFile(other, testFileCap);
    Generation next;
    next.ids = {9, 8, 7, 6, 5};
    ss::write(next.snapshot(), next.config, {"new", "x"}, std::string(40, 'c'), path);
    // The finished new file, written once without interruption, is what a committed write must
    // match byte for byte.
    const std::string newBytes = readWholeFile(path, testFileCap);
    for (const auto stop :
         {ss::WriteStep::temporaryMade, ss::WriteStep::headerWritten, ss::WriteStep::payloadHalfWritten,
          ss::WriteStep::headerRewritten, ss::WriteStep::committed}) {
        fs::copy_file(other, path, fs::copy_options::overwrite_existing);
        // Empties the stdio buffers before the fork, so the child does not start with a copy of
        // output still waiting to be printed.
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Ends a child that hangs. It then dies by a signal, so the check for a normal exit in
            // the parent fails instead of waiting for ever.
            alarm(20);
            try {
                ss::write(next.snapshot(), next.config, {"new", "x"}, std::string(40, 'c'), path,
                          [stop](ss::WriteStep reached) {
                              // `_exit` ends the process at once without running destructors, so
                              // nothing is cleaned up, as if the process had been stopped from
                              // outside. Exit code 0 means the step was reached, 2 that the write
                              // threw and 3 that it finished without reporting the step.
                              if (reached == stop) _exit(0);
                          });
            } catch (...) {
                _exit(2);
            }
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << static_cast<int>(stop);
        const std::string now = readWholeFile(path, testFileCap);
        // Only the last step comes after the replacement; at the four before it the target must
        // still be the old file, even once the final header is written.
        EXPECT_EQ(now, stop == ss::WriteStep::committed ? newBytes : oldBytes) << static_cast<int>(stop);
        // The next write must succeed despite what the stopped child may have left in the folder.
        ss::write(next.snapshot(), next.config, {"new", "x"}, std::string(40, 'c'), path);
        EXPECT_EQ(readWholeFile(path, testFileCap), newBytes) << static_cast<int>(stop);
    }
}

// A write that fails part-way through a large tensor (the file may not grow past 3 MiB, so write()
// fails with EFBIG while the tensor is being hashed beside it) reports the failure, neither hangs nor
// leaves a target or temporary file behind, and the earlier file stays whole.
TEST_F(SessionWriterTest, AWriteFailingInsideALargeTensorReportsItAndLeavesTheOldFile) {
    Generation g;
    // 2048 * 1024 values of 2 B each are 4,194,304 B once cast, which is above the limit of
    // 3,145,728 B set in the child.
    std::vector<float> ring(2048 * 1024);
    std::iota(ring.begin(), ring.end(), 0.0f);
    tensor::array large =
        tensor::contiguous(tensor::astype(tensor::array(ring.data(), {2048, 1024}, tensor::float32), tensor::bfloat16));
    large.eval();
    // Written while the window is still small, so an earlier file exists before the large window
    // replaces it.
    ss::write(g.snapshot(), g.config, {"old", "x"}, std::string(40, 'c'), path);
    const std::string oldBytes = readWholeFile(path, testFileCap);
    g.caches[0].window = large;  // 4 MiB, written in chunks with its hash beside it
    const DeepSeekV41GenerationState s = g.snapshot();
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);
        // Going past the file size limit raises SIGXFSZ, which by default kills the process. With
        // the signal ignored, the write call returns EFBIG and the writer can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{3u << 20, 3u << 20};
        // Set in the child only, because the process cannot count on raising a lowered hard limit
        // again and the parent still has files to write.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
        try {
            ss::write(s, g.config, {"new", "x"}, std::string(40, 'c'), path);
        } catch (const FileError& error) {
            // The error must come from writing: 0 if its text mentions it, 5 if not. The other
            // codes are 2 for another exception, 3 for a write that succeeded and 4 for a limit
            // that could not be set.
            _exit(std::string(error.what()).find("write") != std::string::npos ? 0 : 5);
        } catch (...) {
            _exit(2);
        }
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed (a hang ends at its alarm)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readWholeFile(path, testFileCap), oldBytes);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    // Here the exception unwinds through the writer, so unlike in the stopped writes the temporary
    // file must be gone and the target alone remain.
    EXPECT_EQ(left, std::vector<std::string>{"chat.v41session"});
}

// One change to an otherwise writable state and the full text of the refusal it must cause.
struct RefusalCase {
    const char* name;
    std::function<void(DeepSeekV41GenerationState&)> change;
    std::string text;
};

TEST_F(SessionWriterTest, RefusalsLeaveTheEarlierFileWhole) {
    const std::vector<RefusalCase> cases{
        {"Unusable", [](DeepSeekV41GenerationState& s) { s.usable = false; },
         "V4.1 session state refused at state: a pass failed part-way through this generation; its state is not "
         "whole"},
        {"Released", [](DeepSeekV41GenerationState& s) { s.caches = {}; },
         "V4.1 session state refused at state: a released or never-prefilled generation has nothing to snapshot"},
        {"TokensDisagree", [](DeepSeekV41GenerationState& s) { s.nextPosition = 6; },
         "V4.1 session state refused at tokens: 5 ids recorded against 6 positions consumed"},
        {"FirstBlock", [](DeepSeekV41GenerationState& s) { s.firstBlockTokenCount = 0; },
         "V4.1 session state refused at firstBlockTokens: a first block of 0 ids cannot open 5 positions"},
        {"NoEngram", [](DeepSeekV41GenerationState& s) { s.engramIndices = nullptr; },
         "V4.1 session state refused at engramIndexState: this generation's Engram row-address source cannot be "
         "carried"},
        {"UncarriedEngram",
         [](DeepSeekV41GenerationState& s) { s.engramIndices = std::make_shared<UncarriedEngramSource>(); },
         "V4.1 session state refused at engramIndexState: this generation's Engram row-address source cannot be "
         "carried"},
        {"WideToken", [](DeepSeekV41GenerationState& s) { s.consumedTokenIDs[3] = 4'294'967'296; },
         "V4.1 session state refused at tokens: token id 4294967296 does not fit a UInt32"},
        {"NegativeToken", [](DeepSeekV41GenerationState& s) { s.consumedTokenIDs[0] = -1; },
         "V4.1 session state refused at tokens: token id -1 does not fit a UInt32"},
        {"FloatWindow", [](DeepSeekV41GenerationState& s) { s.caches[0].window = values(4, 8, 0, tensor::float32); },
         "V4.1 session state refused at block.0.window: the window is float32; a restorable window is bfloat16"},
        {"MixedBlocks",
         [](DeepSeekV41GenerationState& s) { s.caches[1].compressedRows->append(values(1, 8, 0, tensor::float32)); },
         "V4.1 session state refused at block.1.compressed: blocks of bfloat16 and float32"},
        {"UnnamedType",
         [](DeepSeekV41GenerationState& s) {
             // The writer has names only for certain element types; int16 is not among them, so
             // the refusal is about the dtype and names no block.
             s.caches[0].compressorState =
                 DeepSeekV41Compressor::State{values(2, 8, 0, tensor::int16), values(2, 8, 0, tensor::float32)};
         },
         "V4.1 session state refused at dtype: int16 has no session-state name"},
    };
    // Seven bytes that are no session file: the test needs only something whose loss or change
    // would show.
    std::ofstream(path) << "earlier";
    for (const RefusalCase& c : cases) {
        // Built anew for each case, so that a change made through a snapshot cannot carry over
        // into the next one.
        Generation g;
        DeepSeekV41GenerationState s = g.snapshot();
        c.change(s);
        try {
            write(g, s);
            ADD_FAILURE() << c.name;
        } catch (const DeepSeekV41SessionRefusal& refusal) {
            EXPECT_EQ(refusal.description(), c.text) << c.name;
        }
        EXPECT_EQ(readWholeFile(path, testFileCap), "earlier") << c.name;
        // The target must be the only entry, so a refused write may not leave a temporary file
        // either.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << c.name;
    }
}

}  // namespace
}  // namespace corvane
