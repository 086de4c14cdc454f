// Records whose JSON mapping is declared member by member: each reads and writes exactly the text
// below (keys sorted, as nlohmann::json keeps them), so the declared form writes what the
// hand-written one did.
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/benchmark/SequenceStateReadBenchmark.hpp"
#include "storage/environment/EnvironmentReport.hpp"
#include "storage/reader/TileReaderStatistics.hpp"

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
    Storage, DeclaredJSONMapping,
    testing::Values(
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
    [](const testing::TestParamInfo<MappingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
