/*
 * Turns the layers' container layouts into byte terms and derives the slot, arena and read-ahead
 * sizes from them on demand. Counting the routed reads throws on overflow, while the derived sizes
 * saturate, so an impossible total shows up as a huge arena that pipelineConfiguration refuses.
 * The terms and the granule are the only stored state, so a change to one of them reaches the
 * derived sizes at the next call.
 */
#include "kimi-k3/source/K3ReadArenaPlan.hpp"

#include <algorithm>
#include <limits>

#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/pipeline/ReadArena.hpp"

namespace corvane {

namespace {

// 2^46 bytes is 64 TiB, far below the signed 64-bit limit, so an arena that passes this bound can
// be cast to int64 without turning negative.
constexpr std::uint64_t largestArena = std::uint64_t{1} << 46;

// An empty value stands for an overflowed calculation and becomes 2^64 - 1, which is above
// largestArena.
std::uint64_t saturated(std::optional<std::uint64_t> value) {
    return value.value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

// With terms of 100 expert, 40 dense and 10 global bytes this gives 100 + 80 + 20 = 200, and
// readAheadBytes gives 50.
std::uint64_t K3ReadArenaPlan::slotBytes() const {
    const std::uint64_t dense = saturated(checkedMultiply(std::uint64_t{2}, denseTermBytes));
    const std::uint64_t global = saturated(checkedMultiply(std::uint64_t{2}, globalTermBytes));
    return saturated(checkedAdd(checkedAdd(expertTermBytes, dense), global));
}

std::uint64_t K3ReadArenaPlan::arenaBytes() const {
    return saturated(ReadArena::mappedBytesOf(slotBytes(), granuleBytes));
}

std::uint64_t K3ReadArenaPlan::readAheadBytes() const { return saturated(checkedAdd(denseTermBytes, globalTermBytes)); }

K3ReadArenaPlan K3ReadArenaPlan::of(const std::vector<FlagshipLayerStreams>& streams,
                                    ExpertFetchGranularity granularity, std::int64_t expertsPerToken) {
    K3ReadArenaPlan plan;
    const auto granule = static_cast<std::uint64_t>(plan.granuleBytes);
    // A count below 1 is treated as one expert.
    const auto k = static_cast<std::uint64_t>(std::max<std::int64_t>(expertsPerToken, 1));
    std::uint64_t widestExperts = 0;
    bool overflowed = false;
    for (const FlagshipLayerStreams& layer : streams) {
        std::uint64_t perExpert = 0;
        for (const auto& [projection, container] : layer.containers) {
            const bool whole = granularity == ExpertFetchGranularity::perExpert;
            const std::uint64_t read =
                whole ? container.bytesPerExpert() : static_cast<std::uint64_t>(container.layout.tileStride);
            const std::uint64_t reads = whole ? 1 : static_cast<std::uint64_t>(container.tilesPerExpert);
            // Rounding applies to each read, so many small reads hold more than one large one.
            // With 16384-byte granules, three tiles of 20000 bytes hold 3 x 32768 = 98304, while a
            // single read of 60000 holds 65536.
            const std::optional<std::uint64_t> held = checkedMultiply(roundUp(read, granule), reads);
            const std::optional<std::uint64_t> sum = held ? checkedAdd(perExpert, *held) : std::nullopt;
            // An overflow is remembered and the sum restarts from 0; that false sum never reaches
            // a plan, because the flag throws after the loop.
            overflowed = overflowed || !sum;
            perExpert = sum.value_or(0);
        }
        const std::optional<std::uint64_t> layerBytes = checkedMultiply(perExpert, k);
        overflowed = overflowed || !layerBytes;
        widestExperts = std::max(widestExperts, layerBytes.value_or(0));
    }
    if (overflowed) throw TinyK3Error::configuration("one layer's routed reads take more bytes than can be counted");
    plan.expertTermBytes = widestExperts;
    plan.denseTermBytes = ArtifactWeightSource::denseArenaTermBytes(streams, plan.granuleBytes);
    // A piece that begins inside a granule can touch one granule more than its rounded length, and
    // the added granule covers that.
    plan.globalTermBytes = saturated(roundUp(ArtifactWeightSource::globalPieceBytes, granule)) + granule;
    return plan;
}

ReadPipelineConfiguration K3ReadArenaPlan::pipelineConfiguration(std::int64_t queueDepth, bool noCache) const {
    const std::uint64_t arena = arenaBytes();
    // This must precede the signed cast below, since a saturated size would not survive it. An
    // empty plan is still given an arena of at least one byte.
    if (arena > largestArena) {
        throw TinyK3Error::configuration("a read arena of " + std::to_string(arena) + " bytes cannot be mapped");
    }
    return ReadPipelineConfiguration::overArena(static_cast<std::int64_t>(std::max<std::uint64_t>(arena, 1)),
                                                readAheadBytes(), granuleBytes, queueDepth, noCache);
}

}  // namespace corvane
