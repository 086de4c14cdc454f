#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "qwen4/containers/tests/Qwen4ContainerFixture.hpp"
#include "qwen4/store/Qwen4ExpertStore.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "tensor/core/Eval.hpp"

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

std::shared_ptr<Qwen4ExpertStore> pooledStore(const std::shared_ptr<const Qwen4Container>& container,
                                              bool verify = false) {
    return Qwen4ExpertStore::make(container, 3, 2, verify, nullptr);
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
    void addExpertCopy(std::uint64_t nanoseconds) override {
        ++copies;
        copy += nanoseconds;
    }
    std::int64_t tileRequests = 0;
    std::int64_t waits = 0;
    std::int64_t copies = 0;
    std::uint64_t wait = 0;
    std::uint64_t copy = 0;
};

TEST(Qwen4ExpertStore, RefusesTooFewSlotsAndWorkers) {
    const auto container = Qwen4Container::load(storeContainer().string());
    EXPECT_EQ(failureText([&] { (void)Qwen4ExpertStore::make(container, 2, 2, false, nullptr); }),
              configurationText("an expert pool needs at least three slots, got 2"));
    const std::string workers = failureText([&] { (void)Qwen4ExpertStore::make(container, 3, 0, false, nullptr); });
    EXPECT_NE(workers.find("an expert tile pool needs at least one slot and one worker; got 3 and 0"),
              std::string::npos)
        << workers;
}

TEST(Qwen4ExpertStore, PooledStacksKeepTheGivenOrderAndMatchTheResidentStacks) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto resident = Qwen4ExpertStore::makeResident(container);
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verified" : "unverified");
        const auto pooled = pooledStore(container, verify);
        const std::vector<std::int64_t> ids{5, 2, 9, 2};
        pooled->scheduleExpertReads("layer01", ids);
        const Qwen4ExpertStore::Stacked stacked = pooled->stack("layer01", ids);
        const std::map<std::int64_t, std::int32_t> rows{{5, 0}, {2, 3}, {9, 2}};
        EXPECT_EQ(stacked.rows, rows);
        const Qwen4ExpertStore::Stacked all = resident->stack("layer01", {2, 5, 9});
        ASSERT_EQ(stacked.stacks.gate.experts(), 4);
        for (std::size_t k = 0; k < ids.size(); ++k) {
            expectSameRow(stacked.stacks.gate, static_cast<std::int64_t>(k), all.stacks.gate, ids[k]);
            expectSameRow(stacked.stacks.up, static_cast<std::int64_t>(k), all.stacks.up, ids[k]);
            expectSameRow(stacked.stacks.down, static_cast<std::int64_t>(k), all.stacks.down, ids[k]);
        }
        EXPECT_EQ(pooled->pool()->leasedEntryCount(), 0);
    }
}

// The dequantized stacks against a dequantization of the tile file's own bytes: codes LSB-first,
// w = s x q + b per group, bfloat16 scales and biases.
TEST(Qwen4ExpertStore, StacksMatchTheDequantizedTiles) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto pooled = pooledStore(container);
    const std::vector<std::int64_t> ids{7, 0};
    const Qwen4ExpertStore::Stacked stacked = pooled->stack("layer00", ids);
    const QuantizedTileContainer::Layout& layout =
        container->expertLayouts().at("layer00").at(Qwen4ExpertProjection::down);
    const std::string path = container->path(container->manifest().tileFile("layer00", "down").path);
    std::ifstream file(path, std::ios::binary);
    tensor::array dequantized = stacked.stacks.down.dequantized(tensor::float32);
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
                const std::int64_t at = static_cast<std::int64_t>(k) * dequantized.strides(0) +
                                        r * dequantized.strides(1) + c * dequantized.strides(2);
                ASSERT_NEAR(dequantized.data<float>()[at], expected, tolerance)
                    << "expert " << ids[k] << " row " << r << " col " << c;
            }
        }
    }
}

TEST(Qwen4ExpertStore, RefusesBadRequestsInBothModes) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto pooled = pooledStore(container);
    const auto resident = Qwen4ExpertStore::makeResident(container);
    for (const auto& store : {pooled, resident}) {
        SCOPED_TRACE(store->isResident() ? "resident" : "pooled");
        EXPECT_EQ(failureText([&] { (void)store->stack("layer00", {}); }), operatorInputText("no experts to stack"));
        EXPECT_EQ(failureText([&] { (void)store->stack("layer00", {storeExperts}); }),
                  operatorInputText("expert 10 is outside 0..<10"));
        EXPECT_EQ(failureText([&] { (void)store->stack("layer09", {1}); }), artifactText("layer09 has no gate tiles"));
    }
    EXPECT_EQ(failureText([&] { (void)resident->tileRequest("layer00", Qwen4ExpertProjection::up, 1); }),
              configurationText("no expert pool"));
    EXPECT_NO_THROW(resident->scheduleExpertReads("layer00", {1, 2}));
    const Qwen4ExpertStore::Stacked same = resident->stack("layer00", {3, 1});
    EXPECT_EQ(same.rows, (std::map<std::int64_t, std::int32_t>{{1, 1}, {3, 3}}));
    EXPECT_GT(resident->residentBytes(), 0);
    EXPECT_EQ(pooled->residentBytes(), 0);
}

TEST(Qwen4ExpertStore, TileRequestDescribesTheExpertsTile) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto pooled = pooledStore(container);
    const QuantizedTileContainer::Layout& layout =
        container->expertLayouts().at("layer01").at(Qwen4ExpertProjection::up);
    const DeepSeekV41ExpertTilePool::Request request = pooled->tileRequest("layer01", Qwen4ExpertProjection::up, 3);
    EXPECT_EQ(request.key.projection, DeepSeekV41ExpertProjection::up);
    EXPECT_EQ(request.key.tile, 3);
    EXPECT_EQ(request.tileOffset, layout.firstTileOffset + 3 * static_cast<std::uint64_t>(layout.tileStride));
    EXPECT_EQ(request.packedBytes + request.scaleBytes, layout.tileStride);
    EXPECT_EQ(request.fileReference, container->path(container->manifest().tileFile("layer01", "up").path));
}

TEST(Qwen4ExpertStore, ReportsRequestsWaitAndCopyToTheProfile) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto timings = std::make_shared<DeepSeekV41ExpertReadTimings>();
    const auto pooled = Qwen4ExpertStore::make(container, 6, 1, false, timings);
    RecordingProfile profile;
    (void)pooled->stack("layer00", {1, 4}, &profile);
    EXPECT_EQ(profile.tileRequests, 6);
    EXPECT_EQ(profile.waits, 3);
    EXPECT_EQ(profile.copies, 3);
    EXPECT_GE(timings->snapshot().values[0], 6);
    EXPECT_GT(pooled->readAccounting()->snapshot().expertBytesRead, 0u);
}

TEST(Qwen4ExpertStore, AFailingStackLeavesNothingLeased) {
    TemporaryFolder scratch("qwen4-store-");
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "container";
    testing_support::copyTestArtifact(storeContainer(), copy);
    const auto container = Qwen4Container::load(copy.string());
    const auto pooled = pooledStore(container);
    const std::string down = container->path(container->manifest().tileFile("layer00", "down").path);
    const QuantizedTileContainer::Layout& layout =
        container->expertLayouts().at("layer00").at(Qwen4ExpertProjection::down);
    std::filesystem::permissions(down, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::filesystem::resize_file(down, layout.firstTileOffset + 2 * static_cast<std::uint64_t>(layout.tileStride));
    pooled->scheduleExpertReads("layer00", {1, 8});
    const std::string text = failureText([&] { (void)pooled->stack("layer00", {1, 8}); });
    EXPECT_NE(text.find("truncated"), std::string::npos) << text;
    EXPECT_EQ(pooled->pool()->leasedEntryCount(), 0);
    EXPECT_EQ(pooled->pool()->inFlightCount(), 0);
    // The other layer's files are whole and still stack.
    EXPECT_NO_THROW((void)pooled->stack("layer01", {1, 8}));
    EXPECT_EQ(pooled->pool()->leasedEntryCount(), 0);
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
    EXPECT_ANY_THROW((void)Qwen4ExpertStore::makeResident(container));
    // The unverified pool reads the changed tile without complaint.
    EXPECT_NO_THROW((void)pooledStore(container, false)->stack("layer01", {5}));
}

TEST(Qwen4ExpertStore, ScheduleStartsAtMostOneFewerReadsThanSlots) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const auto pooled = Qwen4ExpertStore::make(container, 6, 2, false, nullptr);
    pooled->scheduleExpertReads("layer00", {3, 1});
    const Qwen4ExpertStore::Stacked stacked = pooled->stack("layer00", {3, 1});
    EXPECT_EQ(stacked.rows, (std::map<std::int64_t, std::int32_t>{{1, 1}, {3, 0}}));
    EXPECT_EQ(pooled->pool()->tileReads(), 6);
    EXPECT_LE(pooled->pool()->residentCount(), 6);
    pooled->shutdown();
    EXPECT_EQ(pooled->pool()->residentCount(), 0);
}

// A pool of three slots per expert holds a whole stack, but a schedule starts one read fewer than
// its slots: the stack asks for what is still missing once its gate tiles are copied out, so that no
// tile is left to a demand read on the caller's thread.
TEST(Qwen4ExpertStore, AStackOfAFullPoolLeavesNoTileToADemandRead) {
    const auto container = Qwen4Container::load(storeContainer().string());
    const std::vector<std::int64_t> ids{7, 2, 4};
    auto timings = std::make_shared<DeepSeekV41ExpertReadTimings>();
    const auto store = Qwen4ExpertStore::make(container, 3 * static_cast<std::int64_t>(ids.size()), 2, false, timings);
    const auto before = timings->snapshot();
    store->scheduleExpertReads("layer00", ids);
    (void)store->stack("layer00", ids);
    const auto summary = timings->summary(before, 1);
    EXPECT_EQ(summary.reads, 9.0);
    EXPECT_EQ(summary.demandReads, 0.0);
    EXPECT_EQ(store->pool()->leasedEntryCount(), 0);
}

}  // namespace
}  // namespace corvane
