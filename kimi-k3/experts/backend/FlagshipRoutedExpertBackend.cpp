/*
 * Turns requests for routed experts' tiles into reads on the run's pipeline and accounts for them.
 * The constructor builds one locator and one account and hands both to `tiles_`, which carries out
 * the prefetches and the gathers. Reads ahead are timed here and charged to the account.
 * `phaseMetrics` then joins that account with the pipeline's own counters and the configuration.
 */
#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "model-config/k3/TinyK3Error.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {
namespace {

K3ReadOrder::Stage stageOf(ExpertProjection projection) {
    switch (projection) {
        case ExpertProjection::w1:
            return K3ReadOrder::Stage::w1;
        case ExpertProjection::w3:
            return K3ReadOrder::Stage::w3;
        case ExpertProjection::w2:
            return K3ReadOrder::Stage::w2;
    }
    // Reached only by a value outside the three enumerators; without it such a value would run off
    // the end of the function, which is undefined.
    return K3ReadOrder::Stage::w1;
}

// Called within the constructor's initialiser list, so a null pipeline throws before `tiles_` is
// constructed.
std::shared_ptr<ReadPipeline> requirePipeline(std::shared_ptr<ReadPipeline> pipeline) {
    if (!pipeline) throw TinyK3Error::configuration("the routed-expert backend needs the run's read pipeline");
    return pipeline;
}

// Each gather's landed reads in one dispatch, in the order they are read, with the run's priorities.
PipelinedRoutedExpertBackend::Configuration tileReading(std::shared_ptr<K3ReadOrder> order, std::int64_t layers) {
    // Without a shared order the backend makes its own for this many layers. The priority callback
    // captures the pointer by value, which keeps the order alive after this function returns.
    if (!order) order = std::make_shared<K3ReadOrder>(layers);
    PipelinedRoutedExpertBackend::Configuration reading;
    reading.tilesPerDispatch = std::numeric_limits<std::int64_t>::max();
    reading.priority = [order](std::int64_t layer, ExpertProjection projection) {
        return order->priority(layer, stageOf(projection));
    };
    reading.failedGatherReason = "the gather failed";
    return reading;
}

}  // namespace

// `locator_` and `account_` must be declared before `tiles_`, because members initialise in
// declaration order and the `tiles_` initialiser uses both. The layer count comes from the locator
// since `layers` has been moved from by then.
FlagshipRoutedExpertBackend::FlagshipRoutedExpertBackend(std::vector<FlagshipLayerStreams> layers,
                                                         Configuration configuration,
                                                         std::shared_ptr<ReadPipeline> pipeline,
                                                         std::shared_ptr<K3ReadOrder> order,
                                                         SuccessfulReadObserver successfulReadObserver)
    : configuration_(configuration),
      locator_(std::make_shared<FlagshipTileLocator>(std::move(layers), configuration.granularity)),
      account_(std::make_shared<ExpertPhaseAccount>(std::move(successfulReadObserver))),
      tiles_(requirePipeline(std::move(pipeline)), locator_,
             tileReading(std::move(order), static_cast<std::int64_t>(locator_->layers().size())), account_) {
    // Zero or a negative count becomes 1, and the metrics report this adjusted value.
    configuration_.expertsPerDispatch = std::max<std::int64_t>(1, configuration_.expertsPerDispatch);
}

void FlagshipRoutedExpertBackend::prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                           const ExpertSelection& selection) {
    // With prefetching off, nothing is submitted, the layer is not looked up and no time is
    // charged.
    if (!configuration_.prefetchExpertReads) return;
    (void)locator_->layerStreams(layer);
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    tiles_.prefetch(layer, projections, selection);
    const std::uint64_t now = MonotonicClock::nowNanoseconds();
    // The times are unsigned, so a clock reading below `start` would wrap to a huge duration; it
    // counts as 0 instead.
    account_->submittedAhead(layer, now >= start ? now - start : 0);
}

ExpertTileFormat FlagshipRoutedExpertBackend::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    return tiles_.tileFormat(layer, projection);
}

void FlagshipRoutedExpertBackend::prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                                const std::vector<std::int64_t>& experts) {
    // Going through `prefetch` keeps the same switch and the same time accounting for both entry
    // points.
    prefetch(layer, projections, ExpertSelection{experts});
}

void FlagshipRoutedExpertBackend::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                                     const std::vector<std::int64_t>& experts,
                                                     const std::function<void(std::span<const LandedTile>)>& compute) {
    tiles_.forEachLandedGroup(layer, projection, experts, compute);
}

ExpertPhaseMetrics FlagshipRoutedExpertBackend::phaseMetrics() const {
    const ReadPipelineCounters reads = pipeline()->counters();
    const std::int64_t readBytes = this->readBytes();
    ExpertPhaseMetrics m;
    m.granularity = std::string(expertReadGranularityText(configuration_.granularity));
    m.queueDepth = reads.queueDepth;
    m.readAhead = configuration_.readAhead;
    m.expertsPerDispatch = configuration_.expertsPerDispatch;
    // Reports 0 when prefetching is off, while `readAhead` above still shows the configured value.
    m.prefetchExpertsAhead = configuration_.prefetchExpertReads ? configuration_.readAhead : 0;
    // The arena stands where the slot pool stood: its size in reads of the largest size.
    m.poolSlotBytes = readBytes;
    // Rounds down to whole reads, while the peak below rounds up: with 4096-byte reads, an arena
    // of 10000 bytes gives 2 slots, but a peak of 10000 held bytes gives 3. Both give 0 when there
    // is no read size to divide by.
    m.poolSlotCount = readBytes > 0 ? reads.arenaBytes / readBytes : 0;
    m.poolBudgetBytes = reads.arenaBytes;
    account_->fill(m);
    // Set after `fill`, so these zeros stand whatever the account wrote.
    m.backpressureStallSeconds = 0;
    m.backpressureStallCount = 0;
    m.poolPeakInUseBytes = reads.peakHeldBytes;
    m.poolPeakInUseSlots = readBytes > 0 ? (reads.peakHeldBytes + readBytes - 1) / readBytes : 0;
    const ReadPipelineCounters::Kind& expert = reads.kind(ReadKind::expert);
    // The routes are filled in only when the pipeline is configured to avoid the cache, and they
    // count expert reads alone, not the pipeline's other kinds.
    if (tiles_.pipeline()->configuration().noCache) {
        m.uncachedReads =
            UncachedReadRoutes{static_cast<std::int64_t>(expert.directReads), expert.directBytes,
                               static_cast<std::int64_t>(expert.cacheDroppedReads), expert.cacheDroppedBytes};
    }
    return m;
}

}  // namespace corvane
