/*
 * Checks the session-state reader against files that the real writer made. The fixture builds a
 * two-block state by hand, writes it and keeps the file's bytes in `good`; a fixture test then
 * reads that file, or puts a changed copy in its place, and looks at the restored state or at the
 * refusal's text. Changed copies come from splitting `good` into its 16-byte prefix, JSON header
 * and payload and joining them again. Two further tests outside the fixture cover a window of
 * about 12 MB and the shared sample.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <span>
#include <utility>

#include "deepseek-v41/session/DeepSeekV41SessionReader.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionWriter.hpp"
#include "deepseek-v41/session/testing/DeepSeekV41SessionSample.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace ss = DeepSeekV41SessionState;
using nlohmann::json;

// The inference revision given to both write and read; the reader compares it verbatim, so the two
// sides must use the same string.
const std::string revision(40, 'c');

// Fills the array row by row with start, start + 1 and so on, first as float32 and then cast, so a
// narrower dtype may round neighbours to the same value.
tensor::array filled(std::int64_t rows, std::int64_t cols, float start, tensor::Dtype dtype) {
    std::vector<float> v(static_cast<std::size_t>(rows * cols));
    std::iota(v.begin(), v.end(), start);
    tensor::array out = tensor::contiguous(tensor::astype(
        tensor::array(v.data(), {static_cast<int>(rows), static_cast<int>(cols)}, tensor::float32), dtype));
    out.eval();
    return out;
}

// Copies out the raw bytes in row order. The array is made contiguous first because the pointer
// range below is right only for elements that lie densely one after another.
std::vector<std::uint8_t> bytesOf(const tensor::array& a) {
    tensor::array dense = tensor::contiguous(a);
    dense.eval();
    return {dense.data<std::uint8_t>(), dense.data<std::uint8_t>() + dense.nbytes()};
}

// The header length a file's prefix declares (its bytes 8 to 15, little-endian).
std::uint64_t headerLengthOf(const std::string& file) {
    // Starts at the most significant byte, 15, and shifts down to byte 8: 2C 01 and six zeros give
    // 0x012C, 300. The cast to an unsigned byte keeps values from 0x80 up from being
    // sign-extended. The file must hold at least the 16 prefix bytes.
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | static_cast<std::uint8_t>(file[8 + static_cast<std::size_t>(i)]);
    return length;
}

// Two blocks: 0 window-only, 1 full at ratio 2 with Engram; five positions, so block 1 holds two
// compressed rows and their index keys.
struct Fixture {
    // Declared before `model` and `engram`, which refer to it. The model keeps its address and a
    // lambda holding `this`, so a fixture must not be copied or moved.
    DeepSeekV41Config config;
    DeepSeekV41EngramConstants constants = DeepSeekV41EngramConstants::small({1}, 3, 2, 97, 10, 0, 5);
    // One entry for each of the 16 vocabulary ids; the constructor maps id i to i % 10, so ids 10
    // to 15 share the classes 0 to 5.
    std::shared_ptr<std::vector<std::int32_t>> classes = std::make_shared<std::vector<std::int32_t>>(16);
    DeepSeekV41SessionModel model;
    std::shared_ptr<DeepSeekV41EngramIndexSource> engram;
    std::vector<DeepSeekV41AttentionCaches> caches;
    DeepSeekV41SharedAttentionRuntime shared;
    std::vector<std::int64_t> ids{1, 2, 3, 4, 5};
    // A later block is its start, its token count and its tokens per pass: from position 3, two
    // ids, one at a time. With the first block of 3 ids this accounts for all five positions.
    std::vector<DeepSeekV41LaterBlock> later{{3, 2, 1}};

    Fixture() {
        config.numberOfLayers = 2;
        config.vocabularySize = 16;
        config.engramLayerIDs = {1};
        config.engramCompressedVocabularySize = 10;
        // Taken from the constants so that the config and the index source agree on the row count.
        config.engramRowCounts = {static_cast<std::uint64_t>(constants.rowCounts[0])};
        for (std::size_t i = 0; i < classes->size(); ++i) classes->at(i) = static_cast<std::int32_t>(i % 10);
        DeepSeekV41AttentionGeometry window;
        window.block = 0;
        window.windowSize = 4;
        window.headDimension = 8;
        DeepSeekV41AttentionGeometry full = window;
        full.block = 1;
        full.mode = DeepSeekV41AttentionMode::full;
        full.compressionRatio = 2;
        full.indexHeadDimension = 4;
        model.config = &config;
        model.geometries = {window, full};
        model.positionCount = 64;
        // Builds a new source on each call, with no ids seen yet. The fixture uses it for its live
        // source, and the model carries it for the reader.
        model.makeEngramIndices = [this]() -> std::unique_ptr<DeepSeekV41EngramIndexSource> {
            return std::make_unique<DeepSeekV41PublishedEngramIndexSource>(classes, 10, config, constants);
        };
        engram = model.makeEngramIndices();
        // Feeds the five ids to the live source, because the reader checks that the stored n-gram
        // state is the one the stored ids give.
        engram->indices(ids);
        caches.push_back(
            DeepSeekV41AttentionCaches{filled(4, 8, 0, tensor::bfloat16), std::nullopt, std::nullopt, std::nullopt});
        // `init` supplies the compressed rows and the compressor state that a full block needs;
        // both are dereferenced below.
        DeepSeekV41AttentionCaches second = DeepSeekV41AttentionCaches::init(full);
        second.window = filled(4, 8, 50, tensor::bfloat16);
        second.setCompressedKeyValues(filled(2, 8, 100, tensor::bfloat16));
        // Between 256 and 512 bfloat16 holds only even integers, so 300 to 307 do not all survive
        // the cast. The tests compare bytes with these arrays, not with the numbers. The width of
        // 4 is the index head dimension set above.
        second.indexKeys = filled(2, 4, 300, tensor::bfloat16);
        // The compressor's values and scores stay float32, unlike the window, which the writer
        // takes only as bfloat16.
        second.compressorState->values = filled(2, 8, 400, tensor::float32);
        second.compressorState->scores = filled(2, 8, 500, tensor::float32);
        std::vector<tensor::array> blocks = second.compressedRows->blocks();
        tensor::eval(blocks);
        caches.push_back(std::move(second));
        // The empty rows here and in the mask check that row boundaries survive: the values 3, 5,
        // 7 alone could not tell where each row ends.
        shared.topKIndices = std::vector<std::vector<std::int64_t>>{{3, 5}, {}, {7}};
        shared.candidateMask = std::vector<std::vector<bool>>{{true, false}, {}};
        shared.lastIndexScoreRows = std::vector<std::vector<float>>{{0.5f, -2.0f}};
    }

    // The generation state over copies of these parts (the Engram source shared).
    DeepSeekV41GenerationState snapshot() const {
        DeepSeekV41GenerationState s;
        s.caches = caches;
        s.shared = std::make_shared<DeepSeekV41SharedAttentionRuntime>(shared);
        s.consumedTokenIDs = ids;
        s.nextPosition = 5;
        // Differs from the limit of 40 that `read` passes by default, so a test can tell which of
        // the two the restored state carries.
        s.positionLimit = 32;
        s.firstBlockTokenCount = 3;
        // Differs from the first block's 3, so the header has to record it; the writer leaves the
        // key out when the two are equal.
        s.prefillPassTokenCount = 2;
        s.laterBlockSpans = later;
        s.engramIndices = engram;
        return s;
    }
};

// Members are public because the mutation cases are lambdas that reach `good` and `withHeader`
// through a plain reference to this base class, which protected access would not allow from a
// derived test.
class SessionReaderTest : public testing::Test {
public:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time in separate folders;
        // whatever an earlier run left under the same name is removed before the folder is made.
        folder = fs::temp_directory_path() / ("v41-restore-" + std::to_string(::getpid()) + "-" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        path = (folder / "chat.v41session").string();
        ss::write(f.snapshot(), f.config, binding, revision, path);
        // Kept in memory so that a test can overwrite the file on disk and still derive each
        // change from the unharmed bytes.
        good = readWholeFile(path, testFileCap);
    }
    void TearDown() override { fs::remove_all(folder); }

    // The defaults are values the fixture's file accepts: a first turn of 3 ids, as written, and a
    // limit between the 5 positions consumed and the model's 64. Without a first turn the first
    // block's length is not compared with one.
    DeepSeekV41GenerationState read(std::optional<std::int64_t> firstTurn = 3, std::int64_t limit = 40) {
        return ss::read(path, f.model, binding, revision, limit, firstTurn);
    }
    // Turns the outcome into text so that a test can compare it. Only a session refusal is caught;
    // another exception passes through and fails the test.
    std::string refusal(std::optional<std::int64_t> firstTurn = 3, std::int64_t limit = 40) {
        try {
            read(firstTurn, limit);
        } catch (const DeepSeekV41SessionRefusal& refused) {
            return refused.description();
        }
        return "(restored)";
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next read opens it.
    void put(const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }

    // The good file with its header replaced by `edit` of it and its length field updated.
    std::string withHeader(const std::function<void(json&)>& edit, bool rehash = false) const {
        const std::uint64_t length = headerLengthOf(good);
        json header = json::parse(good.substr(16, length));
        // The payload is carried over unchanged. Tensor offsets count from the payload's start, so
        // they stay right even when the edited header grows or shrinks.
        std::string payload = good.substr(16 + length);
        edit(header);
        if (rehash) header["payloadSHA256"] = hexString(SHA256::digest(payload.data(), payload.size()));
        // `dump` gives the compact form with sorted keys that the writer also produces, so the new
        // header differs from the old one only where the edit changed it.
        const std::string text = header.dump();
        // Keeps the 8 magic bytes; the loop then appends the length with its low byte first, the
        // inverse of `headerLengthOf`: 300 becomes 2C 01 and six zeros.
        std::string out = good.substr(0, 8);
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<char>(static_cast<std::uint64_t>(text.size()) >> (8 * i)));
        return out + text + payload;
    }

    // The good file rewritten with its tensors laid out in reverse table order, `gap` filler bytes
    // before each, and the table listed in that reverse order too (offsets, payload length and
    // payload digest made to match).
    std::string reversedWithGaps(std::size_t gap) const {
        const std::uint64_t length = headerLengthOf(good);
        json header = json::parse(good.substr(16, length));
        const std::string payload = good.substr(16 + length);
        json reversed = json::array();
        std::string laidOut;
        const json& table = header["tensors"];
        for (auto entry = table.rbegin(); entry != table.rend(); ++entry) {
            // Filler goes in before the offset is taken, so the entry points just past it. With a
            // gap of 7 the ids, last in the old table and 20 B long, land at 7, and the next
            // tensor at 7 + 20 + 7 = 34.
            laidOut.append(gap, '\xEE');
            json moved = *entry;
            moved["offset"] = laidOut.size();
            laidOut += payload.substr((*entry)["offset"].get<std::size_t>(), (*entry)["bytes"].get<std::size_t>());
            reversed.push_back(std::move(moved));
        }
        // Leaves filler after the last tensor too, so the payload's end is not the end of any
        // tensor.
        laidOut.append(gap, '\xEE');
        header["tensors"] = reversed;
        header["payloadBytes"] = laidOut.size();
        // Hashed only once the layout is complete, since the payload digest covers the filler as
        // well as the tensors.
        header["payloadSHA256"] = hexString(SHA256::digest(laidOut.data(), laidOut.size()));
        const std::string text = header.dump();
        std::string out = good.substr(0, 8);
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<char>(static_cast<std::uint64_t>(text.size()) >> (8 * i)));
        return out + text + laidOut;
    }

    // The "tensors" of a file's header (null when the header does not parse).
    static json tensorTable(const std::string& file) {
        const std::uint64_t length = headerLengthOf(file);
        // Parsing without exceptions gives a discarded value for broken JSON, which is not an
        // object and so yields null. A declared length beyond the file's end is harmless here, as
        // `substr` stops at the end.
        const json header = json::parse(file.substr(16, length), nullptr, false);
        return header.is_object() && header.contains("tensors") ? header["tensors"] : json();
    }

    Fixture f;
    DeepSeekV41SessionBinding binding{"rev/one", std::string(64, 'a')};
    fs::path folder;
    std::string path;
    std::string good;
};

// Reads the file back and compares each stored part with the fixture, tensors by their bytes.
TEST_F(SessionReaderTest, RestoresWhatWasWritten) {
    const DeepSeekV41GenerationState r = read();
    EXPECT_EQ(r.nextPosition, 5);
    // The limit comes from the caller's 40, not from the 32 the state had when it was written.
    EXPECT_EQ(r.positionLimit, 40);
    EXPECT_EQ(r.consumedTokenIDs, f.ids);
    EXPECT_EQ(r.firstBlockTokenCount, 3);
    EXPECT_EQ(r.prefillPassTokenCount, 2);
    EXPECT_EQ(r.laterBlockSpans, f.later);
    ASSERT_EQ(r.caches.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(bytesOf(r.caches[i].window), bytesOf(f.caches[i].window)) << i;
    // A window-only block must come back without the optional parts, not with empty ones.
    EXPECT_FALSE(r.caches[0].compressedRows || r.caches[0].indexKeys || r.caches[0].compressorState);
    EXPECT_EQ(bytesOf(r.caches[1].compressedRows->all()), bytesOf(f.caches[1].compressedRows->all()));
    EXPECT_EQ(bytesOf(*r.caches[1].indexKeys), bytesOf(*f.caches[1].indexKeys));
    EXPECT_EQ(bytesOf(r.caches[1].compressorState->scores), bytesOf(f.caches[1].compressorState->scores));
    EXPECT_EQ(r.shared->topKIndices, f.shared.topKIndices);
    EXPECT_EQ(r.shared->candidateMask, f.shared.candidateMask);
    EXPECT_EQ(r.shared->lastIndexScoreRows, f.shared.lastIndexScoreRows);
    // The fixture sets neither of these in the shared runtime, so the restored one must not have
    // them either.
    EXPECT_FALSE(r.shared->indexKeys || r.shared->publishedCompressed);
    // The restored hasher continues exactly as the live one.
    auto* restored = r.engramIndices->restorable();
    // Has to stop the test on null, which is how a source says that its state cannot be restored.
    ASSERT_NE(restored, nullptr);
    const std::vector<std::int64_t> next{6, 7};
    // Row addresses depend on the ids before them, so equal answers for 6 and 7 show that the
    // context left by 1 to 5 was carried over. The call moves both sources on, hence its place at
    // the end.
    EXPECT_EQ(r.engramIndices->indices(next), f.engram->indices(next));
}

// The tensor table may list its entries in any order and leave gaps: a file whose table is
// reversed, with filler between and around the tensors, restores the writer's state.
TEST_F(SessionReaderTest, AReversedTableWithGapsRestoresTheWritersState) {
    // Read from the writer's own layout before the loop replaces the file; each rearranged file is
    // compared with this state.
    const DeepSeekV41GenerationState written = read();
    // Gaps of 1 and 7 put tensors at offsets that are no multiple of their element size, such as 1
    // for the 4-byte ids; 4096 sets them far apart.
    for (const std::size_t gap : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        put(reversedWithGaps(gap));
        const DeepSeekV41GenerationState r = read();
        EXPECT_EQ(r.nextPosition, written.nextPosition) << gap;
        EXPECT_EQ(r.consumedTokenIDs, written.consumedTokenIDs) << gap;
        EXPECT_EQ(r.firstBlockTokenCount, written.firstBlockTokenCount) << gap;
        EXPECT_EQ(r.prefillPassTokenCount, written.prefillPassTokenCount) << gap;
        EXPECT_EQ(r.laterBlockSpans, written.laterBlockSpans) << gap;
        ASSERT_EQ(r.caches.size(), written.caches.size()) << gap;
        for (std::size_t i = 0; i < r.caches.size(); ++i)
            EXPECT_EQ(bytesOf(r.caches[i].window), bytesOf(written.caches[i].window)) << gap << " block " << i;
        EXPECT_FALSE(r.caches[0].compressedRows || r.caches[0].indexKeys || r.caches[0].compressorState) << gap;
        EXPECT_EQ(bytesOf(r.caches[1].compressedRows->all()), bytesOf(written.caches[1].compressedRows->all())) << gap;
        EXPECT_EQ(bytesOf(*r.caches[1].indexKeys), bytesOf(*written.caches[1].indexKeys)) << gap;
        EXPECT_EQ(bytesOf(r.caches[1].compressorState->values), bytesOf(written.caches[1].compressorState->values))
            << gap;
        EXPECT_EQ(bytesOf(r.caches[1].compressorState->scores), bytesOf(written.caches[1].compressorState->scores))
            << gap;
        EXPECT_EQ(r.shared->topKIndices, written.shared->topKIndices) << gap;
        EXPECT_EQ(r.shared->candidateMask, written.shared->candidateMask) << gap;
        EXPECT_EQ(r.shared->lastIndexScoreRows, written.shared->lastIndexScoreRows) << gap;
        // Compares the stored words rather than asking for new indices, which would move `written`
        // on and spoil the comparison for the next gap.
        EXPECT_EQ(r.engramIndices->restorable()->restorableState(),
                  written.engramIndices->restorable()->restorableState())
            << gap;
    }
}

// One changed file and the start of the refusal it must give. An empty text stands for a refusal
// at the header field whatever its reason.
struct MutationCase {
    const char* name;
    std::function<std::string(const SessionReaderTest&)> file;
    std::string text;
};

// Applies one change at a time and checks that the refusal names the field that was changed, then
// tries arguments that do not fit the unchanged file.
TEST_F(SessionReaderTest, RefusesEachMutationAtItsField) {
    const auto prefix = [](const std::string& rest) { return "V4.1 session state refused at " + rest; };
    const std::vector<MutationCase> cases{
        {"Short", [](const SessionReaderTest& t) { return t.good.substr(0, 15); },
         prefix("file: truncated: 15 B is shorter than the prefix")},
        {"Magic", [](const SessionReaderTest& t) { return "X" + t.good.substr(1); },
         prefix("magic: this is not a V4.1 session state file")},
        {"HugeHeader",
         [](const SessionReaderTest& t) {
             std::string s = t.good;
             // Byte 14 is the seventh byte of the length, so setting it to 1 adds 2^48 to the
             // declared header size, far more than the file holds.
             s[14] = 1;
             return s;
         },
         ""},
        {"Format", [](const SessionReaderTest& t) { return t.withHeader([](json& h) { h["format"] = "x"; }); },
         prefix("format: x is not corvane.deepseek-v41.session-state")},
        {"Binding",
         [](const SessionReaderTest& t) {
             return t.withHeader([](json& h) { h["binding"]["publicationRevision"] = "other"; });
         },
         prefix("binding.publicationRevision: written against other, opened rev/one")},
        {"Geometry",
         [](const SessionReaderTest& t) { return t.withHeader([](json& h) { h["geometry"]["layers"] = 3; }); },
         prefix("geometry.layers (stored 3, model 2): the snapshot's configuration is not this model's")},
        {"Appended", [](const SessionReaderTest& t) { return t.good + "x"; },
         prefix("payload: truncated or extended: the header declares ")},
        {"OffsetPastThePayload",
         [](const SessionReaderTest& t) {
             // Entry 1 is block 1's window of 4 x 8 two-byte values, 64 B. Starting at the
             // payload's very end, it lies wholly outside.
             return t.withHeader([](json& h) { h["tensors"][1]["offset"] = h["payloadBytes"].get<std::uint64_t>(); });
         },
         prefix("block.1.window: shape [4, 8] of bfloat16 does not match its 64 B at offset ")},
        {"UnknownDtype",
         [](const SessionReaderTest& t) { return t.withHeader([](json& h) { h["tensors"][1]["dtype"] = "int16"; }); },
         prefix("block.1.window: unknown dtype int16")},
        {"WiderDtype",
         [](const SessionReaderTest& t) { return t.withHeader([](json& h) { h["tensors"][1]["dtype"] = "float32"; }); },
         prefix("block.1.window: shape [4, 8] of float32 does not match its 64 B at offset ")},
        {"Duplicate",
         [](const SessionReaderTest& t) {
             return t.withHeader([](json& h) { h["tensors"][1]["name"] = "block.0.window"; });
         },
         prefix("block.0.window: appears twice in the tensor table")},
        {"EngramState",
         [](const SessionReaderTest& t) {
             // Adding one modulo 10 keeps the word within 0 to 9, so it looks valid and can be
             // told wrong only by working the state out again from the ids.
             return t.withHeader(
                 [](json& h) { h["engramIndexState"][1] = (h["engramIndexState"][1].get<int>() + 1) % 10; });
         },
         prefix("engramIndexState: the stored n-gram state is not the one the stored ids give")},
        {"LaterBlock",
         [](const SessionReaderTest& t) { return t.withHeader([](json& h) { h["laterBlocks"][0]["tokens"] = 1; }); },
         prefix("laterBlocks: the header records a later block of 1 ids at position 3 in passes of 1, after position "
                "3, for 5 positions")},
    };
    // Only the start of the text is compared, because some refusals go on with sizes or offsets
    // that depend on the file.
    for (const MutationCase& c : cases) {
        put(c.file(*this));
        const std::string text = refusal();
        if (c.text.empty()) {
            EXPECT_EQ(text.rfind("V4.1 session state refused at header: ", 0), 0u) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text.substr(0, c.text.size()), c.text) << c.name << ": " << text;
        }
    }
    // The last mutation is still on disk; the good file has to return before the arguments alone
    // can cause a refusal.
    put(good);
    EXPECT_EQ(refusal(4), prefix("firstBlockTokens: the state was opened with a 3-id first block and this "
                                 "conversation's first turn is 4 ids"));
    EXPECT_EQ(refusal(std::nullopt, 4), prefix("decodePositionLimit: 4 must cover the 5 positions consumed and lie "
                                               "inside the 64 this model was built for"));
    // The model's 64 positions are an inclusive upper bound for the limit.
    EXPECT_EQ(refusal(std::nullopt, 64), "(restored)");
}

// A model whose Engram row addresses come from no source, or from one whose state cannot be restored,
// refuses a state that carries Engram words.
TEST_F(SessionReaderTest, RefusesEngramStateTheModelsSourceCannotRestore) {
    // Produces indices but does not override `restorable`, so the reader gets nothing it could
    // restore the stored words into.
    class Unrestorable final : public DeepSeekV41EngramIndexSource {
    public:
        DeepSeekV41EngramIndices indices(std::span<const std::int64_t>) override { return {}; }
    };
    const std::vector<std::pair<const char*, std::function<std::unique_ptr<DeepSeekV41EngramIndexSource>()>>> makers{
        {"no source", nullptr},
        {"made but not restorable", [] { return std::make_unique<Unrestorable>(); }},
    };
    for (const auto& [name, make] : makers) {
        // The file was already written in `SetUp` with a working source; only the model that reads
        // it changes here.
        f.model.makeEngramIndices = make;
        EXPECT_EQ(refusal(),
                  "V4.1 session state refused at engramIndexState: this model's Engram row-address "
                  "source cannot be restored")
            << name;
    }
}

// Every cut and every single-byte change of the file is refused, or restores the same state; only
// a change of the tensor table's offsets, which may point anywhere within the payload, reads other
// bytes.
TEST_F(SessionReaderTest, EveryTruncationAndByteChangeIsRefusedOrHarmless) {
    // Starts at the empty file, so cuts inside the prefix, the header and the payload are all
    // covered.
    for (std::size_t length = 0; length < good.size(); ++length) {
        put(good.substr(0, length));
        EXPECT_NE(refusal(), "(restored)") << "cut at " << length;
    }
    put(good);
    // Needs the good file put back, since the last cut is still on disk.
    const DeepSeekV41GenerationState original = read();
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::string changed = good;
        // Flipping the lowest bit often leaves the header valid JSON: the digit 3 (0x33) becomes 2
        // (0x32). Such a file gets past the parser and must be caught by a later check.
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        put(changed);
        // A refusal is an accepted outcome and is swallowed below; another kind of exception
        // escapes and fails the test.
        try {
            const DeepSeekV41GenerationState r = read();
            // With another offset the reader may rightly return other payload bytes, so the
            // contents are not compared.
            if (tensorTable(changed) != tensorTable(good)) continue;
            EXPECT_EQ(r.consumedTokenIDs, original.consumedTokenIDs) << at;
            EXPECT_EQ(bytesOf(r.caches[1].window), bytesOf(original.caches[1].window)) << at;
            EXPECT_EQ(r.engramIndices->restorable()->restorableState(),
                      original.engramIndices->restorable()->restorableState())
                << at;
        } catch (const DeepSeekV41SessionRefusal&) {}
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// One window-only block whose ring is large enough (about 12 MB, not a whole number of chunks) to be
// hashed beside its write, chunk by chunk, and copied out by two threads behind the restore's hash
// into huge-page-backed storage.
TEST(SessionLargeTensor, RoundTripsAndAChangedByteIsRefusedAtTheDigestFirst) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("v41-large-" + std::to_string(::getpid()) + ".v41session")).string();
    DeepSeekV41Config config;
    config.numberOfLayers = 1;
    config.vocabularySize = 16;
    DeepSeekV41AttentionGeometry window;
    // 1500 rows of 4096 two-byte values make 12,288,000 B.
    window.windowSize = 1500;
    window.headDimension = 4096;
    DeepSeekV41SessionModel model;
    model.config = &config;
    model.geometries = {window};
    model.positionCount = 64;
    const std::vector<DeepSeekV41AttentionCaches> caches{
        {filled(1500, 4096, 0, tensor::bfloat16), std::nullopt, std::nullopt, std::nullopt}};
    const std::vector<std::int64_t> ids{1, 2, 3};
    // The shared runtime and the Engram source stay unset; this model has no Engram layer, so the
    // state may be written without them.
    DeepSeekV41GenerationState snapshot;
    snapshot.caches = caches;
    snapshot.consumedTokenIDs = ids;
    snapshot.nextPosition = 3;
    snapshot.positionLimit = 16;
    snapshot.firstBlockTokenCount = 3;
    snapshot.prefillPassTokenCount = 3;
    const DeepSeekV41SessionBinding binding{"rev/one", std::string(64, 'a')};
    ss::write(snapshot, config, binding, revision, path);
    const auto restored = ss::read(path, model, binding, revision, 16, 3);
    ASSERT_EQ(restored.caches.size(), 1u);
    EXPECT_EQ(bytesOf(restored.caches[0].window), bytesOf(caches[0].window));

    std::string file = readWholeFile(path, testFileCap);
    const std::uint64_t length = headerLengthOf(file);
    const json header = json::parse(file.substr(16, length));
    // The payload begins after the 16-byte prefix and the header. Hashing it in one call checks
    // the digest that the writer built up chunk by chunk.
    EXPECT_EQ(header["payloadSHA256"], hexString(SHA256::digest(file.data() + 16 + length, file.size() - 16 - length)));
    // Replaces the file at `path` and reads it, giving the refusal's text or a marker when the
    // state is restored.
    const auto refusal = [&](const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        try {
            (void)ss::read(path, model, binding, revision, 16, 3);
        } catch (const DeepSeekV41SessionRefusal& refused) {
            return refused.description();
        }
        return std::string("(restored)");
    };
    const std::string digestRefusal =
        "V4.1 session state refused at payloadSHA256: the payload does not hash to the header's digest";
    // A changed byte deep inside the ring.
    std::string changed = file;
    // The window is the first tensor, so 3,000,000 counts from its start; at 8192 B a row this
    // falls in row 366.
    changed[16 + length + 3'000'000] ^= 1;
    EXPECT_EQ(refusal(changed), digestRefusal);
    // A changed byte in the ring's last, partial chunk.
    std::string tail = file;
    // 1500 * 4096 * 2 - 1 is the window's last byte, 12,287,999; a hash that dropped the partial
    // chunk would miss it.
    tail[16 + length + 1500 * 4096 * 2 - 1] ^= 1;
    EXPECT_EQ(refusal(tail), digestRefusal);
    // A changed stored id would be refused at its own digest, but the payload's comes first.
    changed[file.size() - 4] ^= 1;
    EXPECT_EQ(refusal(changed), digestRefusal);
    std::filesystem::remove(path);
}

// Writes the sample and reads it back with the sample's own model, so a change to one that no
// longer fits the other shows up here.
TEST(SessionSample, RestoresItsOwnState) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("v41-sample-" + std::to_string(::getpid()) + ".v41session"))
            .string();
    const DeepSeekV41SessionState::Sample sample;
    sample.write(path);
    // 16 and 3 match the position limit and the first block that `Sample::write` stores.
    const auto restored =
        DeepSeekV41SessionState::read(path, sample.model, sample.binding, sample.inferenceRevision, 16, 3);
    std::filesystem::remove(path);
    EXPECT_EQ(restored.consumedTokenIDs, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(restored.shared->topKIndices, (std::vector<std::vector<std::int64_t>>{{1, 2}, {}}));
    EXPECT_FALSE(restored.engramIndices);
}

}  // namespace
}  // namespace corvane
