// Every family prices its read arena as the arena is mapped and held resident: whole granules,
// raised to whole huge pages. An arena whose reads come to just past a huge page (or just below the
// size from which it asks for huge pages) maps the whole next page; a plan that priced the reads'
// sum would leave that page resident and unpriced.
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "deepseek-v4/admission/DeepSeekV4ReadArenaPlan.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ReadArena.hpp"
#include "kimi-k3/source/K3ReadArenaPlan.hpp"
#include "qwen4/containers/Qwen4ReadArena.hpp"
#include "storage/core/ReadBufferArena.hpp"
#include "storage/pipeline/ReadArena.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t granule = 16384;

// What a family's plan prices for its arena, and the pipeline its run configures over it.
struct PricedArena {
    std::uint64_t pricedBytes = 0;
    ReadPipelineConfiguration configuration;
};

// Reads that come to `reads` bytes (a multiple of four granules, at least eight) in each family's
// terms.
PricedArena kimiK3(std::uint64_t reads) {
    K3ReadArenaPlan plan;
    plan.denseTermBytes = granule;
    plan.globalTermBytes = granule;
    plan.expertTermBytes = reads - 4 * granule;
    return {plan.arenaBytes(), plan.pipelineConfiguration(2, false)};
}

PricedArena deepSeekV4(std::uint64_t reads) {
    DeepSeekV4ReadArenaPlan plan;
    plan.denseBytes = granule;
    plan.headBytes = granule;
    plan.readAheadDenseBytes = granule;
    plan.readAheadHeadBytes = granule;
    plan.expertBytes = reads - 4 * granule;
    return {plan.heldBytes() + plan.readAheadBytes(), plan.pipelineConfiguration(2, false)};
}

PricedArena deepSeekV41(std::uint64_t reads) {
    DeepSeekV41ReadArena arena;
    arena.granuleBytes = static_cast<std::int64_t>(granule);
    arena.mappingBytes = transparentHugePageBytes();
    arena.denseBytes = granule;
    arena.headWindowBytes = granule;
    arena.rowBytes = granule;
    arena.expertRunBytes = (reads - 5 * granule) / 2;
    arena.rowBytes += (reads - 5 * granule) % 2;
    return {arena.heldBytes() + arena.readAheadBytes(), arena.pipelineConfiguration(2, false)};
}

PricedArena qwen4(std::uint64_t reads) {
    // The plan prices the arena its run's pipeline is given (Qwen4MemoryPlan::readPipelineConfiguration).
    const std::uint64_t priced = Qwen4ReadArena::mappedBytes(reads);
    return {priced, ReadPipelineConfiguration::overArena(static_cast<std::int64_t>(priced), granule,
                                                         static_cast<std::int64_t>(granule), 2, false)};
}

TEST(ReadArenaPricing, EveryFamilyPricesTheArenaItsPipelineMaps) {
    const auto huge = static_cast<std::uint64_t>(transparentHugePageBytes());
    const std::uint64_t smallPageLimit = huge / static_cast<std::uint64_t>(ReadBufferArena::smallestHugeFraction);
    struct Size {
        const char* name;
        std::uint64_t reads;
    };
    // Reads in whole granules bar the last, which the arena rounds up.
    const Size sizes[] = {
        {"one granule past three huge pages", 3 * huge + granule},
        {"just below the size that asks for huge pages", smallPageLimit - granule / 2},
        {"a whole number of huge pages", 2 * huge},
    };
    struct Family {
        const char* name;
        std::function<PricedArena(std::uint64_t)> priced;
    };
    const Family families[] = {
        {"Kimi K3", kimiK3}, {"DeepSeek V4", deepSeekV4}, {"DeepSeek V4.1", deepSeekV41}, {"Qwen4", qwen4}};
    for (const Family& family : families) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::string(family.name) + ", " + size.name);
            const PricedArena arena = family.priced(size.reads);
            const ReadArena mapped(arena.configuration.arenaBytes, arena.configuration.granuleBytes);
            const auto resident = static_cast<std::uint64_t>(mapped.pages().mappedBytes);
            EXPECT_EQ(arena.pricedBytes, resident);
            EXPECT_EQ(ReadArena::mappedBytesOf(size.reads, static_cast<std::int64_t>(granule)), resident);
        }
    }
}

}  // namespace
}  // namespace corvane
