// A measuring harness over published K3 layer streams: it replays a routing trace token by token,
// streaming each layer's deterministic units and the routed experts' regions from disk through two
// bounded slot pools with threaded readers, runs the layer's latent mixture-of-experts block over a
// synthetic hidden state, and reports what it read, how long computation waited for reads, how
// long it computed and how the expert cache behaved. Compares cache arms, fetch granularities and
// gather programs under a memory budget.
//
// Use from one thread at a time. Every opened reader fills pool slots on its own threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "experts/readers/BoundedReaderCache.hpp"
#include "experts/routing/RoutingTrace.hpp"
#include "kimi-k3/experts/readers/ReaderCacheTotals.hpp"
#include "kimi-k3/experts/stream/DeterministicSchedule.hpp"
#include "kimi-k3/experts/stream/ExpertStreamConfiguration.hpp"
#include "kimi-k3/experts/stream/ExpertStreamMetrics.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "storage/pool/BufferPool.hpp"
#include "storage/reader/TileReader.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class ExpertStreamEngine {
public:
    using Configuration = ExpertStreamConfiguration;
    using ModelShape = ExpertStreamModelShape;

    // Sizes and creates both pools and reader caches, builds the pinned hot set (arm pinnedHotSet,
    // from `trace`, which is not kept) and each MoE layer's deterministic schedule. Layers without
    // expert containers (dense layers) are accepted: their deterministic units are streamed and
    // nothing is routed. Refusals are TinyK3Error configuration (or the read plan's and the pools'
    // own errors); a refused engine keeps nothing.
    ExpertStreamEngine(std::vector<FlagshipLayerStreams> layers, Configuration configuration, ModelShape shape,
                       const RoutingTrace* trace = nullptr);
    // Shuts down.
    ~ExpertStreamEngine();
    ExpertStreamEngine(const ExpertStreamEngine&) = delete;
    ExpertStreamEngine& operator=(const ExpertStreamEngine&) = delete;

    // Runs min(tokens, trace.tokens) tokens (all of the trace's without `tokens`) and reports the
    // run. Throws the first failure of a read or a layer step; counters keep what was done.
    ExpertStreamMetrics run(const RoutingTrace& trace, std::optional<std::int64_t> tokens = std::nullopt);
    // The report of a finished run (waits up to 5 seconds for both pools to settle first).
    ExpertStreamMetrics makeMetrics(const RoutingTrace& trace, std::int64_t tokens,
                                    std::vector<ExpertStreamMetrics::Window> windows, double wallSeconds);
    // Closes every reader (statistics kept) and frees every cached slot of both pools.
    void shutdown();

    const Configuration& configuration() const noexcept { return configuration_; }
    const ModelShape& shape() const noexcept { return shape_; }
    BufferPoolStatistics expertPoolStatistics() const { return expertPool_->statistics(); }
    BufferPoolStatistics deterministicPoolStatistics() const { return deterministicPool_->statistics(); }
    std::int64_t liveExpertReaderCount() const { return static_cast<std::int64_t>(expertReaders_->readers().size()); }
    std::int64_t expertReaderEvictionCount() const { return expertReaders_->evictionCount(); }
    const BoundedReaderCache& expertReaders() const noexcept { return *expertReaders_; }
    const BoundedReaderCache& deterministicReaders() const noexcept { return *deterministicReaders_; }
    std::int64_t expertSlotBytes() const noexcept { return expertSlotBytes_; }
    std::int64_t deterministicSlotBytes() const noexcept { return deterministicSlotBytes_; }
    std::int64_t minimumExpertSlots() const noexcept { return minimumSlots_; }
    std::int64_t pinnedExpertCount() const noexcept { return pinnedExpertCount_; }
    std::int64_t pinnedRegionCount() const noexcept { return pinnedRegionCount_; }
    std::int64_t dispatchWidth() const noexcept { return dispatchWidth_; }
    std::int64_t expertGatherDispatches() const noexcept { return expertGatherDispatches_; }
    std::uint64_t expertBytesRequested() const noexcept { return expertBytesRequested_; }
    std::uint64_t deterministicBytesRequested() const noexcept { return deterministicBytesRequested_; }
    const std::vector<std::string>& notes() const noexcept { return notes_; }
    const std::map<std::int64_t, RoutingTrace::Rows>& realizedSelections() const noexcept {
        return realizedSelections_;
    }

    // hiddenSize values drawn from a SplitMix64 sequence continuing from `state`: each
    // (output >> 40) x 2^-23 - 1, uniform in [-1, 1).
    static std::vector<float> hiddenState(std::uint64_t& state, std::int64_t hiddenSize);

private:
    using Container = FlagshipLayerStreams::ExpertContainer;

    // The layer step: one token through one layer; an evaluated result.
    tensor::array layerStep(std::int64_t token, const FlagshipLayerStreams& layer, const tensor::array& x,
                            const RoutingTrace& trace);
    tensor::array denseLayerStep(const FlagshipLayerStreams& layer, const tensor::array& x);

    std::shared_ptr<TileReader> deterministicReader(const FlagshipLayerStreams::DeterministicStream& stream);
    std::shared_ptr<TileReader> expertReader(const Container& container);
    std::shared_ptr<SlotLease> acquireTimed(TileReader& reader, const RegionDescriptor& region);

    // Deterministic units.
    tensor::array project(TileReader& reader, const FlagshipLayerStreams::DeterministicStream& stream,
                          const std::vector<FlagshipLayerStreams::DeterministicUnit>& units, const tensor::array& x);
    tensor::array unitVector(TileReader& reader, const FlagshipLayerStreams::DeterministicStream& stream,
                             const FlagshipLayerStreams::DeterministicUnit& unit);
    void streamOnly(TileReader& reader, const FlagshipLayerStreams::DeterministicStream& stream,
                    const std::vector<FlagshipLayerStreams::DeterministicUnit>& units);
    tensor::array unitArray(const std::shared_ptr<SlotLease>& lease,
                            const FlagshipLayerStreams::DeterministicUnit& unit);

    // Routed experts.
    std::vector<RegionDescriptor> expertRegions(const Container& container, std::int64_t slot) const;
    tensor::array expertProjection(const tensor::array& input, const Container& container, std::int64_t slot);
    tensor::array perExpertProgram(const FlagshipLayerStreams& layer, const std::vector<std::int64_t>& selection,
                                   const std::vector<float>& weights, const tensor::array& g);
    tensor::array batchedProgram(const FlagshipLayerStreams& layer, const std::vector<std::int64_t>& selection,
                                 const std::vector<float>& weights, const tensor::array& g);
    tensor::array batchedProjection(const tensor::array& input, bool sharedInput, const FlagshipLayerStreams& layer,
                                    ExpertProjection projection, const std::vector<std::int64_t>& selection);

    // Times `work` into computeNanoseconds_.
    template <typename Work>
    auto computeTimed(Work&& work);
    void addTime(std::uint64_t& sum, std::uint64_t nanoseconds);
    void addExpertBytes(std::uint64_t bytes);
    void addDeterministicBytes(std::uint64_t bytes);
    void countDispatch();
    // Bytes read by both reader caches so far; flag set when it saturated.
    std::uint64_t bytesReadSoFar(bool& overflowed) const;

    std::vector<FlagshipLayerStreams> layers_;
    Configuration configuration_;
    ModelShape shape_;
    std::shared_ptr<BufferPool> expertPool_;
    std::shared_ptr<BufferPool> deterministicPool_;
    std::unique_ptr<BoundedReaderCache> expertReaders_;
    std::unique_ptr<BoundedReaderCache> deterministicReaders_;
    UncachedRouteLedger expertRoutes_;
    UncachedRouteLedger deterministicRoutes_;
    std::int64_t expertSlotBytes_ = 0;
    std::int64_t deterministicSlotBytes_ = 0;
    std::int64_t largestExpertBytes_ = 0;
    std::int64_t minimumSlots_ = 0;
    std::int64_t pinnedExpertCount_ = 0;
    std::int64_t pinnedRegionCount_ = 0;
    std::int64_t dispatchWidth_ = 1;
    std::int64_t expertGatherDispatches_ = 0;
    std::uint64_t expertBytesRequested_ = 0;
    std::uint64_t deterministicBytesRequested_ = 0;
    bool expertByteAccountingOverflowed_ = false;
    bool deterministicByteAccountingOverflowed_ = false;
    std::uint64_t acquireWaitNanoseconds_ = 0;
    std::uint64_t computeNanoseconds_ = 0;
    bool timingAccountingOverflowed_ = false;
    std::vector<std::string> notes_;
    std::map<std::int64_t, RoutingTrace::Rows> realizedSelections_;
    std::map<std::int64_t, DeterministicSchedule> schedules_;
};

}  // namespace corvane
