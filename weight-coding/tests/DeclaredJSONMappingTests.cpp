// Records whose JSON mapping is declared member by member: each reads and writes exactly the text
// below (keys sorted, as nlohmann::json keeps them), so the declared form writes what the
// hand-written one did.
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "weight-coding/throughput/Measurement.hpp"

namespace corvane {
namespace {

struct MappingCase {
    std::string name;
    std::string text;
    // Decodes the text into the record and encodes it again.
    std::function<nlohmann::json(const nlohmann::json&)> roundTrip;
};

void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.name << ' ' << c.text; }

template <class Record>
MappingCase mapping(std::string name, std::string text) {
    return {std::move(name), std::move(text),
            [](const nlohmann::json& json) { return nlohmann::json(json.get<Record>()); }};
}

class DeclaredJSONMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(DeclaredJSONMapping, WritesTheTextItRead) {
    const MappingCase& c = GetParam();
    EXPECT_EQ(c.roundTrip(nlohmann::json::parse(c.text)).dump(), c.text);
}

TEST_P(DeclaredJSONMapping, EveryKeyIsRequired) {
    const MappingCase& c = GetParam();
    const nlohmann::json full = nlohmann::json::parse(c.text);
    for (const auto& item : full.items()) {
        nlohmann::json missing = full;
        missing.erase(item.key());
        EXPECT_THROW(c.roundTrip(missing), nlohmann::json::exception) << item.key();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Throughput, DeclaredJSONMapping,
    testing::Values(mapping<CodedDecodeThroughput::WorkerShare>(
                        "WorkerShare",
                        R"({"chunks":12,"decodedBytes":1572864,"meanEntropyDecodeUs":180.5,"meanJobCPUUs":210.25,)"
                        R"("minEntropyDecodeUs":150.0,"qualityOfService":"userInitiated","worker":1})"),
                    mapping<CodedDecodeThroughput::PerChunk>(
                        "PerChunk",
                        R"({"copyOutUs":12.5,"cpuToWall":0.95,"entropyDecodeUs":180.5,"jobCPUUs":200.0,)"
                        R"("jobWallUs":210.5,"minEntropyDecodeUs":150.0,"otherInJobUs":3.0,"poolOverheadUs":1.5})")),
    [](const testing::TestParamInfo<MappingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
