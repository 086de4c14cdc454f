// What the pipelined tile source tells a family's account while it lends a projection's tiles:
// the lending's whole time, the gather it makes (the reads it takes, the waits for them, each
// landed read it uses, each dispatch's time and the bytes it gives back) and a read that failed
// it. Every hook does nothing unless an account wants it; hooks are called on the lending thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class PipelinedTileAccount {
public:
    virtual ~PipelinedTileAccount() = default;

    // One whole lending (forEachLandedGroup), from before the layer's lookup to its return or failure.
    virtual void lent(std::uint64_t /*nanoseconds*/) {}
    // A gather of `layer` (its layer and projection found, experts to lend) starts, and ends, also
    // when it fails.
    virtual void gatherBegins(std::int64_t /*layer*/) {}
    virtual void gatherEnds(std::int64_t /*layer*/) {}
    // Reads submitted (prefetched, read ahead or asked for by a gather): their count.
    virtual void submitted(std::size_t /*reads*/) {}
    // The reads the gather uses, read for it earlier or submitted by it.
    virtual void readsTaken(const std::vector<ReadTicket>& /*tickets*/) {}
    // One wait for landed reads, also one that ends in an error.
    virtual void waited(std::uint64_t /*nanoseconds*/) {}
    // A landed read whose tiles go to the next dispatch.
    virtual void readUsed(const ReadTicket& /*ticket*/) {}
    // One dispatch's products ran in `nanoseconds` (or threw: `succeeded` false).
    virtual void computed(std::uint64_t /*nanoseconds*/, bool /*succeeded*/) {}
    // A dispatch's reads were given back: their bytes.
    virtual void released(std::uint64_t /*bytes*/) {}
    // A read failed the gather.
    virtual void readFailed() {}
};

}  // namespace corvane
