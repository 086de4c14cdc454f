// The run log's line of an opened read pipeline: its engine, depth, arena and the family's terms,
// the arena's pages, and the ring registration only where the pipeline has it.
#include "runners/admission/ReadPipelineLine.hpp"

#include <gtest/gtest.h>

#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {

TEST(ReadPipelineLine, NamesWhatThePipelineOpenedWith) {
    for (const ReadEngine engine : {ReadEngine::threads, ReadEngine::ring}) {
        ReadPipelineConfiguration configuration;
        configuration.arenaBytes = 4 << 20;
        configuration.readAheadBytes = 1 << 20;
        configuration.queueDepth = 3;
        configuration.engine = engine;
        const ReadPipeline pipeline(configuration);
        const ReadPipelineCounters counters = pipeline.counters();
        const ReadBufferPages pages = pipeline.arenaPages();
        const std::string line = readPipelineLine(pipeline, "experts 1, dense 2");
        const std::string opening = "read pipeline: " + counters.engine + ", queue depth 3, arena " +
                                    formatByteCount(static_cast<std::uint64_t>(counters.arenaBytes)) +
                                    " (experts 1, dense 2), " + pages.backing;
        EXPECT_TRUE(line.starts_with(opening)) << line;
        EXPECT_EQ(line.ends_with(", registered with the ring"), counters.registeredArena) << line;
        EXPECT_EQ(line.find(" (" + pages.fallbackReason.value_or("no fallback") + ")") != std::string::npos,
                  pages.fallbackReason.has_value())
            << line;
    }
}

}  // namespace
}  // namespace corvane
