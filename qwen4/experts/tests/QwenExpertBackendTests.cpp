// The resident and streamed expert backends over the tiny checkpoint and its repacked experts:
// equal results in every dispatch size, prefetch scope and landing order, the dequantized
// reference, and read buffers given back after every gather, failing ones included.
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/checkpoint/testing/QwenTinyCheckpoint.hpp"
#include "qwen4/experts/QwenResidentExpertBackend.hpp"
#include "qwen4/experts/QwenStreamedExpertBackend.hpp"
#include "qwen4/experts/testing/QwenTinyExpertContainers.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

// Runs the resident and streamed backends on one small cached checkpoint and compares their
// output, first with a plain matrix product and then with each other. The helpers build the cached
// artifacts, a fixed input and a routing that uses four experts. Later tests watch the streamed
// backend's counters to see that buffers are returned after normal and failed gathers.
std::filesystem::path backendCheckpoint() {
    return testing_support::cachedTestArtifact(
        {"qwen-tiny-checkpoint", "v2 seed=5"},
        [](const std::filesystem::path& folder) { qwen4testing::writeTinyQwenCheckpoint(folder.string(), 5); });
}

std::filesystem::path backendExperts() {
    const auto checkpoint = backendCheckpoint();
    // The key text repeats the seeds used by the writers, so a changed seed has to be changed in
    // both places.
    return testing_support::cachedTestArtifact({"qwen-tiny-expert-containers", "v2 checkpoint seed=5 shuffle seed=9"},
                                               [&](const std::filesystem::path& folder) {
                                                   qwen4testing::writeExpertContainers(checkpoint.string(),
                                                                                       folder.string(), 9);
                                               });
}

std::vector<float> hostValues(tensor::array array) {
    // Converted to float32 first, because data<float>() reads the raw bytes as floats, and
    // evaluated so that those bytes exist. The returned vector is a copy that does not depend on
    // the array.
    array = tensor::astype(array, tensor::float32);
    array.eval();
    return std::vector<float>(array.data<float>(), array.data<float>() + array.size());
}

tensor::array inputRows(std::int64_t rows, std::int64_t width) {
    std::vector<float> values(static_cast<std::size_t>(rows * width));
    // Gives values from -0.5 to about 0.49 that repeat after 101 entries. A 512-wide row is not a
    // multiple of 101, so the rows differ: row 0 starts at -0.5, row 1 at 57/101 - 0.5, about
    // 0.06.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 37) % 101) / 101.0f - 0.5f;
    return tensor::array(values.data(), {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(width)});
}

// Three rows of two slots over four experts; 1 and 3 are each routed twice, from different rows
// and slots.
const QwenRouting routing{{3, 1}, {1, 0}, {2, 3}};

// Whether the backend's pipeline holds nothing but its kept tiles within a while (a read let go in
// flight gives its buffer back when the device is done with it).
bool holdsOnlyKeptSoon(const QwenStreamedExpertBackend& backend) {
    // Polls for up to 400 times 5 ms, about two seconds, and stops as soon as both figures are
    // zero or both are not.
    for (int i = 0; i < 400 && (backend.keptTiles() == 0) != (backend.readCounters().heldBytes == 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return (backend.keptTiles() == 0) == (backend.readCounters().heldBytes == 0);
}

QwenStreamedExpertBackend::Configuration streamedConfiguration(std::int64_t perDispatch,
                                                               QwenStreamedExpertBackend::PrefetchScope scope) {
    QwenStreamedExpertBackend::Configuration configuration;
    // Room for the four routed experts of one projection, so gathering a second projection has to
    // evict.
    configuration.cacheBudgetExperts = 4;
    configuration.queueDepth = 2;
    configuration.readAhead = 1;
    configuration.cachePolicy = CachePolicy::leastRecentlyUsed();
    configuration.slotAcquireTimeout = 10.0;
    configuration.verifyDigests = true;
    configuration.prefetchScope = scope;
    configuration.expertsPerDispatch = perDispatch;
    return configuration;
}

TEST(QwenExpertBackendTest, ResidentMatchesTheDequantizedReference) {
    const auto checkpoint = QwenCheckpoint::open(backendCheckpoint().string());
    QwenResidentExpertBackend backend(checkpoint, 1, 1);
    const tensor::array x = inputRows(3, 512);
    const std::vector<float> got = hostValues(backend.gatherRoutedExperts(x, 1, QwenExpertProjection::upProj, routing));
    const AffineWeights stack = backend.expertStack(1, QwenExpertProjection::upProj);
    // The kernels read x in the scales' type (bfloat16); the reference does the same.
    const std::vector<float> input = hostValues(tensor::astype(x, tensor::bfloat16));
    ASSERT_EQ(got.size(), 3u * 2u * 512u);
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t s = 0; s < 2; ++s) {
            const std::vector<float> w = hostValues(stack.expert(routing[r][s]).dequantized());
            // Samples every 61st output, nine per slot, to keep the double loop short.
            for (std::size_t o = 0; o < 512; o += 61) {
                double sum = 0;
                // The weights are row-major, so output o reads row o of w. The sum is kept in
                // double so that its own rounding stays far below the tolerance.
                for (std::size_t i = 0; i < 512; ++i) sum += static_cast<double>(w[o * 512 + i]) * input[r * 512 + i];
                // The kernels round to bfloat16 (the scales' type) on the way: about one part in a hundred;
                // a slot computed through the wrong expert is off by the size of the value itself.
                EXPECT_NEAR(got[(r * 2 + s) * 512 + o], sum, 2.5e-2 * (0.25 + std::abs(sum)))
                    << r << "," << s << "," << o;
            }
        }
    }
    // Four distinct experts at one per dispatch.
    EXPECT_EQ(backend.phases().totals().dispatches, 4);
    for (std::int64_t layer = 0; layer < 2; ++layer) {
        for (const auto projection : allQwenExpertProjections) (void)backend.expertStack(layer, projection);
    }
    // The loop asked for the stacks of both layers; the count shows that only three of them stay
    // cached.
    EXPECT_EQ(backend.cachedStackCount(), 3u);
}

TEST(QwenExpertBackendTest, StreamedEqualsResidentInEveryDispatchSizeAndScope) {
    const auto checkpoint = QwenCheckpoint::open(backendCheckpoint().string());
    const tensor::array x = inputRows(3, 512);
    for (const std::int64_t perDispatch : {1, 2, 4}) {
        QwenResidentExpertBackend resident(checkpoint, 2, perDispatch);
        using Scope = QwenStreamedExpertBackend::PrefetchScope;
        for (const Scope scope : {Scope::none, Scope::projection, Scope::layer}) {
            // Landing in submission order, or reversed within windows of reads.
            auto configuration = streamedConfiguration(perDispatch, scope);
            // Only this dispatch size uses the scripted device; for 1 and 4 the factory stays
            // unset.
            if (perDispatch == 2) {
                configuration.device = [] {
                    testing::ReadScript script;
                    script.order = testing::ReadScript::Order::reversed;
                    script.window = 3;
                    return std::make_unique<testing::ScriptedReadDevice>(script);
                };
            }
            QwenStreamedExpertBackend streamed(QwenExpertContainers::load(backendExperts().string()),
                                               checkpoint->config(), configuration);
            for (std::int64_t layer = 0; layer < 2; ++layer) {
                // Called for every scope, but it returns at once unless the scope is layer. In
                // that scope it also asks for downProj, which is not gathered here; those tickets
                // go when the backend is destroyed.
                streamed.prefetchLayer(layer, routing);
                for (const auto projection : {QwenExpertProjection::gateProj, QwenExpertProjection::upProj}) {
                    const auto expected = hostValues(resident.gatherRoutedExperts(x, layer, projection, routing));
                    const auto got = hostValues(streamed.gatherRoutedExperts(x, layer, projection, routing));
                    // Compared exactly, with no tolerance: where the weights lie and the order in
                    // which reads land must not change a bit.
                    EXPECT_EQ(got, expected) << perDispatch << " " << QwenStreamedExpertBackend::rawValue(scope);
                    // Checked after each gather, since the second projection adds four more tiles
                    // to a budget of four.
                    EXPECT_LE(streamed.keptTiles(), 4u);
                }
            }
            // Each load counts one read and then one check, tiles served from the cache included,
            // so the totals match when nothing fails.
            EXPECT_EQ(streamed.digestChecks(), streamed.expertReads());
            EXPECT_GT(streamed.bytesRequested(), 0u);
        }
    }
}

TEST(QwenExpertBackendTest, EveryDispatchSizeGivesTheSameBits) {
    // Row 0 routes both slots to expert 2; expert 1 is routed once.
    const QwenRouting twice{{2, 2}, {0, 3}, {3, 1}, {0, 2}};
    const auto checkpoint = QwenCheckpoint::open(backendCheckpoint().string());
    const tensor::array x = inputRows(4, 512);
    QwenResidentExpertBackend whole(checkpoint, 1, 4);
    const std::vector<float> expected =
        hostValues(whole.gatherRoutedExperts(x, 0, QwenExpertProjection::downProj, twice));
    ASSERT_EQ(expected.size(), 4u * 2u * 512u);
    // Both slots of row 0 go through expert 2, so their 512 outputs must be identical.
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 512, expected.begin() + 512));
    EXPECT_EQ(whole.phases().totals().dispatches, 1);
    struct Case {
        const char* name;
        std::int64_t perDispatch;
        std::int64_t dispatches;
    };
    // The routing has four distinct experts, so the count is 4 divided by the dispatch size,
    // rounded up: size 3 gives 2, size 8 gives 1.
    for (const Case& c : {Case{"one expert a dispatch", 1, 4}, Case{"two, two", 2, 2}, Case{"three, then one", 3, 2},
                          Case{"more than the experts", 8, 1}}) {
        QwenResidentExpertBackend resident(checkpoint, 1, c.perDispatch);
        EXPECT_EQ(hostValues(resident.gatherRoutedExperts(x, 0, QwenExpertProjection::downProj, twice)), expected)
            << c.name;
        EXPECT_EQ(resident.phases().totals().dispatches, c.dispatches) << c.name;
        // The slot routed to expert 1 holds row 2 through expert 1 alone.
        const AffineWeights one = resident.expertStack(0, QwenExpertProjection::downProj).expertSlice(1);
        // The slice is a stack of one expert, so the index passed is 0 and not 1.
        const std::vector<float> single = hostValues(one.gatherMatmul(
            tensor::reshape(tensor::take(x, tensor::array(std::vector<std::int32_t>{2}.data(), {1}), 0), {1, 512}),
            tensor::zeros({1, 1}, tensor::int32), false));
        // Row 2, slot 1 is the fifth slot in row order, so its outputs start at (2 * 2 + 1) * 512
        // = 2560.
        EXPECT_TRUE(std::equal(single.begin(), single.end(), expected.begin() + (2 * 2 + 1) * 512)) << c.name;
    }
}

TEST(QwenExpertBackendTest, StreamedTilesGoBackAfterEachDispatch) {
    const auto checkpoint = QwenCheckpoint::open(backendCheckpoint().string());
    auto configuration = streamedConfiguration(1, QwenStreamedExpertBackend::PrefetchScope::none);
    // This policy makes keep return early, even though the budget is still 4.
    configuration.cachePolicy = CachePolicy::none();
    QwenStreamedExpertBackend streamed(QwenExpertContainers::load(backendExperts().string()), checkpoint->config(),
                                       configuration);
    const tensor::array out = streamed.gatherRoutedExperts(inputRows(3, 512), 0, QwenExpertProjection::upProj, routing);
    // Four experts, one at a time, with no read ahead and nothing kept: never more than one tile
    // held at once, and none once the gather's result stands on its own.
    const std::int64_t tile = streamed.containers().entry(0, QwenExpertProjection::upProj).layout.tileStride;
    // The margin follows the arena's own sizing: one granule for rounding up and two for a widened
    // read.
    EXPECT_LE(streamed.readCounters().peakHeldBytes, tile + 3 * 16384);
    // out is still alive here, so a zero shows that the result does not lie over a tile's buffer.
    EXPECT_EQ(streamed.readCounters().heldBytes, 0);
    EXPECT_EQ(streamed.keptTiles(), 0u);
    EXPECT_EQ(hostValues(out).size(), 3u * 2u * 512u);
}

TEST(QwenExpertBackendTest, FailedGathersGiveEveryLeaseBack) {
    TemporaryFolder scratch("qwen-experts-short-");
    // The truncation below must not reach the cached artifact the other tests load, so the test
    // works in a scratch folder.
    const std::filesystem::path copy = std::filesystem::path(scratch.path()) / "experts";
    testing_support::linkTestArtifact(backendExperts(), copy, {"layer0-w3.tile"});
    const QwenExpertContainers containers = QwenExpertContainers::load(copy.string());
    const auto& entry = containers.entry(0, QwenExpertProjection::upProj);
    // Tiles are stored in shuffled order, so the position of expert 3 has to be looked up.
    const std::int64_t tile = *entry.tileIndex(3);
    // The tile of expert 3 loses its end; the file now ends inside it.
    std::filesystem::resize_file(entry.path, entry.layout.firstTileOffset + tile * entry.layout.tileStride + 100);
    const auto checkpoint = QwenCheckpoint::open(backendCheckpoint().string());
    QwenStreamedExpertBackend streamed(containers, checkpoint->config(),
                                       streamedConfiguration(2, QwenStreamedExpertBackend::PrefetchScope::none));
    const tensor::array x = inputRows(3, 512);
    EXPECT_ANY_THROW((void)streamed.gatherRoutedExperts(x, 0, QwenExpertProjection::upProj, routing));
    // Tiles loaded before the failure may stay in the cache, so the check allows for kept tiles
    // instead of demanding zero held bytes.
    EXPECT_TRUE(holdsOnlyKeptSoon(streamed));
    // Rows of unequal length and an empty routing are both refused.
    EXPECT_THROW((void)streamed.gatherRoutedExperts(x, 0, QwenExpertProjection::upProj, {{1, 2}, {0}}), TinyK3Error);
    EXPECT_THROW((void)streamed.gatherRoutedExperts(x, 0, QwenExpertProjection::upProj, {}), TinyK3Error);
    EXPECT_TRUE(holdsOnlyKeptSoon(streamed));
    // Another projection still serves.
    EXPECT_NO_THROW((void)streamed.gatherRoutedExperts(x, 0, QwenExpertProjection::gateProj, routing));
    streamed.shutdown();
    EXPECT_EQ(streamed.keptTiles(), 0u);
    // The counters can still be read after shutdown, and with the kept tickets gone nothing may be
    // held.
    EXPECT_EQ(streamed.readCounters().heldBytes, 0);
}

TEST(QwenExpertBackendTest, PrefetchScopeNames) {
    using B = QwenStreamedExpertBackend;
    EXPECT_EQ(B::prefetchScopeFromRawValue("layer"), B::PrefetchScope::layer);
    // The lookup is case-sensitive and reports an unknown name as nullopt instead of falling back
    // to a default.
    EXPECT_EQ(B::prefetchScopeFromRawValue("Layer"), std::nullopt);
    EXPECT_EQ(B::rawValue(B::PrefetchScope::projection), "projection");
}

}  // namespace
}  // namespace corvane
