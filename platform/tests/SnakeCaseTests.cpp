/*
 * Checks conversion of names between camel case and snake case, singly and as the keys of nested
 * JSON. Going to snake case loses the capitals of abbreviations, so the way back takes an optional
 * list of known names that restores them. The JSON functions apply the same conversions to keys
 * and leave string values alone.
 */
#include "platform/json/SnakeCase.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(SnakeCase, ConvertsMemberNames) {
    // In a run of capitals, the last one starts a new word if a lower-case letter follows: GBPer
    // splits into gb and per, and by the same rule URLs becomes ur_ls. Leading and trailing
    // underscores are kept.
    const std::pair<std::string, std::string> rows[] = {
        {"peakResidentBytes", "peak_resident_bytes"},
        {"sourceID", "source_id"},
        {"decodedGBPerSecond", "decoded_gb_per_second"},
        {"jobCPUUs", "job_cpu_us"},
        {"p50Us", "p50_us"},
        {"myURLProperty", "my_url_property"},
        {"URL", "url"},
        {"URLs", "ur_ls"},
        {"ABTest", "ab_test"},
        {"IDs", "i_ds"},
        {"HTTPStatus", "http_status"},
        {"a", "a"},
        {"already_snake", "already_snake"},
        {"value", "value"},
        {"x2Y", "x2_y"},
        {"_leading", "_leading"},
        {"__privateName__", "__private_name__"},
        {"___", "___"},
        {"", ""},
        {"Capital", "capital"},
        {"readLatency", "read_latency"},
        {"volumeAvailableBytesForImportantUsage", "volume_available_bytes_for_important_usage"},
    };
    for (const auto& [name, snake] : rows) EXPECT_EQ(toSnakeCase(name), snake) << name;
}

TEST(SnakeCase, ConvertsBack) {
    const std::pair<std::string, std::string> rows[] = {
        {"peak_resident_bytes", "peakResidentBytes"},
        {"p50_us", "p50Us"},
        {"source_id", "sourceId"},
        {"value", "value"},
        {"Value", "Value"},
        {"_leading_name", "_leadingName"},
        {"a__b", "aB"},
        {"trailing_name_", "trailingName_"},
        {"ALL_CAPS", "allCaps"},
    };
    for (const auto& [snake, name] : rows) EXPECT_EQ(fromSnakeCase(snake), name) << snake;
    // Without the list source_id would give sourceId; the listed name with the same snake form
    // wins.
    EXPECT_EQ(fromSnakeCase("source_id", {"decodedGBPerSecond", "sourceID"}), "sourceID");
    EXPECT_EQ(fromSnakeCase("decoded_gb_per_second", {"decodedGBPerSecond"}), "decodedGBPerSecond");
}

TEST(SnakeCase, ConvertsKeysAtEveryDepth) {
    const nlohmann::json value = {{"outerKey", {{"innerID", 1}, {"list", {{{"deepKey", true}}}}}},
                                  {"plainValue", "keepCase"}};
    const nlohmann::json snake = withSnakeCaseKeys(value);
    EXPECT_EQ(snake.dump(), R"({"outer_key":{"inner_id":1,"list":[{"deep_key":true}]},"plain_value":"keepCase"})");
    // Only innerID needs listing, because the plain rule already restores the other keys.
    EXPECT_EQ(withCamelCaseKeys(snake, {"innerID"}), value);
}

}  // namespace
}  // namespace corvane
