/*
 * Runs the paged expert backend over a small synthetic unit written to a temporary folder and
 * compares its results with the resident backend, which serves as the reference. The paged backend
 * reads tiles into a pool with a fixed number of slots, so many tests also check that the slots
 * come back after success, failure or an abandoned prefetch. The configuration tests come first
 * and show by numbers when a slot count is too small. The rest cover cancelling, shutdown,
 * prefetch scheduling, and the report with its JSON form.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <random>

#include "experts/paged/PagedRoutedExpertBackend.hpp"
#include "experts/resident/ResidentRoutedExpertBackend.hpp"
#include "experts/testing/ArrayValues.hpp"
#include "experts/testing/SyntheticExpertUnit.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/pool/PagerError.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using Configuration = PagedBackendConfiguration;

// The second, fourth and fifth constructor arguments stay the same for all tests; the parameters
// here are what a test varies.
Configuration pagedConfiguration(std::int64_t slots, std::int64_t readAhead, BufferTransferMode mode,
                                 std::int64_t perDispatch = 1, bool prefetch = false, std::int64_t crossLayer = 0) {
    return Configuration(slots, 2, readAhead, false, std::nullopt, perDispatch, mode, prefetch, crossLayer);
}

// Turns the outcome into a string so that acceptance and refusal can sit in one table. A
// configuration error gives its bare message, another PagerError gives what(), and an exception of
// a different type passes through and fails the test.
std::string pagerMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const PagerError& error) {
        if (const auto* c = std::get_if<PagerError::Configuration>(&error.value())) return c->message;
        return error.what();
    }
    return "(accepted)";
}

struct WindowCase {
    std::string name;
    Configuration configuration;
    std::int64_t containers;
    std::string expected;  // "(accepted)" or the refusal
};
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class PagedConfigurationCheck : public ::testing::TestWithParam<WindowCase> {};

TEST_P(PagedConfigurationCheck, RefusesWhatTheSlotsCannotHold) {
    EXPECT_EQ(pagerMessage([&] { (void)validatePagedBackend(GetParam().configuration, GetParam().containers); }),
              GetParam().expected);
}

// The window sum has to leave one slot for the consumer. With adopt and one cross-layer tile it is
// 4 + 1 + 4 + 1 = 10; with prefetch over three containers, read-ahead 2 counts three times, so 6 +
// 4 + 2 + 1 = 13. Copy holds no graph tiles, which gives 6 + 0 + 0 + 1 = 7. Sixty containers still
// pass with 7 slots, so the read-ahead is not multiplied by the full container count.
INSTANTIATE_TEST_SUITE_P(
    Windows, PagedConfigurationCheck,
    ::testing::Values(
        WindowCase{"CopyReadAheadAboveSlots", pagedConfiguration(4, 6, BufferTransferMode::copy), 1,
                   "copy transfer releases each lease synchronously, but readAhead (6) still exceeds slotCount (4); "
                   "raise slotCount to at least 6, or lower readAhead"},
        WindowCase{"CopyNoWindowNeedsOnlyReadAhead", pagedConfiguration(4, 4, BufferTransferMode::copy), 3,
                   "(accepted)"},
        WindowCase{"AdoptPlanPasses", pagedConfiguration(8, 4, BufferTransferMode::adopt, 4), 1, "(accepted)"},
        WindowCase{"AdoptCrossLayerNeedsTen", pagedConfiguration(8, 4, BufferTransferMode::adopt, 4, false, 1), 1,
                   "this expert window can hold 4 in-layer + 1 cross-layer + 4 graph-held tiles while the consumer "
                   "still needs one, but slotCount is 8; raise slotCount to at least 10, or narrow the window"},
        WindowCase{"PrefetchThreeContainersNeedsThirteen",
                   pagedConfiguration(12, 2, BufferTransferMode::adopt, 2, true, 4), 3,
                   "this expert window can hold 6 in-layer + 4 cross-layer + 2 graph-held tiles while the consumer "
                   "still needs one, but slotCount is 12; raise slotCount to at least 13, or narrow the window"},
        WindowCase{"PrefetchThirteenSlotsSuffice", pagedConfiguration(13, 2, BufferTransferMode::adopt, 2, true, 4), 3,
                   "(accepted)"},
        WindowCase{"PrefetchAloneIsChecked", pagedConfiguration(6, 2, BufferTransferMode::copy, 1, true, 0), 3,
                   "this expert window can hold 6 in-layer + 0 cross-layer + 0 graph-held tiles while the consumer "
                   "still needs one, but slotCount is 6; raise slotCount to at least 7, or narrow the window"},
        WindowCase{"ManyLayersCountOnePrefetch", pagedConfiguration(7, 2, BufferTransferMode::copy, 1, true, 0), 60,
                   "(accepted)"}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// The read plan's own refusal text belongs to the storage core; here it only has to refuse.
TEST(PagedConfigurationCheck, AdoptUsesTheReadPlan) {
    // Four slots cannot hold 4 read-ahead tiles plus the 2 of a dispatch group that adopt keeps.
    EXPECT_NE(
        pagerMessage([] { (void)validatePagedBackend(pagedConfiguration(4, 4, BufferTransferMode::adopt, 2), 1); }),
        "(accepted)");
}

// The counters are atomic so that no count is lost if callbacks arrive from several threads.
// Durations are ignored; only the number of calls matters.
struct RecordingObserver final : RoutedExpertPhaseObserver {
    std::atomic<int> phases{0}, ioWaits{0}, computes{0}, evaluations{0};
    void recordExpertPhase(std::uint64_t) override { ++phases; }
    void recordIOWait(std::uint64_t) override { ++ioWaits; }
    void recordGatherCompute(std::uint64_t) override { ++computes; }
    void recordGatherEvaluation() override { ++evaluations; }
};

struct PagedUnit {
    // Declared before the containers so that it is destroyed after them. Tests create the unit
    // before the backend for the same reason: the folder outlasts its readers.
    TemporaryFolder folder{"corvane-paged-"};
    std::shared_ptr<const RoutedExpertContainers> containers;
    explicit PagedUnit(const ModelFileAccess& access = ModelFileAccess::defaultAccess()) {
        // Two layers with two projections give four containers, and the expert ids run from 0 to
        // 5.
        testing::SyntheticExpertUnitOptions options;
        options.layers = {0, 1};
        options.projections = {ExpertProjection::w1, ExpertProjection::w2};
        options.experts = 6;
        options.repeatedSlots = 2;
        (void)testing::writeSyntheticExpertUnit(folder.path(), options);
        containers =
            std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(folder.path(), access));
    }
};

// The seed is fixed, so calls with the same token count give equal input. The width 4096 has to
// match the input features of the unit's experts.
tensor::array inputRows(std::int32_t tokens) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(tokens) * 4096);
    for (float& v : values) v = uniform(random);
    return tensor::array(values.data(), {tokens, 4096}, tensor::bfloat16);
}

std::vector<std::uint32_t> bitsOf(const tensor::array& values) {
    std::vector<std::uint32_t> bits;
    for (const float v : testing::floatValues(values)) bits.push_back(std::bit_cast<std::uint32_t>(v));
    return bits;
}

// Slots may come back a little after a call has ended, so the census is polled for up to 5000
// sleeps of 1 ms, at least five seconds in all. The final check turns a slot that never returns
// into a failure instead of a hang.
void waitForFreePool(const BufferPool& pool) {
    for (int i = 0; i < 5000 && pool.census().free != pool.slotCount(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pool.census().free, pool.slotCount());
}

TEST(PagedRoutedExpertBackend, CopyAndAdoptEqualTheResidentBackendBitForBit) {
    PagedUnit unit;
    // Expert 2 appears twice in the second row, so one tile has to serve two slots of the same
    // token.
    const ExpertSelection selection{{0, 5, 3}, {2, 2, 4}, {1, 3, 0}};
    const tensor::array input = inputRows(3);
    // The reference runs one tile per dispatch for all paged group sizes, so the comparison also
    // shows that grouping leaves the bits unchanged.
    ResidentRoutedExpertBackend resident(unit.containers, 1);
    for (const std::int64_t perDispatch : {1, 2, 3, 4}) {
        for (const BufferTransferMode mode : allBufferTransferModes) {
            SCOPED_TRACE(::testing::Message()
                         << "tilesPerDispatch " << perDispatch << " adopt " << (mode == BufferTransferMode::adopt));
            auto observer = std::make_shared<RecordingObserver>();
            PagedRoutedExpertBackend paged(unit.containers, pagedConfiguration(12, 2, mode, perDispatch), nullptr, {},
                                           observer);
            for (const std::int64_t layer : {0, 1}) {
                for (const ExpertProjection projection : {ExpertProjection::w1, ExpertProjection::w2}) {
                    // Both results are temporaries of this statement and are gone when the census
                    // below is read. A named paged result would live on and could keep adopted
                    // slots leased.
                    EXPECT_EQ(bitsOf(paged.runProjection(input, layer, projection, selection)),
                              bitsOf(resident.runProjection(input, layer, projection, selection)));
                    // Adopted slots go back once the group's arrays are gone.
                    EXPECT_EQ(paged.pool()->census().leased, 0);
                }
            }
            // Two layers times two projections make four calls, each recorded as one phase.
            EXPECT_EQ(observer->phases.load(), 4);
            // Each tile fetch must be reported as one wait, whether or not the tile was already
            // there.
            EXPECT_EQ(observer->ioWaits.load(), paged.report().tileFetchCount);
            EXPECT_EQ(observer->computes.load(), observer->evaluations.load());
            const RoutedExpertReport report = paged.report();
            EXPECT_EQ(report.gatherCount, 4);
            EXPECT_TRUE(report.budgetRespected);
            // One container's stride is used for all reads, which holds because the unit's tiles
            // have the same stride throughout.
            EXPECT_EQ(report.bytesRead,
                      static_cast<std::uint64_t>(report.readCount) *
                          static_cast<std::uint64_t>(
                              unit.containers->container(0, ExpertProjection::w1).layout().tileStride));
            // This works in both directions: adopt must report no bytes outside the pool, and copy
            // must report some.
            EXPECT_EQ(report.outsidePoolPeakBytes == 0, mode == BufferTransferMode::adopt);
        }
    }
}

// Each case breaks one rule only. The first pool is wide enough but has 12 slots for a stated 16;
// the second has the right count but slots one byte too narrow, so the width check is what refuses
// it.
TEST(PagedRoutedExpertBackend, SharedPoolsMustMatchTheUnitAndTheStatedSlots) {
    PagedUnit unit;
    const std::int64_t widest = unit.containers->container(0, ExpertProjection::w1).layout().tileStride;
    const auto pool = [](std::int64_t slots, std::int64_t bytes) {
        return BufferPool::create(BufferPoolConfiguration(slots, bytes, 16384, CachePolicy::none(), false));
    };
    EXPECT_EQ(pagerMessage([&] {
                  PagedRoutedExpertBackend(unit.containers, pagedConfiguration(16, 2, BufferTransferMode::copy),
                                           pool(12, widest));
              }),
              "the shared expert pool has 12 slots but this backend states 16; one run has one pool and one stated "
              "slot count");
    EXPECT_EQ(pagerMessage([&] {
                  PagedRoutedExpertBackend(unit.containers, pagedConfiguration(4, 2, BufferTransferMode::copy),
                                           pool(4, widest - 1));
              }),
              "the shared expert pool has " + std::to_string(widest - 1) +
                  "-byte slots but this unit's widest tile is " + std::to_string(widest) + " bytes");
}

TEST(PagedRoutedExpertBackend, AFailedProjectionGivesItsSlotsBackAndTheNextOneCompletes) {
    // The w1 container of layer 0 loses its tail after admission.
    PagedUnit unit;
    const auto& broken = unit.containers->container(0, ExpertProjection::w1);
    // Cutting the file where tile 1 begins leaves tile 0 whole and removes the tiles after it. It
    // happens after loading, so the failure comes from a read during the projection and not from
    // opening the unit.
    std::filesystem::resize_file(broken.path(), broken.layout().tileOffset(1));
    // Two slots, no acquisition timeout, read-ahead 2: slots kept by the failed call would stall the next.
    PagedRoutedExpertBackend paged(unit.containers, pagedConfiguration(2, 2, BufferTransferMode::copy));
    const tensor::array input = inputRows(2);
    const ExpertSelection everyTile{{0, 1}, {2, 3}};
    // Asking for all six experts forces reads past tile 0.
    EXPECT_ANY_THROW((void)paged.runProjection(input, 0, ExpertProjection::w1, {{0, 1, 2, 3, 4, 5}}));
    waitForFreePool(*paged.pool());
    // This uses another layer and projection, whose file is intact, so it can only fail or stall
    // because of what the first call left behind.
    const tensor::array y = paged.runProjection(input, 1, ExpertProjection::w2, everyTile);
    EXPECT_EQ(y.shape(), (tensor::Shape{2, 2, 64}));
    waitForFreePool(*paged.pool());
}

// The first reason has to win because later cancels may only be consequences of it; the error is
// compared as a value, reason included.
TEST(PagedRoutedExpertBackend, CancellationKeepsTheFirstReasonAndShutdownIsOnce) {
    PagedUnit unit;
    auto observer = std::make_shared<RecordingObserver>();
    PagedRoutedExpertBackend paged(unit.containers, pagedConfiguration(4, 2, BufferTransferMode::adopt, 1), nullptr, {},
                                   observer);
    const tensor::array input = inputRows(1);
    (void)paged.runProjection(input, 0, ExpertProjection::w1, {{0}});
    paged.cancel("first");
    paged.cancel("second");
    try {
        (void)paged.runProjection(input, 0, ExpertProjection::w1, {{1}});
        FAIL();
    } catch (const PagerError& error) {
        EXPECT_EQ(error, PagerError(PagerError::Cancelled{"first"}));
    }
    // The refused call is counted too: one phase for the completed projection and one for the
    // cancelled one.
    EXPECT_EQ(observer->phases.load(), 2);
    // Taken before shutdown to show that neither the first nor the second shutdown changes or
    // clears the byte count, and that the report agrees with it.
    const SaturatingSum before = paged.bytesRead();
    paged.shutdown();
    paged.shutdown();
    EXPECT_EQ(paged.bytesRead(), before);
    EXPECT_EQ(paged.report().bytesRead, before.value);
}

TEST(PagedRoutedExpertBackend, UseAfterShutdownIsRefused) {
    PagedUnit unit;
    PagedRoutedExpertBackend paged(unit.containers, pagedConfiguration(4, 2, BufferTransferMode::copy));
    (void)paged.runProjection(inputRows(1), 0, ExpertProjection::w2, {{3}});
    paged.shutdown();
    // The same call succeeded before the shutdown, so the refusal is due to the shutdown alone.
    EXPECT_EQ(pagerMessage([&] { (void)paged.runProjection(inputRows(1), 0, ExpertProjection::w2, {{3}}); }),
              "routed-expert backend used after shutdown");
    // Counters and report stay readable after shutdown and keep what was read before it.
    EXPECT_GT(paged.bytesRead().value, 0u);
    EXPECT_EQ(paged.report().bytesRead, paged.bytesRead().value);
}

TEST(PagedRoutedExpertBackend, PrefetchSchedulesAndAbandonGivesTheSlotsBack) {
    PagedUnit unit;
    struct Coordinator final : RoutedExpertScheduleCoordinator {
        std::vector<std::int64_t> layers;
        void advanceAhead(std::int64_t layer) override { layers.push_back(layer); }
    };
    auto coordinator = std::make_shared<Coordinator>();
    // Seven slots are the least the window check accepts here: 3 * 2 tiles ahead plus one for the
    // consumer.
    PagedRoutedExpertBackend paged(unit.containers, pagedConfiguration(7, 2, BufferTransferMode::copy, 1, true));
    paged.setScheduleCoordinator(coordinator);
    paged.prefetch(1, {ExpertProjection::w1, ExpertProjection::w2}, {{0, 1, 2, 3, 4, 5}});
    // One prefetch for two projections tells the coordinator about the layer once, not once per
    // projection.
    EXPECT_EQ(coordinator->layers, std::vector<std::int64_t>{1});
    // Nothing has consumed the scheduled tiles, so abandoning the layer is what has to free their
    // slots. The projection afterwards needs the same tiles and must still complete.
    paged.abandonScheduled(1);
    waitForFreePool(*paged.pool());
    const tensor::array y = paged.runProjection(inputRows(1), 1, ExpertProjection::w1, {{0, 1, 2, 3, 4, 5}});
    EXPECT_EQ(y.shape(), (tensor::Shape{1, 6, 64}));
}

TEST(PagedRoutedExpertBackend, APrefetchedProjectionLeavesNothingScheduledOnceRun) {
    PagedUnit unit;
    PagedRoutedExpertBackend paged(unit.containers, pagedConfiguration(7, 2, BufferTransferMode::copy, 1, true));
    // Repeating the round would expose entries left over from an earlier token, since the count
    // must return to 0 every time.
    for (int token = 0; token < 3; ++token) {
        paged.prefetch(1, {ExpertProjection::w1}, {{0, 1, 2}});
        EXPECT_GT(paged.scheduledTileCount(1), 0);
        (void)paged.runProjection(inputRows(1), 1, ExpertProjection::w1, {{0, 1, 2}});
        EXPECT_EQ(paged.scheduledTileCount(1), 0) << "token " << token;
    }
    waitForFreePool(*paged.pool());
}

TEST(RoutedExpertReport, JSONLeavesOutAnUnknownProcessPeak) {
    RoutedExpertReport report;
    report.containerTotalBytes = 20;
    report.budgetBytes = 4;
    report.budgetRatio = 5.0;
    // ordered_json keeps the order in which keys were written, so the check on the first key tests
    // the writer; plain nlohmann::json would sort the keys.
    nlohmann::ordered_json json = report;
    EXPECT_FALSE(json.contains("processPeakResidentBytes"));
    EXPECT_EQ(json.begin().key(), "containerTotalBytes");
    // The round trip goes through text and back without the process peak, so its absence must
    // decode to an equal report.
    EXPECT_EQ(StrictReader::parse(json.dump()).json().get<RoutedExpertReport>(), report);
    report.processPeakResidentBytes = 7;
    EXPECT_EQ(nlohmann::json(report)["processPeakResidentBytes"], 7);
    nlohmann::json missing = report;
    // Only the process peak may be left out; dropping an ordinary key such as this one must throw.
    missing.erase("gatherCount");
    EXPECT_THROW((void)missing.get<RoutedExpertReport>(), StrictReadError);
}

TEST(RoutedExpertReport, BudgetRatioAndADrainThatGivesUp) {
    PagedUnit unit;
    PagedRoutedExpertBackend paged(unit.containers, pagedConfiguration(4, 2, BufferTransferMode::copy));
    const auto& entry = unit.containers->container(0, ExpertProjection::w1);
    // The lease is held on purpose while the report is made. The report waits for the pool to
    // drain and must give up after at least five seconds, so this test takes that long.
    auto lease = paged.reader(entry)->acquireRegion(PagedRoutedExpertBackend::region(entry, 0));
    const auto start = std::chrono::steady_clock::now();
    const RoutedExpertReport report = paged.report();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Released before the backend is destroyed, so that teardown does not meet a slot that is
    // still leased.
    lease->release();
    // The budget is the pool's size, 4 slots of one tile stride each, and the ratio is the unit's
    // total bytes divided by it.
    EXPECT_DOUBLE_EQ(report.budgetRatio, static_cast<double>(unit.containers->totalBytes()) /
                                             static_cast<double>(4 * entry.layout().tileStride));
    EXPECT_EQ(report.poolPeakSlots, 1);
}

}  // namespace
}  // namespace corvane
