// The container's weight reads through a read pipeline: the bytes of every kind of weight, in place
// or copied out, their accounting, the refusals, and the pipeline's buffers given back.
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/containers/Qwen4ReadArena.hpp"
#include "qwen4/containers/Qwen4WeightReads.hpp"
#include "qwen4/containers/tests/Qwen4ContainerFixture.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;
using Category = Qwen4ReadCounter::Category;
using qwen4testing::artifactText;
using qwen4testing::operatorInputText;

// Reads the container's file directly, past the pipeline, so the expected bytes do not depend on
// the code under test.
std::string fileBytesAt(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    // The string has its full length from the start; a read that runs past the end of the file
    // leaves zeros in the tail and does not shorten it.
    std::string out(count, '\0');
    in.read(out.data(), static_cast<std::streamsize>(count));
    return out;
}

std::string bytesOf(tensor::array array) {
    // The array has to be evaluated before data() can be read. The returned string is a copy, so
    // it outlives the array and the buffer beneath it.
    array.eval();
    return std::string(array.data<char>(), array.nbytes());
}

// Whether the pipeline holds no buffer within a while (a read let go in flight gives its buffer back
// when the device is done with it).
bool noneHeldSoon(const ReadPipeline& pipeline) {
    // At most 400 waits of 5 ms, about two seconds, and no wait at all if nothing is held.
    for (int i = 0; i < 400 && pipeline.counters().heldBytes != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pipeline.counters().heldBytes == 0;
}

// Tests that need control over timing or failures hand in a scripted device; the others leave the
// pointer null.
std::shared_ptr<ReadPipeline> smallPipeline(std::unique_ptr<ReadDevice> device = nullptr) {
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = 32 << 20;
    // The same granule as the read arena, because the window tests below state their limits on
    // held bytes in multiples of it.
    configuration.granuleBytes = static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes);
    // ManyEmbeddingRowsComeInWindows expects no more than four reads in flight, which is this
    // number.
    configuration.queueDepth = 4;
    return std::make_shared<ReadPipeline>(configuration, std::move(device));
}

class Qwen4WeightReadsTest : public ::testing::Test {
protected:
    // The order of these members matters: they are initialised from top to bottom, the container
    // from the folder and the reads from the container and the pipeline. GoogleTest makes a new
    // fixture for each test, so the read counts start from zero each time.
    std::filesystem::path folder = qwen4testing::sharedTinyContainer();
    std::shared_ptr<Qwen4Container> container = Qwen4Container::load(folder.string());
    std::shared_ptr<ReadPipeline> pipeline = smallPipeline();
    Qwen4WeightReads reads{container, pipeline};
};

TEST_F(Qwen4WeightReadsTest, DeterministicItemsReadTheGeneratorsBytesInPlaceOrCopied) {
    // One name appears twice on purpose: four requests, three distinct tensors.
    const std::vector<std::string> names{"model.layers.0.mlp.gate.weight", "model.layers.0.input_layernorm.weight",
                                         "model.norm.weight", "model.layers.0.input_layernorm.weight"};
    for (const bool copied : {false, true}) {
        // The counter keeps adding up over both passes of the loop, so each pass measures the
        // difference from its own snapshot.
        const Qwen4ReadCounter::Snapshot before = container->reads().totals();
        // Submitting only starts the reads; arrays() below collects them.
        Qwen4ItemRead item = reads.submitDense(names, Category::layerDense, 0, false);
        // Consecutive tensors of one file share a read; the repeated one starts another.
        EXPECT_LT(item.tickets.size(), names.size());
        {
            const Qwen4NamedArrays arrays = reads.arrays(item, copied);
            EXPECT_EQ(arrays.size(), 3u);
            const Qwen4ReadCounter::Snapshot read = container->reads().totals().subtracting(before);
            // Four are counted, one per requested name, although fewer tickets were issued and
            // three arrays came back: the count follows the requests, not the device reads.
            EXPECT_EQ(read.readsFor(Category::layerDense), 4);
            for (const auto& [name, array] : arrays) {
                const Qwen4Manifest::Tensor& tensor = container->manifest().tensor(name);
                // std::get throws if the tensor is not placed in a stream, so a changed placement
                // fails the test here and does not compare the wrong bytes.
                const auto& stream = std::get<Qwen4Manifest::StreamPlacement>(tensor.placement);
                EXPECT_EQ(bytesOf(array), fileBytesAt(folder / stream.file, stream.offset, tensor.bytes)) << name;
            }
            // In place, the arrays hold the reads' buffers; copied, nothing is left in the arena.
            EXPECT_EQ(pipeline->counters().heldBytes > 0, !copied);
        }
        // The inner block has ended and the arrays with it, so buffers held in place are released
        // by now. Checked inside the block, this would fail on the pass that does not copy.
        EXPECT_EQ(pipeline->counters().heldBytes, 0);
        // An item gives up its bytes once. The second call is refused in both passes, so copying
        // does not leave the item reusable.
        EXPECT_EQ(qwen4testing::refusalText([&] { (void)reads.arrays(item); }),
                  operatorInputText("read bytes adopted twice"));
    }
    // The three parts go to affineWeights by name, and it joins them into one module; the router
    // has one output row per expert.
    const AffineWeights router = container->affineWeights(
        "model.layers.0.mlp.gate",
        reads.readTensors(
            {"model.layers.0.mlp.gate.weight", "model.layers.0.mlp.gate.scales", "model.layers.0.mlp.gate.biases"},
            Category::layerDense));
    EXPECT_EQ(router.bits(), 8);
    EXPECT_EQ(router.outFeatures(), qwen4testing::tinyExperts);
}

TEST_F(Qwen4WeightReadsTest, DeterministicEdgeCases) {
    // An empty list is a valid item: zero bytes and no arrays, not a refusal.
    Qwen4ItemRead empty = reads.submitDense({}, Category::finalMixer, 0, false);
    EXPECT_EQ(empty.byteCount, 0);
    EXPECT_TRUE(reads.arrays(empty).empty());
    {
        const Qwen4ItemRead dropped = reads.submitDense({"model.norm.weight"}, Category::finalMixer, 0, false);
        // The tensor holds tinyHidden values of two bytes each, as its type is BF16: 512 values
        // make 1024 B. The item then leaves the block without arrays() being called; reads are
        // counted when they are collected, not when they are submitted, so the total below stays
        // 0.
        EXPECT_EQ(dropped.byteCount, qwen4testing::tinyHidden * 2);
    }
    // An item let go unread is not counted, and its buffer goes back.
    EXPECT_EQ(container->reads().totals().readsFor(Category::finalMixer), 0);
    EXPECT_TRUE(noneHeldSoon(*pipeline));
    EXPECT_EQ(qwen4testing::refusalText([&] { (void)reads.submitDense({"absent"}, Category::layerDense, 0, false); }),
              artifactText("the manifest has no tensor absent"));
    // Expert weights are kept in tile files, so their names are known to the manifest but cannot
    // be read as dense tensors.
    EXPECT_EQ(qwen4testing::refusalText([&] {
                  (void)reads.submitDense({"model.layers.0.mlp.switch_mlp.up_proj.weight"}, Category::layerDense, 0,
                                          false);
              }),
              artifactText("model.layers.0.mlp.switch_mlp.up_proj.weight is not in a deterministic stream"));
}

TEST_F(Qwen4WeightReadsTest, EmbeddingRowsReadEachDistinctIdOnce) {
    // Two distinct ids, each with a packed, a scale and a bias row, make the six reads counted
    // below. The repeated 5 costs no read but still gets its own output row.
    const AffineWeights rows = reads.embedTokens({5, 3, 5});
    EXPECT_EQ(container->reads().totals().readsFor(Category::embedding), 6);
    EXPECT_EQ(rows.outFeatures(), 3);
    EXPECT_EQ(rows.inFeatures(), qwen4testing::tinyHidden);
    const Qwen4Manifest::Tensor& weight = container->manifest().tensor("model.embed_tokens.weight");
    const auto& stream = std::get<Qwen4Manifest::StreamPlacement>(weight.placement);
    // Bytes of one packed row: 512 values at 4 bits take 256 B, so the row of token 5 starts 1280
    // B into the tensor.
    const std::uint64_t row = static_cast<std::uint64_t>(weight.bytes) / qwen4testing::tinyVocabulary;
    const std::string five = fileBytesAt(folder / stream.file, stream.offset + 5 * row, row);
    const std::string three = fileBytesAt(folder / stream.file, stream.offset + 3 * row, row);
    EXPECT_EQ(bytesOf(rows.packed()), five + three + five);
    EXPECT_EQ(pipeline->counters().heldBytes, 0);

    EXPECT_EQ(qwen4testing::refusalText([&] { (void)reads.embedTokens({}); }),
              operatorInputText("0 affine rows of 512 values at 4 bits, group 32"));
    // Token 1 is valid and 1024 is the first id past the end. One bad id refuses the whole call.
    EXPECT_EQ(qwen4testing::refusalText([&] {
                  (void)reads.embedTokens({1, 1024});
              }),
              operatorInputText("token 1024 is outside the 1024-row embedding"));
    // The message shows -1 and not a huge number, so the id is checked as a signed value before it
    // is used as an offset.
    EXPECT_EQ(qwen4testing::refusalText([&] { (void)reads.embedTokens({-1}); }),
              operatorInputText("token -1 is outside the 1024-row embedding"));
    // Still the six from the first call: none of the three refusals added a read, not even for the
    // valid token 1.
    EXPECT_EQ(container->reads().totals().readsFor(Category::embedding), 6);
}

// More distinct tokens than reads kept in the pipeline at once: the rows come in windows.
TEST_F(Qwen4WeightReadsTest, ManyEmbeddingRowsComeInWindows) {
    std::vector<std::int64_t> tokens;
    // 37 is odd and the vocabulary is 1024, so the first 1024 products are distinct ids. They are
    // out of order as well: t = 27 gives 999 and t = 28 wraps round to 12.
    for (std::int64_t t = 0; t < 100; ++t) tokens.push_back((t * 37) % qwen4testing::tinyVocabulary);
    const AffineWeights rows = reads.embedTokens(tokens);
    EXPECT_EQ(rows.outFeatures(), 100);
    const Qwen4Manifest::Tensor& weight = container->manifest().tensor("model.embed_tokens.weight");
    const auto& stream = std::get<Qwen4Manifest::StreamPlacement>(weight.placement);
    const std::uint64_t row = static_cast<std::uint64_t>(weight.bytes) / qwen4testing::tinyVocabulary;
    std::string expected;
    // The expected rows follow the order of the tokens, so a window that returned its rows in file
    // order or in order of arrival would fail.
    for (const std::int64_t t : tokens) {
        expected += fileBytesAt(folder / stream.file, stream.offset + static_cast<std::uint64_t>(t) * row, row);
    }
    EXPECT_EQ(bytesOf(rows.packed()), expected);
    // The limit is the queue depth set in smallPipeline.
    EXPECT_LE(pipeline->counters().peakInFlight, 4);
}

TEST_F(Qwen4WeightReadsTest, HeadTilesAndWindows) {
    const auto& file = container->manifest().tileFile("global00", "head");
    const auto& layout = container->headLayout();
    const AffineWeights tile = reads.headTile(1);
    // Tile 1 starts one stride after the first tile. Only the packed region is compared, because
    // the stride also spans the scales and biases.
    EXPECT_EQ(bytesOf(tile.packed()),
              fileBytesAt(folder / file.path, layout.firstTileOffset + layout.tileStride, layout.packedRegionBytes));
    EXPECT_EQ(pipeline->counters().heldBytes, 0);  // a pinned tile is copied out
    EXPECT_EQ(qwen4testing::refusalText([&] { (void)reads.headTile(2); }),
              artifactText("tile 2 of global00/global00-head.tile is outside 0..<2"));

    // The first two arguments are the first tile and the number of tiles, not an end: (0, 2)
    // covers tiles 0 and 1, and (1, 2) below is refused as 1 ..< 3.
    Qwen4ItemRead window = reads.submitHeadWindow(0, 2, 0, false);
    EXPECT_EQ(window.byteCount, 2 * layout.tileStride);
    // Asking for tensors from a window is refused without using the window up: headWindow can
    // still collect it two lines further down.
    EXPECT_EQ(qwen4testing::refusalText([&] { (void)reads.arrays(window); }),
              operatorInputText("a head window is not tensors"));
    const std::vector<AffineWeights> tiles = reads.headWindow(window);
    ASSERT_EQ(tiles.size(), 2u);
    // The same tile through both routes, read alone and cut out of a window, must have the same
    // bytes.
    EXPECT_EQ(bytesOf(tiles[1].biases()), bytesOf(tile.biases()));
    // The total of two covers the pinned tile and the window of two tiles together; the refused
    // calls added nothing.
    EXPECT_EQ(container->reads().totals().readsFor(Category::head), 2);
    // The last tile alone is the smallest window at the upper end. A count of zero is refused
    // below, so an empty window is not treated like an empty list of tensors.
    EXPECT_NO_THROW((void)reads.submitHeadWindow(1, 1, 0, false));
    EXPECT_EQ(qwen4testing::refusalText([&] { (void)reads.submitHeadWindow(0, 0, 0, false); }),
              artifactText("head tiles 0 ..< 0 are outside 0..<2"));
    EXPECT_EQ(qwen4testing::refusalText([&] { (void)reads.submitHeadWindow(1, 2, 0, false); }),
              artifactText("head tiles 1 ..< 3 are outside 0..<2"));
    Qwen4ItemRead tensors = reads.submitDense({"model.norm.weight"}, Category::finalMixer, 0, false);
    EXPECT_EQ(qwen4testing::refusalText([&] { (void)reads.headWindow(tensors); }),
              operatorInputText("tensor bytes are not a head window"));
}

TEST_F(Qwen4WeightReadsTest, ExpertTilesAreOneReadEach) {
    const QuantizedTileContainer::Layout& layout =
        container->expertLayouts().at("layer01").at(Qwen4ExpertProjection::up);
    // This only describes the read; nothing is started until the request is submitted to the
    // pipeline, so the caller chooses when.
    const ReadRequest request = reads.expertTileRequest("layer01", Qwen4ExpertProjection::up, 2, 7);
    EXPECT_EQ(request.length, static_cast<std::uint64_t>(layout.tileStride));
    // Expert 2 starts two strides after the first tile.
    EXPECT_EQ(request.offset, layout.firstTileOffset + 2 * static_cast<std::uint64_t>(layout.tileStride));
    EXPECT_EQ(request.kind, ReadKind::expert);
    EXPECT_EQ(request.priority, 7);
    const ReadTicket ticket = pipeline->submit(request);
    // The span is a view of the read's bytes and not a copy, so the ticket is kept in a named
    // variable while the span is in use.
    const std::span<std::byte> tile = ticket.wait();
    const auto& file = container->manifest().tileFile("layer01", "up");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tile.data()), tile.size()),
              fileBytesAt(folder / file.path, request.offset, static_cast<std::uint64_t>(layout.tileStride)));
    // The layer has four experts, 0 to 3, so 4 is the first index outside. It is an error of the
    // caller, while the unknown layer below is one of the artifact, hence the different wrappers.
    EXPECT_EQ(
        qwen4testing::refusalText([&] { (void)reads.expertTileRequest("layer01", Qwen4ExpertProjection::up, 4, 0); }),
        operatorInputText("expert 4 is outside 0..<4"));
    EXPECT_EQ(
        qwen4testing::refusalText([&] { (void)reads.expertTileRequest("layer09", Qwen4ExpertProjection::up, 0, 0); }),
        artifactText("layer09 has no up tiles"));
}

// Every page of the rows is read once; each row is cut where the page holds it.
TEST_F(Qwen4WeightReadsTest, NGramRowsComeOutOfTheirPages) {
    const EngramRowPageContainer::AffineLayout& layout = container->ngramTable().layout();
    // Row 3 is in both lists. The result has six rows in the order of the lists laid end to end,
    // with the repeat kept.
    const std::vector<std::vector<std::uint64_t>> lists{{3, 150, 7}, {199, 0, 3}};
    Qwen4NGramRead read = reads.submitNGramRows(lists, 0);
    const std::vector<EngramRowPageContainer::AffineRow> rows = reads.ngramRows(read, 0);
    const std::vector<std::uint64_t> flat{3, 150, 7, 199, 0, 3};
    // The container's own reader, given the same rows without the pipeline, serves as the
    // reference.
    const std::vector<EngramRowPageContainer::AffineRow> direct = EngramRowPageContainer::readAffineRows(
        container->ngramTable().descriptor(), container->ngramTable().path(), layout, flat);
    EXPECT_EQ(rows, direct);
    std::set<std::uint64_t> pages;
    // Rows on one page share its offset, so the set holds one entry per page. The read count must
    // equal that, not the six rows asked for.
    for (const std::uint64_t row : flat) pages.insert(layout.location(row).pageOffset);
    EXPECT_EQ(container->reads().totals().readsFor(Category::ngram), static_cast<std::int64_t>(pages.size()));
    EXPECT_EQ(pipeline->counters().heldBytes, 0);
}

// The embedding rows of many tokens keep at most smallReadsAtOnce reads in the pipeline: with the
// first read late, every other read of its window lands meanwhile and holds its granule, and the
// window is all the arena holds. The rows are the same as read straight from the file.
TEST(Qwen4WeightReadsWindows, EmbeddingRowsKeepTheirWindowWhileTheFirstIsLate) {
    const std::filesystem::path folder = qwen4testing::sharedTinyContainer();
    const auto container = Qwen4Container::load(folder.string());
    testing::ReadScript script;
    script.window = 1;
    // The first read comes 150 ms late, which gives the others time to land and pile up behind it;
    // that is when the arena is fullest.
    script.late = {0};
    script.lateBy = std::chrono::milliseconds(150);
    const auto pipeline = smallPipeline(std::make_unique<testing::ScriptedReadDevice>(script));
    Qwen4WeightReads reads(container, pipeline);
    // 60 distinct tokens: 180 row reads of a granule each.
    std::vector<std::int64_t> tokens;
    for (std::int64_t t = 0; t < 60; ++t) tokens.push_back((t * 37) % qwen4testing::tinyVocabulary);
    const AffineWeights rows = reads.embedTokens(tokens);
    const Qwen4Manifest::Tensor& weight = container->manifest().tensor("model.embed_tokens.weight");
    const auto& stream = std::get<Qwen4Manifest::StreamPlacement>(weight.placement);
    const std::uint64_t row = static_cast<std::uint64_t>(weight.bytes) / qwen4testing::tinyVocabulary;
    std::string expected;
    for (const std::int64_t t : tokens) {
        expected += fileBytesAt(folder / stream.file, stream.offset + static_cast<std::uint64_t>(t) * row, row);
    }
    EXPECT_EQ(bytesOf(rows.packed()), expected);
    const ReadPipelineCounters counters = pipeline->counters();
    const auto granule = static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes);
    EXPECT_LE(counters.peakHeldBytes, static_cast<std::int64_t>(Qwen4WeightReads::smallReadsAtOnce) * granule);
    // The lower limit keeps the upper one meaningful: reading one row at a time would also stay
    // under the window, but would hold a single granule.
    EXPECT_GE(counters.peakHeldBytes, 8 * granule);
    EXPECT_EQ(counters.heldBytes, 0);
    // 60 tokens with three rows each.
    EXPECT_EQ(container->reads().totals().readsFor(Category::embedding), 180);
}

// The n-gram pages of a table larger than the window: every page read once, each row cut where its
// page holds it, and never more than smallReadsAtOnce pages in the pipeline, also while the first
// page is late and the others land meanwhile.
TEST(Qwen4WeightReadsWindows, NGramPagesKeepTheirWindowWhileTheFirstIsLate) {
    const std::filesystem::path folder = testing_support::cachedTestArtifact(
        {"qwen4-wide-ngram-container", "v1 base=2400"}, [](const std::filesystem::path& into) {
            qwen4testing::TinyContainerOptions options;
            options.ngramVocabularyBase = 2400;
            qwen4testing::writeTinyContainer(into.string(), options);
        });
    const auto container = Qwen4Container::load(folder.string());
    const EngramRowPageContainer::AffineLayout& layout = container->ngramTable().layout();
    // A table that fits in one window would pass without testing anything, so the test stops if
    // there are too few pages.
    ASSERT_GT(layout.pageCount, Qwen4WeightReads::smallReadsAtOnce + 4);
    // A row of every page, the last page's twice.
    std::vector<std::uint64_t> rows;
    for (std::uint64_t page = 0; page < layout.pageCount; ++page) {
        // The first row of each page: the table's first row plus a whole number of pages.
        rows.push_back(layout.rowBase + page * static_cast<std::uint64_t>(layout.rowsPerPage));
    }
    // One more row than there are pages. The number of requests must still equal the number of
    // pages, so the repeat may not fetch the last page again.
    rows.push_back(rows.back());
    testing::ReadScript script;
    script.window = 1;
    script.late = {0};
    script.lateBy = std::chrono::milliseconds(150);
    const auto pipeline = smallPipeline(std::make_unique<testing::ScriptedReadDevice>(script));
    Qwen4WeightReads reads(container, pipeline);
    Qwen4NGramRead read = reads.submitNGramRows({rows}, 0);
    // Submitting fills one window and no more; ngramRows asks for the remaining pages while it
    // works through the first ones, so it needs a working pipeline too.
    EXPECT_EQ(read.tickets.size(), Qwen4WeightReads::smallReadsAtOnce);
    EXPECT_EQ(reads.ngramRows(read, 0),
              EngramRowPageContainer::readAffineRows(container->ngramTable().descriptor(),
                                                     container->ngramTable().path(), layout, rows));
    const ReadPipelineCounters counters = pipeline->counters();
    EXPECT_EQ(counters.requests(), layout.pageCount);
    EXPECT_EQ(container->reads().totals().readsFor(Category::ngram), static_cast<std::int64_t>(layout.pageCount));
    const auto granule = static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes);
    EXPECT_LE(counters.peakHeldBytes, static_cast<std::int64_t>(Qwen4WeightReads::smallReadsAtOnce) * granule);
    EXPECT_EQ(counters.heldBytes, 0);
}

// A read that fails fails the item; nothing is left held.
TEST(Qwen4WeightReadsFailures, AFailedReadFailsItsItemAndGivesItsBufferBack) {
    const auto container = Qwen4Container::load(qwen4testing::sharedTinyContainer().string());
    testing::ReadScript script;
    // Read 0, the first one the device sees, fails with an input/output error.
    script.failures[0] = EIO;
    const auto pipeline = smallPipeline(std::make_unique<testing::ScriptedReadDevice>(script));
    Qwen4WeightReads reads(container, pipeline);
    Qwen4ItemRead item = reads.submitDense({"model.norm.weight"}, Category::finalMixer, 0, false);
    // Searches for the system's text for EIO inside the message, so the words around it are free
    // to change. The error appears when the item is collected; submitting it did not throw.
    EXPECT_NE(qwen4testing::refusalText([&] { (void)reads.arrays(item); }).find("Input/output error"),
              std::string::npos);
    // Assigning an empty item lets go of the failed read's ticket, after which its buffer must
    // come back.
    item = {};
    EXPECT_TRUE(noneHeldSoon(*pipeline));
    // The whole snapshot is compared with an empty one, so a failed read may not be counted in any
    // category.
    EXPECT_EQ(container->reads().totals(), Qwen4ReadCounter::Snapshot{});
}

// Entries whose stored form would be misread are refused before an array is made over them.
TEST(Qwen4WeightReadsSafety, RefusesEntriesThatWouldBeMisread) {
    TemporaryFolder scratch("qwen4-misread-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "container";
    // The shared container serves other tests, so the edits are made on a copy.
    testing_support::copyTestArtifact(qwen4testing::sharedTinyContainer(), copy);
    Json manifest = qwen4testing::readJSONFile(copy / "manifest.json");
    // Scales and biases are both changed; the refusal names the scales, so they are checked first.
    manifest["tensors"]["model.embed_tokens.scales"]["dtype"] = "F16";
    manifest["tensors"]["model.embed_tokens.biases"]["dtype"] = "F16";
    // The shape [512] in BF16 needs 1024 B. With 2 B stated, an array of that shape would reach
    // far past the bytes read.
    manifest["tensors"]["model.norm.weight"]["bytes"] = 2;
    // The copied manifest may be read-only, in which case opening it for writing would fail.
    std::filesystem::permissions(copy / "manifest.json", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the container is loaded.
    std::ofstream(copy / "manifest.json", std::ios::trunc) << manifest.dump();
    // Loading accepts all three edits. They are refused when the tensor concerned is asked for, so
    // a reader cannot count on load() for these checks.
    const auto container = Qwen4Container::load(copy.string());
    Qwen4WeightReads reads(container, smallPipeline());
    EXPECT_EQ(qwen4testing::refusalText([&] { (void)reads.embedTokens({1}); }),
              artifactText("model.embed_tokens.scales has dtype F16"));
    EXPECT_EQ(qwen4testing::refusalText(
                  [&] { (void)reads.submitDense({"model.norm.weight"}, Category::finalMixer, 0, false); }),
              artifactText("model.norm.weight holds 2 B, which is not its shape [512] of BF16"));
}

}  // namespace
}  // namespace corvane
