#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "experts/common/StickyByteCounters.hpp"
#include "experts/step/LandedReadGroups.hpp"
#include "kimi-k3/experts/backend/LandedTiles.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using std::to_string;

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t maxI64 = std::numeric_limits<std::int64_t>::max();

void countOne(std::int64_t& counter) { counter = checkedAdd(counter, std::int64_t{1}).value_or(maxI64); }

std::int64_t toSigned(std::uint64_t value, const char* what) {
    if (value > static_cast<std::uint64_t>(maxI64)) {
        throw TinyK3Error::configuration(std::string(what) + " " + to_string(value) + " does not fit a signed count");
    }
    return static_cast<std::int64_t>(value);
}

K3ReadOrder::Stage stageOf(ExpertProjection projection) {
    switch (projection) {
        case ExpertProjection::w1:
            return K3ReadOrder::Stage::w1;
        case ExpertProjection::w3:
            return K3ReadOrder::Stage::w3;
        case ExpertProjection::w2:
            return K3ReadOrder::Stage::w2;
    }
    return K3ReadOrder::Stage::w1;
}

}  // namespace

std::vector<std::int64_t> FlagshipRoutedExpertBackend::distinctExperts(const ExpertSelection& selection) {
    const std::size_t perToken = selection.empty() ? 0 : selection.front().size();
    std::vector<std::int64_t> experts;
    std::set<std::int64_t> seen;
    for (std::size_t t = 0; t < selection.size(); ++t) {
        if (selection[t].size() != perToken) {
            throw TinyK3Error::configuration("token " + to_string(t) + " selects " + to_string(selection[t].size()) +
                                             " experts where the first token selects " + to_string(perToken));
        }
        for (const std::int64_t expert : selection[t]) {
            if (seen.insert(expert).second) experts.push_back(expert);
        }
    }
    return experts;
}

FlagshipRoutedExpertBackend::FlagshipRoutedExpertBackend(std::vector<FlagshipLayerStreams> layers,
                                                         Configuration configuration,
                                                         std::shared_ptr<ReadPipeline> pipeline,
                                                         std::shared_ptr<K3ReadOrder> order,
                                                         SuccessfulReadObserver successfulReadObserver)
    : configuration_(configuration),
      layers_(std::move(layers)),
      pipeline_(std::move(pipeline)),
      order_(std::move(order)),
      successfulReadObserver_(std::move(successfulReadObserver)) {
    configuration_.expertsPerDispatch = std::max<std::int64_t>(1, configuration_.expertsPerDispatch);
    // Every later lookup indexes the list by layer number: a gap or a repeat would serve one layer
    // another layer's experts.
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        if (layers_[i].layer != static_cast<std::int64_t>(i)) {
            throw TinyK3Error::configuration("the layers must be listed by layer number, 0 to " +
                                             to_string(layers_.size() - 1) + " each once; position " + to_string(i) +
                                             " holds layer " + to_string(layers_[i].layer));
        }
    }
    std::uint64_t largestRead = 0;
    bool anyContainers = false;
    for (const auto& layer : layers_) {
        if (layer.containers.empty()) continue;
        anyContainers = true;
        largestRead = std::max(largestRead, layer.maximumReadBytes(configuration_.granularity));
    }
    if (!anyContainers) throw TinyK3Error::configuration("no layer in this artifact has expert containers");
    if (!pipeline_) throw TinyK3Error::configuration("the routed-expert backend needs the run's read pipeline");
    readBytes_ = toSigned(largestRead, "the largest expert read of");
    if (!order_) order_ = std::make_shared<K3ReadOrder>(static_cast<std::int64_t>(layers_.size()));
}

FlagshipRoutedExpertBackend::~FlagshipRoutedExpertBackend() = default;

void FlagshipRoutedExpertBackend::dropPrefetched() { prefetched_.clear(); }

const FlagshipLayerStreams& FlagshipRoutedExpertBackend::layerStreams(std::int64_t layer) const {
    if (layer < 0 || layer >= static_cast<std::int64_t>(layers_.size())) {
        throw TinyK3Error::configuration("layer " + to_string(layer) + " is outside this artifact");
    }
    return layers_[static_cast<std::size_t>(layer)];
}

ReadFileId FlagshipRoutedExpertBackend::fileFor(const FlagshipLayerStreams::ExpertContainer& container) {
    // Rechecked at its first read of every pass, as the access that opened it checks.
    return files_.file(
        *pipeline_, container.path, [&container] { return container.fileAccess.open(container.path); },
        container.codedReader, container.fileAccess.checkOf(container.path));
}

FlagshipRoutedExpertBackend::GatherReads FlagshipRoutedExpertBackend::submitReads(
    std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts) {
    const FlagshipLayerStreams& streams = layerStreams(layer);
    const FlagshipLayerStreams::ExpertContainer& container = streams.container(projection);
    GatherReads reads;
    std::vector<ReadRequest> requests;
    const std::int64_t priority = order_->priority(layer, stageOf(projection));
    // The slots first: an expert the layer lacks refuses the call before anything is queued.
    std::vector<std::int64_t> slots;
    for (const std::int64_t expert : experts) slots.push_back(streams.slot(expert));
    const ReadFileId file = fileFor(container);
    reads.experts = experts;
    for (std::size_t e = 0; e < experts.size(); ++e) {
        if (configuration_.granularity == ExpertFetchGranularity::perExpert) {
            const RegionDescriptor region = container.expertRegion(slots[e]);
            requests.push_back(
                {file, region.offset, static_cast<std::uint64_t>(region.length), priority, ReadKind::expert, false});
            reads.places.push_back({e, 0});
        } else {
            for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
                const RegionDescriptor region = container.tileRegion(slots[e], band);
                requests.push_back({file, region.offset, static_cast<std::uint64_t>(region.length), priority,
                                    ReadKind::expert, false});
                reads.places.push_back({e, band});
            }
        }
    }
    reads.tickets = pipeline_->submit(requests);
    return reads;
}

void FlagshipRoutedExpertBackend::prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                           const ExpertSelection& selection) {
    if (!configuration_.prefetchExpertReads) return;
    (void)layerStreams(layer);
    // Submitting reads ahead is read time spent on the decode thread before the layer's gathers: the
    // phase counts it as waiting for expert reads, not as the layer's dense arithmetic.
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const std::vector<std::int64_t> experts = distinctExperts(selection);
    for (const ExpertProjection projection : projections) {
        prefetched_.insert_or_assign({layer, projection}, submitReads(layer, projection, experts));
    }
    const std::uint64_t now = MonotonicClock::nowNanoseconds();
    const std::uint64_t spent = now >= start ? now - start : 0;
    addTime(phaseNanoseconds_, spent);
    addTime(ioWaitNanoseconds_, spent);
    ExpertPhaseMetrics::LayerSplit& split = layerSplit(layer);
    split.phaseSeconds += static_cast<double>(spent) / 1e9;
    split.ioWaitSeconds += static_cast<double>(spent) / 1e9;
}

ExpertTileFormat FlagshipRoutedExpertBackend::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    return containerTileFormat(layerStreams(layer).container(projection));
}

void FlagshipRoutedExpertBackend::prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                                const std::vector<std::int64_t>& experts) {
    prefetch(layer, projections, ExpertSelection{experts});
}

void FlagshipRoutedExpertBackend::addTime(std::uint64_t& sum, std::uint64_t nanoseconds) {
    stickyBytes::add(sum, nanoseconds, timingAccountingOverflowed_);
}

void FlagshipRoutedExpertBackend::accountedGather(std::int64_t layer, const std::function<void()>& body) {
    countOne(gatherCount_);
    const GatherStart start{MonotonicClock::nowNanoseconds(),
                            ioWaitNanoseconds_,
                            gatherComputeNanoseconds_,
                            dispatchCount_,
                            expertReadCount_,
                            expertBytesRequested_,
                            byteAccountingOverflowed_};
    try {
        body();
        accountSplit(layer, start);
    } catch (...) {
        accountSplit(layer, start);
        throw;
    }
}

void FlagshipRoutedExpertBackend::landInGroups(std::int64_t layer, ExpertProjection projection,
                                               const std::vector<std::int64_t>& experts,
                                               const std::function<void(std::span<const LandedTile>)>& compute) {
    const FlagshipLayerStreams::ExpertContainer& container = layerStreams(layer).container(projection);
    if (experts.empty()) return;
    // The reads prefetched for these very experts, else submitted now.
    GatherReads reads;
    if (const auto found = prefetched_.find({layer, projection});
        found != prefetched_.end() && found->second.experts == experts) {
        reads = std::move(found->second);
        prefetched_.erase(found);
    } else {
        if (found != prefetched_.end()) prefetched_.erase(found);
        reads = submitReads(layer, projection, experts);
    }
    for (std::size_t e = 0; e < experts.size(); ++e) {
        stickyBytes::add(distinctExpertBytes_, container.bytesPerExpert(), byteAccountingOverflowed_);
    }
    for (const ReadTicket& ticket : reads.tickets) {
        countOne(expertReadCount_);
        stickyBytes::add(expertBytesRequested_, ticket.request().length, byteAccountingOverflowed_);
    }
    const std::size_t leastGroup = leastLandedGroup(reads.tickets, pipeline_->configuration());
    // The layer's other projections, read for it already, queue behind these reads.
    ReadsBehind behind = ReadsBehind::none;
    for (auto other = prefetched_.lower_bound({layer, ExpertProjection{}});
         other != prefetched_.end() && other->first.first == layer; ++other) {
        if (!other->second.tickets.empty()) behind = ReadsBehind::queued;
    }
    const std::int64_t stride = container.layout.tileStride;
    const std::int64_t bandsPerRead =
        configuration_.granularity == ExpertFetchGranularity::perExpert ? container.tilesPerExpert : 1;
    // Each read's buffer goes back as soon as its group ran: the set is the only holder.
    ReadCompletions completions(std::move(reads.tickets));
    std::vector<LandedTile> group;
    try {
        forEachLandedReadGroup(
            *pipeline_, completions, leastGroup, [this](std::uint64_t waited) { addTime(ioWaitNanoseconds_, waited); },
            [&](std::span<const std::size_t> landed) {
                // The reads of the group: their tiles where the pipeline put them.
                group.clear();
                for (const std::size_t r : landed) {
                    const ReadTicket& ticket = completions.ticket(r);
                    const auto [expert, firstBand] = reads.places[r];
                    for (std::int64_t b = 0; b < bandsPerRead; ++b) {
                        group.push_back(landedTile(ticket.bytes(), b * stride, expert, firstBand + b, container));
                    }
                    const ReadTicket::Times times = ticket.times();
                    if (times.ended > times.started) addTime(fetchBusyNanoseconds_, times.ended - times.started);
                    stickyBytes::add(expertBytesRead_, ticket.request().length, byteAccountingOverflowed_);
                    if (successfulReadObserver_) successfulReadObserver_(ticket.request().length);
                }
                countOne(dispatchCount_);
                const std::uint64_t computeStart = MonotonicClock::nowNanoseconds();
                try {
                    compute(group);
                } catch (...) {
                    addTime(gatherComputeNanoseconds_, MonotonicClock::nowNanoseconds() - computeStart);
                    throw;
                }
                addTime(gatherComputeNanoseconds_, MonotonicClock::nowNanoseconds() - computeStart);
            },
            "the gather failed", behind);
    } catch (const ReadPipelineError&) {
        ++readErrorCount_;
        throw;
    }
}

void FlagshipRoutedExpertBackend::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                                     const std::vector<std::int64_t>& experts,
                                                     const std::function<void(std::span<const LandedTile>)>& compute) {
    (void)layerStreams(layer).container(projection);
    accountedGather(layer, [&] { landInGroups(layer, projection, experts, compute); });
}

ExpertPhaseMetrics::LayerSplit& FlagshipRoutedExpertBackend::layerSplit(std::int64_t layer) {
    auto [found, inserted] = layerSplits_.try_emplace(layer);
    if (inserted) {
        found->second.layer = layer;
        layerOrder_.push_back(layer);
    }
    return found->second;
}

void FlagshipRoutedExpertBackend::accountSplit(std::int64_t layer, const GatherStart& start) {
    ExpertPhaseMetrics::LayerSplit& split = layerSplit(layer);
    const std::uint64_t now = MonotonicClock::nowNanoseconds();
    addTime(phaseNanoseconds_, now - start.startNanoseconds);
    const auto grown = [&](std::uint64_t before, std::uint64_t after) -> double {
        if (after < before) {
            timingAccountingOverflowed_ = true;
            return 0;
        }
        return static_cast<double>(after - before) / 1e9;
    };
    split.phaseSeconds += grown(start.startNanoseconds, now);
    split.ioWaitSeconds += grown(start.ioWaitNanoseconds, ioWaitNanoseconds_);
    split.gatherComputeSeconds += grown(start.gatherComputeNanoseconds, gatherComputeNanoseconds_);
    split.dispatchCount =
        checkedAdd(split.dispatchCount, std::max<std::int64_t>(0, dispatchCount_ - start.dispatchCount))
            .value_or(maxI64);
    split.readCount = checkedAdd(split.readCount, std::max<std::int64_t>(0, expertReadCount_ - start.expertReadCount))
                          .value_or(maxI64);
    const bool wentBack = expertBytesRequested_ < start.expertBytesRequested;
    const auto total =
        wentBack ? std::nullopt : checkedAdd(split.bytesRequested, expertBytesRequested_ - start.expertBytesRequested);
    if (start.byteAccountingOverflowed || byteAccountingOverflowed_ || !total) {
        split.bytesRequested = maxU64;
        byteAccountingOverflowed_ = true;
    } else {
        split.bytesRequested = *total;
    }
}

FlagshipRoutedExpertBackend::PhaseTimes FlagshipRoutedExpertBackend::phaseTimes() const noexcept {
    return {static_cast<double>(phaseNanoseconds_) / 1e9, static_cast<double>(ioWaitNanoseconds_) / 1e9,
            static_cast<double>(gatherComputeNanoseconds_) / 1e9, timingAccountingOverflowed_};
}

ExpertPhaseMetrics FlagshipRoutedExpertBackend::phaseMetrics() const {
    const ReadPipelineCounters reads = pipeline_->counters();
    ExpertPhaseMetrics m;
    m.granularity = std::string(expertReadGranularityText(configuration_.granularity));
    m.queueDepth = reads.queueDepth;
    m.readAhead = configuration_.readAhead;
    m.expertsPerDispatch = configuration_.expertsPerDispatch;
    m.prefetchExpertsAhead = configuration_.prefetchExpertReads ? configuration_.readAhead : 0;
    // The arena stands where the slot pool stood: its size in reads of the largest size.
    m.poolSlotBytes = readBytes_;
    m.poolSlotCount = readBytes_ > 0 ? reads.arenaBytes / readBytes_ : 0;
    m.poolBudgetBytes = reads.arenaBytes;
    m.gatherCallCount = gatherCount_;
    m.dispatchCount = dispatchCount_;
    m.expertReadCount = expertReadCount_;
    m.expertBytesRequested = expertBytesRequested_;
    m.expertBytesRead = expertBytesRead_;
    m.byteAccountingOverflowed = byteAccountingOverflowed_;
    m.readErrorCount = readErrorCount_;
    const PhaseTimes times = phaseTimes();
    m.phaseSeconds = times.phaseSeconds;
    m.ioWaitSeconds = times.ioWaitSeconds;
    m.gatherComputeSeconds = times.gatherComputeSeconds;
    m.timingAccountingOverflowed = times.overflowed;
    m.fetchBusySeconds = static_cast<double>(fetchBusyNanoseconds_) / 1e9;
    m.backpressureStallSeconds = 0;
    m.backpressureStallCount = 0;
    m.poolPeakInUseBytes = reads.peakHeldBytes;
    m.poolPeakInUseSlots = readBytes_ > 0 ? (reads.peakHeldBytes + readBytes_ - 1) / readBytes_ : 0;
    for (const std::int64_t layer : layerOrder_) {
        if (const auto found = layerSplits_.find(layer); found != layerSplits_.end())
            m.perLayer.push_back(found->second);
    }
    const ReadPipelineCounters::Kind& expert = reads.kind(ReadKind::expert);
    if (pipeline_->configuration().noCache) {
        m.uncachedReads =
            UncachedReadRoutes{static_cast<std::int64_t>(expert.directReads), expert.directBytes,
                               static_cast<std::int64_t>(expert.cacheDroppedReads), expert.cacheDroppedBytes};
    }
    return m;
}

}  // namespace corvane
