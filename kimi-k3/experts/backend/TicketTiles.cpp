/*
 * Wraps one tile of a landed read as a one-expert weight that shares the read's memory.
 */
#include "kimi-k3/experts/backend/TicketTiles.hpp"

namespace corvane {

MXFP4Weights ticketTileWeights(const ReadTicket& ticket, std::int64_t offset,
                               const FlagshipLayerStreams::ExpertContainer& container) {
    const auto& layout = container.layout;
    std::byte* base = ticket.bytes().data() + offset;
    // The callbacks have nothing to do when run: it is the ticket captured in each that holds the
    // bytes, until the callback itself is destroyed.
    return MXFP4Weights::makeArrays(
        base, base + layout.scaleOffsetInTile, std::int64_t{1}, layout.geometry.rows, container.inFeatures,
        [held = ticket] { (void)held; }, [held = ticket] { (void)held; });
}

}  // namespace corvane
