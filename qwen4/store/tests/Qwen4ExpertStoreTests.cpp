#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "qwen4/containers/Qwen4ReadArena.hpp"
#include "qwen4/containers/tests/Qwen4ContainerFixture.hpp"
#include "qwen4/store/Qwen4ExpertStore.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using qwen4testing::artifactText;
using qwen4testing::configurationText;
using qwen4testing::operatorInputText;

constexpr std::int64_t storeExperts = 10;

std::filesystem::path storeContainer() {
    return testing_support::cachedTestArtifact({"qwen4-store-container", "v1 seed=11 experts=10"},
                                               [](const std::filesystem::path& folder) {
                                                   qwen4testing::TinyContainerOptions options;
                                                   options.seed = 11;
                                                   options.experts = storeExperts;
                                                   qwen4testing::writeTinyContainer(folder.string(), options);
                                               });
}

std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

std::shared_ptr<Qwen4WeightReads> readsOver(const std::shared_ptr<const Qwen4Container>& container,
                                            std::unique_ptr<ReadDevice> device = nullptr) {
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = 32 << 20;
    configuration.granuleBytes = static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes);
    configuration.queueDepth = 3;
    return std::make_shared<Qwen4WeightReads>(container,
                                              std::make_shared<ReadPipeline>(configuration, std::move(device)));
}

std::shared_ptr<Qwen4ExpertStore> streamedStore(const std::shared_ptr<const Qwen4Container>& container,
                                                bool verify = false) {
    return Qwen4ExpertStore::make(readsOver(container), verify);
}

// Every expert of a gather, by its place in the list, as it lands.
std::vector<Qwen4ExpertStore::Expert> gatherAll(Qwen4ExpertStore::Gather& gather) {
    std::vector<Qwen4ExpertStore::Expert> experts;
    while (!gather.done()) {
        for (Qwen4ExpertStore::Expert& expert : gather.next()) experts.push_back(std::move(expert));
    }
    std::sort(experts.begin(), experts.end(), [](const auto& a, const auto& b) { return a.place < b.place; });
    return experts;
}

// The bytes of row `row` of an evaluated stacked array, row-major.
std::vector<std::byte> rowBytes(const tensor::array& stacked, std::int64_t row) {
    tensor::array copy = stacked;
    copy.eval();
    const std::size_t rowSize = copy.nbytes() / static_cast<std::size_t>(copy.shape(0));
    const auto* base = copy.data<std::byte>() + static_cast<std::size_t>(row) * rowSize;
    return {base, base + rowSize};
}

void expectSameRow(const AffineWeights& a, std::int64_t rowA, const AffineWeights& b, std::int64_t rowB) {
    EXPECT_EQ(rowBytes(a.packed(), rowA), rowBytes(b.packed(), rowB));
    EXPECT_EQ(rowBytes(a.scales(), rowA), rowBytes(b.scales(), rowB));
    EXPECT_EQ(rowBytes(a.biases(), rowA), rowBytes(b.biases(), rowB));
}

class RecordingProfile : public Qwen4ExpertStackProfile {
public:
    void addTileRequests(std::int64_t count) override { tileRequests += count; }
    void addExpertWait(std::uint64_t nanoseconds) override {
        ++waits;
        wait += nanoseconds;
    }
    std::int64_t tileRequests = 0;
    std::int64_t waits = 0;
    std::uint64_t wait = 0;
};

// A gather hands out each expert once its three tiles landed, whatever order they land in: each
// projection is the expert's own tile, byte for byte the resident stack's row.
TEST(Qwen4ExpertStore, GatheredExpertsAreTheirTilesInEveryLandingOrder) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto resident = Qwen4ExpertStore::makeResident(readsOver(container));
    const Qwen4MoE::ExpertStacks& all = resident->residentStacks("layer01");
    for (const auto order : {testing::ReadScript::Order::asStarted, testing::ReadScript::Order::reversed,
                             testing::ReadScript::Order::interleaved}) {
        for (const bool verify : {false, true}) {
            testing::ReadScript script;
            script.order = order;
            script.window = 4;
            const auto store = Qwen4ExpertStore::make(
                readsOver(container, std::make_unique<testing::ScriptedReadDevice>(script)), verify);
            const std::vector<std::int64_t> ids{5, 2, 9};
            Qwen4ExpertStore::Gather gather = store->gather("layer01", ids, 0);
            EXPECT_EQ(gather.size(), 3u);
            const std::vector<Qwen4ExpertStore::Expert> experts = gatherAll(gather);
            ASSERT_EQ(experts.size(), ids.size());
            for (std::size_t k = 0; k < ids.size(); ++k) {
                SCOPED_TRACE(std::to_string(ids[k]) + (verify ? " verified" : ""));
                EXPECT_EQ(experts[k].id, ids[k]);
                EXPECT_FALSE(experts[k].gate.experts());
                const auto one = [](const AffineWeights& w) {
                    return AffineWeights(tensor::expand_dims(w.packed(), 0), tensor::expand_dims(w.scales(), 0),
                                         tensor::expand_dims(w.biases(), 0), w.groupSize(), w.bits());
                };
                expectSameRow(one(experts[k].gate), 0, all.gate, ids[k]);
                expectSameRow(one(experts[k].up), 0, all.up, ids[k]);
                expectSameRow(one(experts[k].down), 0, all.down, ids[k]);
            }
            EXPECT_TRUE(gather.next().empty());
            EXPECT_EQ(store->expertBytesRead(),
                      9 * static_cast<std::uint64_t>(
                              container->expertLayouts().at("layer01").at(Qwen4ExpertProjection::gate).tileStride));
        }
    }
}

// The dequantized stacks against a dequantization of the tile file's own bytes: codes LSB-first,
// w = s x q + b per group, bfloat16 scales and biases.
TEST(Qwen4ExpertStore, StacksMatchTheDequantizedTiles) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto resident = Qwen4ExpertStore::makeResident(readsOver(container));
    const std::vector<std::int64_t> ids{7, 0};
    const Qwen4MoE::ExpertStacks& stacked = resident->residentStacks("layer00");
    const QuantizedTileContainer::Layout& layout =
        container->expertLayouts().at("layer00").at(Qwen4ExpertProjection::down);
    const std::string path = container->path(container->manifest().tileFile("layer00", "down").path);
    std::ifstream file(path, std::ios::binary);
    tensor::array dequantized = stacked.down.dequantized(tensor::float32);
    dequantized.eval();
    const std::int64_t rows = layout.geometry.rows;
    const std::int64_t cols = layout.geometry.cols;
    const std::int64_t bits = layout.geometry.bits;
    const std::int64_t groups = cols / layout.geometry.groupSize;
    const auto bf16 = [](const std::vector<unsigned char>& bytes, std::size_t at) {
        const std::uint32_t word =
            (static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8)) << 16;
        float value = 0;
        std::memcpy(&value, &word, sizeof value);
        return static_cast<double>(value);
    };
    for (std::size_t k = 0; k < ids.size(); ++k) {
        std::vector<unsigned char> tile(static_cast<std::size_t>(layout.tileStride));
        file.seekg(
            static_cast<std::streamoff>(layout.firstTileOffset + static_cast<std::uint64_t>(ids[k]) *
                                                                     static_cast<std::uint64_t>(layout.tileStride)));
        file.read(reinterpret_cast<char*>(tile.data()), static_cast<std::streamsize>(tile.size()));
        ASSERT_TRUE(file.good());
        const std::size_t scaleBase = static_cast<std::size_t>(layout.scaleOffsetInTile);
        const std::size_t biasBase = scaleBase + static_cast<std::size_t>(rows * groups * 2);
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t c = 0; c < cols; ++c) {
                const std::int64_t bit = (r * cols + c) * bits;
                std::uint32_t code = 0;
                for (std::int64_t b = 0; b < bits; ++b) {
                    const std::int64_t at = bit + b;
                    code |= ((tile[static_cast<std::size_t>(at / 8)] >> (at % 8)) & 1u) << b;
                }
                const std::size_t group = static_cast<std::size_t>(r * groups + c / layout.geometry.groupSize);
                const double scaled = bf16(tile, scaleBase + 2 * group) * code;
                const double bias = bf16(tile, biasBase + 2 * group);
                const double expected = scaled + bias;
                // The library works in the scales' bfloat16: a few units of its last place.
                const double tolerance = (std::fabs(scaled) + std::fabs(bias)) * 0x1p-7 + 1e-9;
                const std::int64_t at =
                    ids[k] * dequantized.strides(0) + r * dequantized.strides(1) + c * dequantized.strides(2);
                ASSERT_NEAR(dequantized.data<float>()[at], expected, tolerance)
                    << "expert " << ids[k] << " row " << r << " col " << c;
            }
        }
    }
}

TEST(Qwen4ExpertStore, RefusesBadRequestsInBothModes) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto streamed = streamedStore(container);
    const auto resident = Qwen4ExpertStore::makeResident(readsOver(container));
    EXPECT_EQ(failureText([&] { (void)streamed->gather("layer00", {}, 0); }),
              operatorInputText("no experts to gather"));
    EXPECT_EQ(failureText([&] {
                  (void)streamed->gather("layer00", {1, storeExperts}, 0);
              }),
              operatorInputText("expert 10 is outside 0..<10"));
    EXPECT_EQ(failureText([&] { (void)streamed->gather("layer09", {1}, 0); }),
              artifactText("layer09 has no gate tiles"));
    EXPECT_EQ(streamed->reads()->pipeline()->counters().requests(), 0u);
    EXPECT_EQ(failureText([&] { (void)streamed->residentStacks("layer00"); }),
              configurationText("a streamed store keeps no stacks"));
    EXPECT_EQ(failureText([&] { (void)resident->gather("layer00", {1}, 0); }),
              configurationText("a resident store reads no experts"));
    EXPECT_EQ(failureText([&] { (void)resident->residentStacks("layer09"); }),
              artifactText("layer09 has no gate tiles"));
    EXPECT_GT(resident->residentBytes(), 0);
    EXPECT_EQ(streamed->residentBytes(), 0);
    // The resident stacks were copied out of the pipeline's arena.
    EXPECT_EQ(resident->reads()->pipeline()->counters().heldBytes, 0);
}

TEST(Qwen4ExpertStore, ReportsRequestsAndWaitsToTheProfile) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto streamed = streamedStore(container);
    RecordingProfile profile;
    Qwen4ExpertStore::Gather gather = streamed->gather("layer00", {1, 4}, 0, &profile);
    (void)gatherAll(gather);
    EXPECT_EQ(profile.tileRequests, 6);
    EXPECT_GE(profile.waits, 1);
    EXPECT_GT(streamed->expertBytesRead(), 0u);
}

// A tile whose read fails fails the gather; the other reads are let go with it and their
// buffers go back.
TEST(Qwen4ExpertStore, AFailingGatherLeavesNothingHeld) {
    TemporaryFolder scratch("qwen4-store-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "container";
    testing_support::copyTestArtifact(storeContainer(), copy);
    const auto container = Qwen4Container::load(copy.string());
    const auto streamed = streamedStore(container);
    const std::string down = container->path(container->manifest().tileFile("layer00", "down").path);
    const QuantizedTileContainer::Layout& layout =
        container->expertLayouts().at("layer00").at(Qwen4ExpertProjection::down);
    std::filesystem::permissions(down, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::filesystem::resize_file(down, layout.firstTileOffset + 2 * static_cast<std::uint64_t>(layout.tileStride));
    // The read past the file's end is refused with every read of the gather, before any is queued.
    const std::string text = failureText([&] {
        Qwen4ExpertStore::Gather gather = streamed->gather("layer00", {1, 8}, 0);
        (void)gatherAll(gather);
    });
    EXPECT_NE(text.find("past the file's end"), std::string::npos) << text;
    const auto& pipeline = streamed->reads()->pipeline();
    for (int i = 0; i < 400 && pipeline->counters().heldBytes != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pipeline->counters().heldBytes, 0);
    // The other layer's files are whole and still gather.
    EXPECT_NO_THROW({
        Qwen4ExpertStore::Gather gather = streamed->gather("layer01", {1, 8}, 0);
        (void)gatherAll(gather);
    });
}

TEST(Qwen4ExpertStore, ResidentConstructionChecksEveryDigest) {
    TemporaryFolder scratch("qwen4-store-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "container";
    testing_support::copyTestArtifact(storeContainer(), copy);
    const auto container = Qwen4Container::load(copy.string());
    const std::string up = container->path(container->manifest().tileFile("layer01", "up").path);
    const QuantizedTileContainer::Layout& layout =
        container->expertLayouts().at("layer01").at(Qwen4ExpertProjection::up);
    std::filesystem::permissions(up, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    {
        std::fstream file(up, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(layout.firstTileOffset +
                                               5 * static_cast<std::uint64_t>(layout.tileStride) + 1));
        file.put('\x5a');
    }
    EXPECT_ANY_THROW((void)Qwen4ExpertStore::makeResident(readsOver(container)));
    // Unverified, the changed tile is read without complaint; verified, its gather fails.
    EXPECT_NO_THROW({
        Qwen4ExpertStore::Gather gather = streamedStore(container, false)->gather("layer01", {5}, 0);
        (void)gatherAll(gather);
    });
    EXPECT_ANY_THROW({
        Qwen4ExpertStore::Gather gather = streamedStore(container, true)->gather("layer01", {5}, 0);
        (void)gatherAll(gather);
    });
}

}  // namespace
}  // namespace corvane
