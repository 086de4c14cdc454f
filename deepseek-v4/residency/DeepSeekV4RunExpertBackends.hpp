// The run-scoped expert residency: one slot pool shared by every layer of a run and one paged
// expert backend per layer, built the first time the layer needs it and kept until the run ends.
// For the layers whose experts follow from the token id alone (token-hash routing) it reads the
// coming token's expert tiles ahead while earlier layers compute, within a bound on the tiles read
// ahead for later layers.
//
// Threads: the decode thread builds backends and drives the read-ahead; `cancel` may come from any
// thread (through the execution control); the backends' reader threads call the read observer.
// The lock guards only the fields below it and is never held while a backend is built, shut down,
// cancelled or asked to read, nor while the pool is cancelled or drained.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "deepseek-v4/execution/DeepSeekV4ExpertResidency.hpp"
#include "deepseek-v4/operators/DeepSeekV4Router.hpp"
#include "experts/backend/RoutedExpertPhaseObserver.hpp"
#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/paged/PagedRoutedExpertBackend.hpp"
#include "experts/paged/RoutedExpertScheduleCoordinator.hpp"
#include "storage/pool/BufferPool.hpp"

namespace corvane {

class DeepSeekV4ModelArtifact;

class DeepSeekV4RunExpertBackends final : public DeepSeekV4ExpertResidency,
                                          public RoutedExpertScheduleCoordinator,
                                          public std::enable_shared_from_this<DeepSeekV4RunExpertBackends> {
public:
    using Configuration = PagedRoutedExpertBackend::Configuration;
    using ByteObserver = std::function<void(std::uint64_t bytes)>;
    using TimeObserver = std::function<void(std::uint64_t nanoseconds)>;

    struct LayerUnit {
        std::int64_t layer = 0;
        std::shared_ptr<const RoutedExpertContainers> containers;
    };

    struct HashRoutedLayer {
        std::int64_t layer = 0;
        DeepSeekV4TokenExpertMap map;
    };

    struct AheadEntry {
        std::int64_t layer = 0;
        ExpertProjection projection = ExpertProjection::w1;
        std::vector<RegionDescriptor> regions;
    };

    struct Observers {
        ByteObserver successfulRead;
        std::shared_ptr<RoutedExpertPhaseObserver> phase;
        TimeObserver build;
        TimeObserver retire;
        // Hears each backend's uncached read routes when shutdown retires it.
        std::function<void(const UncachedReadRoutes&)> retiredRoutes;
    };

    // Where the read-ahead stands: the queue position and the tiles issued per layer (outstanding
    // since the last token, and issued in all since creation).
    struct AheadState {
        std::int64_t entries = 0;
        std::int64_t cursor = 0;
        std::int64_t offset = 0;
        std::map<std::int64_t, std::int64_t> outstanding;
        std::map<std::int64_t, std::int64_t> issued;
        friend bool operator==(const AheadState&, const AheadState&) = default;
    };

    // One unit per layer of the artifact; reads recorded in its read accounting, phases in its
    // phase accounting (backend build and shutdown times in their brackets).
    static std::shared_ptr<DeepSeekV4RunExpertBackends> create(const DeepSeekV4ModelArtifact& artifact,
                                                               Configuration configuration);
    // Throws PagerError (configuration) for no units, a layer twice or a zero-byte widest tile,
    // and the paged backend's and the pool's refusals. Nothing stays allocated on a throw.
    static std::shared_ptr<DeepSeekV4RunExpertBackends> create(std::vector<LayerUnit> units,
                                                               Configuration configuration, Observers observers);
    // Shuts down.
    ~DeepSeekV4RunExpertBackends() override;
    DeepSeekV4RunExpertBackends(const DeepSeekV4RunExpertBackends&) = delete;
    DeepSeekV4RunExpertBackends& operator=(const DeepSeekV4RunExpertBackends&) = delete;

    // The token-to-expert maps of the artifact's hash-routed layers, in layer order, through each
    // layer unit's memo; a layer whose map cannot be read is left out.
    static std::vector<HashRoutedLayer> loadHashRoutedLayers(const std::function<void()>& checkCancellation,
                                                             const DeepSeekV4ModelArtifact& artifact);

    // The layer's backend, built on first use; the same object for the rest of the run.
    std::shared_ptr<PagedRoutedExpertBackend> backend(std::int64_t layer) override;
    // Replaces the read-ahead queue with the experts of `token` in the hash-routed layers and
    // starts issuing it.
    void scheduleAhead(std::int64_t token, const std::vector<HashRoutedLayer>& layers);
    // `layer` has announced its experts (-1: none yet): retires the queue up to it and issues
    // what the budget then allows.
    void advanceAhead(std::int64_t layer) override;
    void cancel(const std::string& reason) noexcept override;
    // Once: shuts every backend down (timing each) and drops the pool's cached slots.
    void shutdown();

    std::int64_t reservedBytes() const { return pool_->slotCount() * slotBytes_; }
    std::int64_t buildCount() const;
    const Configuration& configuration() const { return configuration_; }
    std::int64_t slotBytes() const { return slotBytes_; }
    SlotCensus poolCensus() const { return pool_->census(); }
    BufferPoolStatistics poolStatistics() const { return pool_->statistics(); }
    AheadState aheadState() const;

private:
    DeepSeekV4RunExpertBackends(Configuration configuration, Observers observers,
                                std::map<std::int64_t, std::shared_ptr<const RoutedExpertContainers>> units,
                                std::int64_t slotBytes, std::shared_ptr<BufferPool> pool);

    const Configuration configuration_;
    const Observers observers_;
    const std::map<std::int64_t, std::shared_ptr<const RoutedExpertContainers>> units_;
    const std::int64_t slotBytes_;
    const std::shared_ptr<BufferPool> pool_;

    mutable std::mutex lock_;
    std::map<std::int64_t, std::shared_ptr<PagedRoutedExpertBackend>> backends_;
    bool didShutdown_ = false;
    std::int64_t buildCount_ = 0;
    std::vector<AheadEntry> ahead_;
    std::int64_t aheadCursor_ = 0;
    std::int64_t aheadOffset_ = 0;
    std::map<std::int64_t, std::int64_t> outstandingAhead_;
    std::map<std::int64_t, std::int64_t> issuedAhead_;
};

}  // namespace corvane
