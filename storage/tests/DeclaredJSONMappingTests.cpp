// Records whose JSON mapping is declared member by member: each reads and writes exactly the text
// below (keys sorted, as nlohmann::json keeps them), so the declared form writes what the
// hand-written one did.
#include <gtest/gtest.h>

#include "storage/benchmark/SequenceStateReadBenchmark.hpp"
#include "storage/environment/EnvironmentReport.hpp"
#include "storage/pipeline/UncachedReadRoutes.hpp"
#include "storage/testing/DeclaredJSONMapping.hpp"

namespace corvane {
namespace {

using testing::DeclaredJSONMapping;
using testing::mapping;

INSTANTIATE_TEST_SUITE_P(
    Storage, DeclaredJSONMapping,
    ::testing::Values(
        mapping<SequenceStateReadBenchmark::Configuration>(
            "ReadBenchmarkConfiguration",
            R"({"directory":"/var/tmp/bench","fileBytes":1073741824,"largeReadBytes":1048576,"queueDepth":4,)"
            R"("rounds":3,"seed":42,"smallReadBytes":4096,"smallReads":64})"),
        mapping<SequenceStateReadBenchmark::RoundPlan>(
            "ReadBenchmarkRoundPlan", R"({"largeOffset":8192,"smallFirst":false,"smallOffsets":[0,4096]})"),
        mapping<SequenceStateReadBenchmark::Round>(
            "ReadBenchmarkRound",
            R"({"index":2,"largeBytesRead":1048576,"largeSeconds":0.25,"smallBytesRead":262144,"smallFirst":true,)"
            R"("smallSeconds":0.5})"),
        mapping<UncachedReadRoutes>(
            "UncachedReadRoutes",
            R"({"cacheDroppedBytes":18446744073709551615,"cacheDroppedReadCount":3,"directBytes":65536,"directReadCount":2})"),
        mapping<ToolInfo>("ToolInfo", R"({"name":"storage-bench","version":"0.1"})")),
    testing::mappingCaseName);

}  // namespace
}  // namespace corvane
