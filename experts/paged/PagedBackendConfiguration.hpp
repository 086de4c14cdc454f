// The configuration of the paged routed-expert backend and its check against the slot bound, so
// that reading ahead can never wait for a slot only its own consumer could free.
#pragma once

#include <cstdint>
#include <optional>

#include "array-bridge/paged/BufferTransferMode.hpp"

namespace corvane {

struct PagedBackendConfiguration {
    std::int64_t slotCount = 1;
    // Reader threads per container file (the reader accepts 1...8).
    std::int64_t queueDepth = 1;
    // Scheduled tiles a reader may hold ahead of the consumer.
    std::int64_t readAhead = 1;
    bool noCache = false;
    // How long a reader waits for a free slot; none waits without limit.
    std::optional<double> slotAcquireTimeout;
    std::int64_t tilesPerDispatch = 1;
    BufferTransferMode transferMode = BufferTransferMode::copy;
    bool prefetchProjections = false;
    // Tiles a schedule coordinator may have in flight for later layers.
    std::int64_t crossLayerPrefetchTiles = 0;

    PagedBackendConfiguration() = default;
    // Raises tilesPerDispatch below 1 to 1 and negative crossLayerPrefetchTiles to 0.
    PagedBackendConfiguration(std::int64_t slotCount, std::int64_t queueDepth, std::int64_t readAhead, bool noCache,
                              std::optional<double> slotAcquireTimeout, std::int64_t tilesPerDispatch,
                              BufferTransferMode transferMode, bool prefetchProjections,
                              std::int64_t crossLayerPrefetchTiles);
};

// Projections one prefetch schedules at most (w1, w2, w3): the per-layer multiplier of the window.
inline constexpr std::int64_t projectionsPerPrefetch = 3;

// The effective read-ahead, after checking the transfer mode's read plan and the expert window.
// Refusals are PagerError (configuration). `containerCount` is the number of entries of the set.
std::int64_t validatePagedBackend(const PagedBackendConfiguration& configuration, std::int64_t containerCount);

}  // namespace corvane
