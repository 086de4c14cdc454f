// Records whose JSON mapping is declared member by member: each reads and writes exactly the text
// below (keys sorted, as nlohmann::json keeps them), so the declared form writes what the
// hand-written one did.
#include <gtest/gtest.h>

#include "storage/testing/DeclaredJSONMapping.hpp"
#include "weight-coding/throughput/Measurement.hpp"

namespace corvane {
namespace {

using testing::DeclaredJSONMapping;
using testing::mapping;

INSTANTIATE_TEST_SUITE_P(
    Throughput, DeclaredJSONMapping,
    ::testing::Values(mapping<CodedDecodeThroughput::WorkerShare>(
                          "WorkerShare",
                          R"({"chunks":12,"decodedBytes":1572864,"meanEntropyDecodeUs":180.5,"meanJobCPUUs":210.25,)"
                          R"("minEntropyDecodeUs":150.0,"qualityOfService":"userInitiated","worker":1})"),
                      mapping<CodedDecodeThroughput::PerChunk>(
                          "PerChunk",
                          R"({"copyOutUs":12.5,"cpuToWall":0.95,"entropyDecodeUs":180.5,"jobCPUUs":200.0,)"
                          R"("jobWallUs":210.5,"minEntropyDecodeUs":150.0,"otherInJobUs":3.0,"poolOverheadUs":1.5})")),
    testing::mappingCaseName);

}  // namespace
}  // namespace corvane
