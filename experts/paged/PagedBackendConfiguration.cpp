/*
 * Holds the paged backend's settings and decides whether their read-ahead window fits the slots.
 * validatePagedBackend first applies the rule of the transfer mode, which yields the effective
 * read-ahead, and then, if any prefetch is configured, adds up the tiles that could be held at
 * once. A refusal leaves as a PagerError; otherwise the caller gets the effective read-ahead.
 */
#include "experts/paged/PagedBackendConfiguration.hpp"

#include <algorithm>
#include <string>

#include "platform/numbers/CheckedMath.hpp"
#include "storage/pool/PagedReadPlan.hpp"
#include "storage/pool/PagerError.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuse(std::string message) { throw PagerError(PagerError::Configuration{std::move(message)}); }

}  // namespace

// Only the last two counts are clamped; slots, queue depth and read-ahead are stored as passed.
// The members stay public, so a value assigned later is not clamped.
PagedBackendConfiguration::PagedBackendConfiguration(std::int64_t slots, std::int64_t depth, std::int64_t ahead,
                                                     bool uncached, std::optional<double> timeout,
                                                     std::int64_t perDispatch, BufferTransferMode mode, bool prefetch,
                                                     std::int64_t crossLayer)
    : slotCount(slots),
      queueDepth(depth),
      readAhead(ahead),
      noCache(uncached),
      slotAcquireTimeout(timeout),
      tilesPerDispatch(std::max<std::int64_t>(perDispatch, 1)),
      transferMode(mode),
      prefetchProjections(prefetch),
      crossLayerPrefetchTiles(std::max<std::int64_t>(crossLayer, 0)) {}

std::int64_t validatePagedBackend(const PagedBackendConfiguration& configuration, std::int64_t containerCount) {
    const std::int64_t slots = configuration.slotCount;
    const std::int64_t ahead = configuration.readAhead;
    std::int64_t effective = ahead;
    if (configuration.transferMode == BufferTransferMode::copy) {
        if (slots < 1) refuse("slotCount must be at least 1");
        if (ahead < 1) refuse("readAhead must be at least 1");
        // Equality passes: four slots allow a read-ahead of four, five are refused.
        if (ahead > slots) {
            refuse("copy transfer releases each lease synchronously, but readAhead (" + std::to_string(ahead) +
                   ") still exceeds slotCount (" + std::to_string(slots) + "); raise slotCount to at least " +
                   std::to_string(ahead) + ", or lower readAhead");
        }
    } else {
        // The plan's own read-ahead replaces the configured one, both in the window sum below and
        // in the returned value.
        effective = PagedReadPlan::validate(slots, ahead, configuration.tilesPerDispatch).readAhead;
    }

    // Prefetch alone can hold a layer's projections' read-ahead while the consumer needs a slot,
    // so the window is skipped only when neither prefetch nor cross-layer reads are configured.
    if (!configuration.prefetchProjections && configuration.crossLayerPrefetchTiles < 1) return effective;
    // With prefetch, the read-ahead counts once per container, from 1 up to the projection limit:
    // 0 containers count as 1, and 40 count as 3.
    const std::int64_t multiplier = configuration.prefetchProjections
                                        ? std::min(std::max<std::int64_t>(containerCount, 1), projectionsPerPrefetch)
                                        : 1;
    const std::int64_t crossLayer = configuration.crossLayerPrefetchTiles;
    // In adopt mode a whole dispatch of tiles counts as held by the graph on top of the readers'
    // tiles; in other modes nothing is added.
    const std::int64_t graphHeld =
        configuration.transferMode == BufferTransferMode::adopt ? configuration.tilesPerDispatch : 0;
    const std::optional<std::int64_t> inLayer = checkedMultiply(effective, multiplier);
    // The final 1 is the slot the consumer still needs. Read-ahead 2 over 3 projections with 4
    // cross-layer tiles in copy mode needs 6 + 4 + 0 + 1 = 11 slots, so 10 are refused. An
    // overflow leaves this empty and is refused as well.
    const std::optional<std::int64_t> needed =
        checkedAdd(checkedAdd(checkedAdd(inLayer, crossLayer), graphHeld), std::int64_t{1});
    if (!needed || slots < *needed) {
        // The in-layer part can fit while the total overflows, so each is turned into text
        // separately.
        const auto text = [](const std::optional<std::int64_t>& value) {
            return value ? std::to_string(*value) : std::string("more than 9223372036854775807");
        };
        refuse("this expert window can hold " + text(inLayer) + " in-layer + " + std::to_string(crossLayer) +
               " cross-layer + " + std::to_string(graphHeld) +
               " graph-held tiles while the consumer still needs one, but slotCount is " + std::to_string(slots) +
               "; raise slotCount to at least " + text(needed) + ", or narrow the window");
    }
    return effective;
}

}  // namespace corvane
