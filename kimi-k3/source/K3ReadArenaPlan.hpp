// What a K3 run's read pipeline holds, as terms of the run's memory plan: one token's routed reads
// of a layer (k experts, three projections, each read in whole granules), the widest layer's
// dense reads twice (the layer being bound and the next one read ahead), and one piece of the
// head or embedding twice (the piece used and the next one read ahead). The read-ahead term is a
// layer's dense reads and a piece. The arena is resident from the run's start; the peak meter
// sees it, and the plan prices it as mapped, in whole huge pages.
#pragma once

#include <cstdint>
#include <vector>

#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "runs/contract/RunnerCapabilities.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

struct K3ReadArenaPlan {
    std::uint64_t expertTermBytes = 0;
    std::uint64_t denseTermBytes = 0;
    std::uint64_t globalTermBytes = 0;
    std::int64_t granuleBytes = 16384;

    // expert + 2 x dense + 2 x global; the arena of them as it is mapped and held resident (whole
    // huge pages), which the pipeline is given and the plan prices; and dense + global. Saturate at
    // 2^64 - 1.
    std::uint64_t slotBytes() const;
    std::uint64_t arenaBytes() const;
    std::uint64_t readAheadBytes() const;

    // The terms of an artifact's layers at a fetch granularity and k experts per token. Throws
    // TinyK3Error (configuration) for byte counts beyond 64 bits and the dense layout's refusals.
    static K3ReadArenaPlan of(const std::vector<FlagshipLayerStreams>& streams, ExpertFetchGranularity granularity,
                              std::int64_t expertsPerToken);
    // The pipeline's configuration over these terms. Throws TinyK3Error (configuration) when the
    // arena cannot be addressed.
    ReadPipelineConfiguration pipelineConfiguration(std::int64_t queueDepth, bool noCache) const;

    bool operator==(const K3ReadArenaPlan&) const = default;
};

}  // namespace corvane
