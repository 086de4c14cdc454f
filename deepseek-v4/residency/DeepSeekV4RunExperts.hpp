// The run-scoped expert residency: one pipelined backend serving every layer of a run, reading
// through the model's read pipeline (each container file registered once), kept until the run
// ends. For the layers whose experts follow from the token id alone (token-hash routing) it reads
// the coming token's expert tiles ahead, in layer order, while earlier layers compute: as
// read-ahead, so the pipeline holds them only within its read-ahead term, and at most a stated
// number of tiles ahead of the running layer. As each layer begins, the read-ahead moves on to the
// token-hash layers after it, so that the device has their reads while the layer computes.
//
// Threads: the decode thread reads ahead and runs the layers; `cancel` may come from any thread
// (through the execution control). The lock guards only the fields below it and is never held
// while the backend is called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "deepseek-v4/execution/DeepSeekV4ExpertResidency.hpp"
#include "deepseek-v4/operators/DeepSeekV4Router.hpp"
#include "experts/backend/ExpertSelection.hpp"
#include "experts/backend/RoutedExpertPhaseObserver.hpp"
#include "experts/containers/RoutedExpertContainers.hpp"

namespace corvane {

class DeepSeekV4ModelArtifact;
class DeepSeekV4WeightReads;

class DeepSeekV4RunExperts final : public DeepSeekV4ExpertResidency {
public:
    struct Configuration {
        // Landed tiles computed in one dispatch at most (raised to 1).
        std::int64_t tilesPerDispatch = 1;
        // Tiles read ahead for the token-hash layers after the running one, at most (0: none).
        std::int64_t crossLayerPrefetchTiles = 0;
        bool operator==(const Configuration&) const = default;
    };

    struct HashRoutedLayer {
        std::int64_t layer = 0;
        DeepSeekV4TokenExpertMap map;
    };

    // What the read-ahead has done since the residency was made.
    struct AheadCounts {
        std::int64_t tokens = 0;
        std::int64_t tiles = 0;
        bool operator==(const AheadCounts&) const = default;
    };

    // Over the artifact's layers and its reads, its phase accounting hearing the backend's phases.
    // Throws the backend's refusals (TinyK3Error configuration).
    static std::shared_ptr<DeepSeekV4RunExperts> create(const DeepSeekV4ModelArtifact& artifact,
                                                        Configuration configuration);
    // Over given containers: each layer's reads at `reads`' priorities, its files registered there.
    static std::shared_ptr<DeepSeekV4RunExperts> create(
        const std::shared_ptr<DeepSeekV4WeightReads>& reads,
        std::vector<std::shared_ptr<const RoutedExpertContainers>> containers, Configuration configuration,
        std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver);
    ~DeepSeekV4RunExperts() override;
    DeepSeekV4RunExperts(const DeepSeekV4RunExperts&) = delete;
    DeepSeekV4RunExperts& operator=(const DeepSeekV4RunExperts&) = delete;

    // The token-to-expert maps of the artifact's hash-routed layers, in layer order, through each
    // layer unit's memo; a layer whose map cannot be read is left out.
    static std::vector<HashRoutedLayer> loadHashRoutedLayers(const std::function<void()>& checkCancellation,
                                                             const DeepSeekV4ModelArtifact& artifact);

    // The one backend. Throws PagerError (configuration) "expert residency used after shutdown"
    // and "layer <L> has no containers in this expert residency".
    std::shared_ptr<PipelinedRoutedExpertBackend> backend(std::int64_t layer) override;
    // Drops what the last token read ahead and did not use, then reads ahead the experts of
    // `token` in the hash-routed layers that have containers here, layer by layer (each layer's
    // gate, up and down tiles, whole projections only), within crossLayerPrefetchTiles. A token
    // outside a map's vocabulary fails with its routing error.
    void scheduleAhead(std::int64_t token, const std::vector<HashRoutedLayer>& layers);
    // Layer `running` of the token last scheduled begins: what was read ahead for it and earlier
    // layers no longer counts, and the read-ahead goes on with the projections of later layers
    // not read ahead yet, within crossLayerPrefetchTiles over the tiles read ahead for layers
    // after `running`. Nothing scheduled: nothing to do.
    void continueAhead(std::int64_t running);
    void cancel(const std::string& reason) noexcept override;
    // Once: lets go of every read held; later backend() calls are refused.
    void shutdown();

    const Configuration& configuration() const { return configuration_; }
    AheadCounts aheadCounts() const;

private:
    DeepSeekV4RunExperts(std::shared_ptr<PipelinedRoutedExpertBackend> backend, Configuration configuration);

    // One projection of a token-hash layer the token's read-ahead may read, in the order of use.
    struct AheadProjection {
        std::int64_t layer = 0;
        ExpertProjection projection = ExpertProjection::w1;
        ExpertSelection experts;
        std::int64_t tiles = 0;
        bool read = false;
    };
    // Reads ahead the projections not read yet of layers after `running`, in order, while the
    // tiles read ahead for those layers stay within the budget. Called under no lock.
    void readAheadAfter(std::int64_t running, std::vector<AheadProjection>& plan, std::int64_t& tiles);

    const std::shared_ptr<PipelinedRoutedExpertBackend> backend_;
    const Configuration configuration_;

    mutable std::mutex lock_;
    bool didShutdown_ = false;
    AheadCounts ahead_;
    std::vector<std::int64_t> aheadLayers_;
    // The token's read-ahead plan, kept for continueAhead.
    std::vector<AheadProjection> aheadPlan_;
};

}  // namespace corvane
