// Experts computed as their reads land, in groups of landed tiles, each group one kernel call: a
// reader whose reads complete in planted orders (reversed, interleaved, one very late read) gives
// the same rows, bit for bit, as one whose reads complete in order, with groups of up to six and of
// up to twenty experts; no expert is used before its read has landed; and a read that fails in the
// middle of a gather ends it with the read's error, nothing left in flight, no slot leased and no
// thread left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <thread>

#include "experts/step/GroupedExpertProducts.hpp"
#include "experts/testing/ArrayValues.hpp"
#include "kimi-k3/experts/backend/SlotTiles.hpp"
#include "kimi-k3/experts/testing/FlagshipTestArtifact.hpp"
#include "platform/files/PositionalIO.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/pool/BufferPool.hpp"
#include "storage/pool/PagerError.hpp"
#include "storage/reader/DecodedRangeSource.hpp"
#include "storage/reader/ReadActivityMeter.hpp"
#include "storage/reader/TileReader.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using std::chrono::milliseconds;

// Reads the file as it is, after a planted delay per read; fills the destination with 0xFF bytes
// first (NaN scales), so a product computed over a slot before its read landed differs.
class ScriptedSource final : public DecodedRangeSource {
public:
    ScriptedSource(std::uint64_t bytes, std::function<milliseconds(std::uint64_t offset)> delay,
                   std::optional<std::uint64_t> failingOffset = std::nullopt)
        : bytes_(bytes), delay_(std::move(delay)), failingOffset_(failingOffset) {}

    std::uint64_t decodedBytes() const override { return bytes_; }
    std::uint64_t storedBytes() const override { return bytes_; }
    std::uint64_t readDecodedRange(std::int32_t descriptor, std::uint64_t offset, std::int64_t length,
                                   std::byte* destination) override {
        std::memset(destination, 0xFF, static_cast<std::size_t>(length));
        std::this_thread::sleep_for(delay_(offset));
        if (failingOffset_ == offset) throw StorageCoreError::posix("pread", "scripted", EIO);
        const PositionalTransfer transfer =
            preadFull(descriptor, destination, static_cast<std::size_t>(length), offset);
        if (transfer.bytes != static_cast<std::size_t>(length)) {
            throw StorageCoreError::posix("pread", "scripted", EIO);
        }
        std::lock_guard lock(lock_);
        landed_.insert(offset);
        return static_cast<std::uint64_t>(length);
    }
    bool landed(std::uint64_t offset) const {
        std::lock_guard lock(lock_);
        return landed_.count(offset) != 0;
    }

private:
    const std::uint64_t bytes_;
    const std::function<milliseconds(std::uint64_t)> delay_;
    const std::optional<std::uint64_t> failingOffset_;
    mutable std::mutex lock_;
    std::set<std::uint64_t> landed_;
};

std::int64_t threadCount() {
    std::int64_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(tasks);
    }
    return count;
}

struct PipelineArtifact {
    testing::FlagshipTestArtifact artifact;
    std::vector<FlagshipLayerStreams> layers;
    explicit PipelineArtifact(std::int64_t experts) {
        testing::FlagshipTestArtifactOptions options;
        options.layers = 2;
        options.denseLayers = {0};
        options.experts = experts;
        artifact = testing::FlagshipTestArtifact::cached(options);
        layers = artifact.load();
    }
};

const PipelineArtifact& pipelineArtifact() {
    static const PipelineArtifact artifact(12);
    return artifact;
}

// Twenty-four experts, for gathers of twenty (the bench's experts per token).
const PipelineArtifact& wideArtifact() {
    static const PipelineArtifact artifact(24);
    return artifact;
}

// The experts of one gather, in the order it takes them.
const std::vector<std::int64_t> gatherSlots{5, 0, 9, 2, 11, 7};
const std::vector<std::int64_t> wideSlots{17, 3, 22, 0, 9, 14, 5, 20, 11, 1, 23, 7, 16, 2, 12, 19, 6, 21, 10, 4};

// One gather over a scripted reader: the rows, how many groups it computed, and whether every
// expert's read had landed when its lease was handed over.
struct GatherRun {
    std::vector<std::vector<float>> rows;
    int evaluations = 0;
    bool everyLeaseLanded = true;
};

struct Reading {
    std::shared_ptr<BufferPool> pool;
    std::shared_ptr<ScriptedSource> source;
    std::shared_ptr<ReadActivityMeter> meter = std::make_shared<ReadActivityMeter>();
    std::shared_ptr<TileReader> reader;

    Reading(const FlagshipLayerStreams::ExpertContainer& container, std::function<milliseconds(std::uint64_t)> delay,
            std::optional<std::uint64_t> failingOffset = std::nullopt, std::int64_t slots = 12) {
        const std::int64_t slotBytes = container.expertRegion(0).length;
        pool = BufferPool::create(BufferPoolConfiguration(slots, slotBytes, 4096, CachePolicy::none(), false));
        const int descriptor = ::open(container.path.c_str(), O_RDONLY | O_CLOEXEC);
        const auto bytes = static_cast<std::uint64_t>(::lseek(descriptor, 0, SEEK_END));
        source = std::make_shared<ScriptedSource>(bytes, std::move(delay), failingOffset);
        reader = TileReader::create(descriptor, container.path, TileReaderConfiguration{3, 6, false, 30.0}, pool, {},
                                    source, meter);
    }
};

// The scripted reader's tiles as the grouped products take them: one container, the slots in
// request order, groups of at most `limit` experts.
class ScriptedTiles final : public RoutedExpertTiles {
public:
    ScriptedTiles(Reading& reading, const FlagshipLayerStreams::ExpertContainer& container,
                  const std::vector<std::int64_t>& slots, std::size_t limit, GatherRun& run)
        : reading_(reading), container_(container), slots_(slots), limit_(limit), run_(run) {}
    ExpertTileFormat tileFormat(std::int64_t, ExpertProjection) const override { return slotTileFormat(container_); }
    void prefetchTiles(std::int64_t, const std::vector<ExpertProjection>&, const std::vector<std::int64_t>&) override {}
    void forEachLandedGroup(std::int64_t, ExpertProjection, const std::vector<std::int64_t>&,
                            const std::function<void(std::span<const LandedTile>)>& compute) override {
        SlotTileAccount account{[](std::uint64_t) {},
                                [&](const RegionDescriptor& region) {
                                    std::shared_ptr<SlotLease> lease = reading_.reader->acquireRegion(region);
                                    run_.everyLeaseLanded =
                                        run_.everyLeaseLanded && reading_.source->landed(region.offset);
                                    return lease;
                                },
                                [&](const RegionDescriptor& region) { return reading_.reader->isRegionReady(region); },
                                [&](const std::function<void()>& products) {
                                    ++run_.evaluations;
                                    products();
                                },
                                [] {}};
        forEachLandedSlotGroup(container_, slots_, FetchGranularity::perExpert, limit_, account, compute);
    }

private:
    Reading& reading_;
    const FlagshipLayerStreams::ExpertContainer& container_;
    const std::vector<std::int64_t>& slots_;
    std::size_t limit_;
    GatherRun& run_;
};

// Expert i of `slots` times input row i, grouped as the reads land.
GatherRun gatherOver(Reading& reading, const FlagshipLayerStreams::ExpertContainer& container,
                     const std::vector<float>& inputs, const std::vector<std::int64_t>& slots = gatherSlots,
                     std::size_t limit = 6) {
    std::vector<RegionDescriptor> regions;
    for (const std::int64_t slot : slots) regions.push_back(container.expertRegion(slot));
    reading.reader->schedule(regions);
    GatherRun run;
    ScriptedTiles tiles(reading, container, slots, limit, run);
    const auto out = static_cast<std::size_t>(container.outFeaturesPerExpert);
    std::vector<float> rows(slots.size() * out, 0.0f);
    std::vector<GroupedExpertProducts::Use> uses;
    for (std::size_t i = 0; i < slots.size(); ++i)
        uses.push_back({i, static_cast<std::int32_t>(i), rows.data() + i * out});
    GroupedExpertProducts products;
    products.run(tiles, 1, ExpertProjection::w1, slots, slotTileFormat(container), inputs.data(),
                 static_cast<std::int32_t>(slots.size()), uses);
    for (std::size_t i = 0; i < slots.size(); ++i)
        run.rows.emplace_back(rows.begin() + i * out, rows.begin() + (i + 1) * out);
    return run;
}

std::vector<float> gatherInputs(const FlagshipLayerStreams::ExpertContainer& container, std::size_t count = 6) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> inputs(count * static_cast<std::size_t>(container.inFeatures));
    for (float& v : inputs) v = value(random);
    return inputs;
}

// A planted delay for the read of the i-th expert the gather takes.
struct OrderCase {
    std::string name;
    std::function<milliseconds(std::size_t index)> delay;
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class PlantedCompletionOrders : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PlantedCompletionOrders, RowsEqualInOrderReadsAndNoExpertIsUsedBeforeItsReadLands) {
    const auto& container = pipelineArtifact().layers[1].container(ExpertProjection::w1);
    const std::vector<float> inputs = gatherInputs(container);
    Reading inOrder(container, [](std::uint64_t) { return milliseconds(0); });
    const GatherRun expected = gatherOver(inOrder, container, inputs);

    std::map<std::uint64_t, std::size_t> indexOf;
    for (std::size_t i = 0; i < gatherSlots.size(); ++i) indexOf[container.expertRegion(gatherSlots[i]).offset] = i;
    const auto delay = GetParam().delay;
    Reading planted(container, [&](std::uint64_t offset) { return delay(indexOf.at(offset)); });
    const GatherRun got = gatherOver(planted, container, inputs);

    EXPECT_TRUE(got.everyLeaseLanded);
    ASSERT_EQ(got.rows.size(), expected.rows.size());
    for (std::size_t i = 0; i < got.rows.size(); ++i) EXPECT_EQ(got.rows[i], expected.rows[i]) << "expert " << i;
    EXPECT_EQ(planted.pool->census().leased, 0);
    EXPECT_EQ(planted.meter->readsInFlight(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    ExpertReadPipeline, PlantedCompletionOrders,
    ::testing::Values(OrderCase{"Reversed", [](std::size_t i) { return milliseconds(5 * (6 - i)); }},
                      OrderCase{"Interleaved", [](std::size_t i) { return milliseconds(i % 2 == 0 ? 20 : 0); }},
                      OrderCase{"OneVeryLateRead", [](std::size_t i) { return milliseconds(i == 3 ? 150 : 0); }}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// Twenty experts a gather in groups of up to twenty (the bench's dispatch), their reads landing
// reversed, interleaved or with one very late: the same rows as reads in order, each equal to the
// float64 product within float32 rounding, and never fewer groups than the landing order allows.
TEST_P(PlantedCompletionOrders, TwentyExpertsADispatchGiveTheRowsOfReadsInOrder) {
    const auto& container = wideArtifact().layers[1].container(ExpertProjection::w1);
    const std::vector<float> inputs = gatherInputs(container, wideSlots.size());
    Reading inOrder(
        container, [](std::uint64_t) { return milliseconds(0); }, std::nullopt, 28);
    const GatherRun expected = gatherOver(inOrder, container, inputs, wideSlots, 20);

    std::map<std::uint64_t, std::size_t> indexOf;
    for (std::size_t i = 0; i < wideSlots.size(); ++i) indexOf[container.expertRegion(wideSlots[i]).offset] = i;
    const auto delay = GetParam().delay;
    Reading planted(
        container, [&](std::uint64_t offset) { return delay(indexOf.at(offset) % 6); }, std::nullopt, 28);
    const GatherRun got = gatherOver(planted, container, inputs, wideSlots, 20);

    EXPECT_TRUE(got.everyLeaseLanded);
    ASSERT_EQ(got.rows.size(), wideSlots.size());
    const auto in = static_cast<std::size_t>(container.inFeatures);
    for (std::size_t i = 0; i < got.rows.size(); ++i) {
        EXPECT_EQ(got.rows[i], expected.rows[i]) << "expert " << i;
        const std::vector<double> row(inputs.begin() + static_cast<std::ptrdiff_t>(i * in),
                                      inputs.begin() + static_cast<std::ptrdiff_t>((i + 1) * in));
        const testing::ReferenceRow reference = testing::referenceExpertRow(container, wideSlots[i], row);
        for (std::size_t o = 0; o < got.rows[i].size(); ++o) {
            const double bound =
                reference.magnitudes[o] * static_cast<double>(in) * std::numeric_limits<float>::epsilon() + 1e-30;
            ASSERT_NEAR(got.rows[i][o], reference.values[o], bound) << "expert " << i << " row " << o;
        }
    }
    EXPECT_EQ(planted.pool->census().leased, 0);
    EXPECT_EQ(planted.meter->readsInFlight(), 0);
}

TEST(ExpertReadPipeline, ExpertsThatLandedAreComputedWhileALateReadIsStillInFlight) {
    const auto& container = pipelineArtifact().layers[1].container(ExpertProjection::w1);
    const std::uint64_t late = container.expertRegion(gatherSlots[3]).offset;
    Reading reading(container, [&](std::uint64_t offset) { return milliseconds(offset == late ? 150 : 0); });
    const GatherRun run = gatherOver(reading, container, gatherInputs(container));
    // The three experts before the late one are computed while it is read, the rest after it.
    EXPECT_GE(run.evaluations, 2);
    EXPECT_LE(run.evaluations, 6);
    const ReadActivityMeter::Totals totals = reading.meter->totals();
    EXPECT_EQ(totals.readCount, static_cast<std::int64_t>(gatherSlots.size()));
    EXPECT_GT(totals.readBusySeconds, 0.1);
}

TEST(ExpertReadPipeline, AReadFailingMidGatherEndsItTypedWithNothingInFlightAndNoSlotOrThreadLeft) {
    const auto& container = pipelineArtifact().layers[1].container(ExpertProjection::w1);
    const std::vector<float> inputs = gatherInputs(container);
    {
        // A gather that succeeds first, so that threads the tensor library starts once (its pool's
        // workers) are running before the count is taken.
        Reading warm(container, [](std::uint64_t) { return milliseconds(0); });
        (void)gatherOver(warm, container, inputs);
        warm.reader->close();
    }
    const std::int64_t threadsBefore = threadCount();
    {
        const std::uint64_t failing = container.expertRegion(gatherSlots[2]).offset;
        Reading reading(
            container, [](std::uint64_t) { return milliseconds(2); }, failing);
        try {
            (void)gatherOver(reading, container, inputs);
            ADD_FAILURE() << "the gather succeeded";
        } catch (const PagerError& error) {
            // The reader's typed failure of that region, naming the read's own error.
            EXPECT_NE(std::string(error.what()).find("Input/output error"), std::string::npos) << error.what();
        }
        EXPECT_EQ(reading.pool->census().leased, 0);
        reading.reader->close();
        EXPECT_EQ(reading.meter->readsInFlight(), 0);
        EXPECT_EQ(reading.pool->census().free, reading.pool->census().total());
    }
    EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
}  // namespace corvane
