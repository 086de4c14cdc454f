// Where a family keeps its routed-expert tiles: what the pipelined tile source asks of it for a
// layer's projection and a selection of experts. The reads that bring the tiles in (their file
// ranges, one read a whole tile, several experts' or one expert's band, or a whole expert's
// bands), where in each landed read every selected expert's tiles are (a tile's scales may lie in
// another read of the same gather), and the tiles it keeps in memory, lent without a read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "experts/backend/ExpertSelection.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class ExpertTileLocator {
public:
    // One tile inside a landed read: band `band` of the expert at `position` (a place of the
    // selection, token after token; for a one-token selection the expert's index in it), its codes,
    // its scales and its biases (affine tiles) `codesAt`, `scalesAt` and `biasesAt` bytes into the
    // read. Scales in another read of the gather: `scalesRead`, that read's index among the
    // projection's reads, `scalesAt` bytes into it; the tile is lent once both reads landed.
    struct TilePlace {
        std::size_t position = 0;
        std::int64_t band = 0;
        std::size_t codesAt = 0;
        std::size_t scalesAt = 0;
        std::optional<std::size_t> biasesAt = std::nullopt;
        std::optional<std::size_t> scalesRead = std::nullopt;
    };
    // One read: `key` names it among the reads of the layer's projection (reads with one key read
    // the same bytes, so one read serves them all), its file range, and the selection's tiles in it.
    struct TileRead {
        std::int64_t key = 0;
        ReadFileId file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::vector<TilePlace> tiles;
    };

    virtual ~ExpertTileLocator() = default;

    virtual bool serves(std::int64_t layer) const = 0;
    // The format of a projection's tiles in a layer; the family's refusal for a layer or a
    // projection it does not hold.
    virtual ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const = 0;
    // The reads of the selection's tiles of `projection`, in the order they are to be read, their
    // files registered with `pipeline` on first use. Refuses (an expert the layer lacks, a ragged
    // selection) before anything is submitted.
    virtual std::vector<TileRead> reads(std::int64_t layer, ExpertProjection projection,
                                        const ExpertSelection& selection, ReadPipeline& pipeline) = 0;
    // The selection's tiles of `projection` the family keeps in memory (no read names them), and
    // what holds their bytes while they are lent. None by default.
    struct ResidentTiles {
        std::vector<LandedTile> tiles;
        std::shared_ptr<const void> holder;
    };
    virtual ResidentTiles residentTiles(std::int64_t /*layer*/, ExpertProjection /*projection*/,
                                        const ExpertSelection& /*selection*/) {
        return {};
    }
    // A landed read of the projection, before its tiles are lent: the family's check of its bytes
    // (a digest); throwing fails the gather. Nothing by default.
    virtual void landed(std::int64_t /*layer*/, ExpertProjection /*projection*/, const TileRead& /*read*/,
                        const ReadTicket& /*ticket*/) {}
};

}  // namespace corvane
