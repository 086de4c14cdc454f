/*
 * Checks the shared JSON encoder and decoder. A small record goes out with snake-case sorted keys
 * and comes back through a decoder that is told which names contain runs of capitals. Other tests
 * cover pretty printing, the refusal of NaN and the timestamp format.
 */
#include "storage/core/JSONOutput.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Three names contain runs of capitals, which snake case flattens: jobCPUUs becomes job_cpu_us,
// and nothing in that text tells which letters were large.
struct Sample {
    std::string sourceID;
    double decodedGBPerSecond = 0;
    std::uint64_t jobCPUUs = 0;
    std::string path;
    std::optional<int> missing;
    bool operator==(const Sample&) const = default;
};

void to_json(nlohmann::json& json, const Sample& s) {
    json = {{"sourceID", s.sourceID},
            {"decodedGBPerSecond", s.decodedGBPerSecond},
            {"jobCPUUs", s.jobCPUUs},
            {"path", s.path}};
    // Adds the key even when the value is empty, so the output shows "missing":null.
    encodeNullable(json, "missing", s.missing);
}

void from_json(const nlohmann::json& json, Sample& s) {
    json.at("sourceID").get_to(s.sourceID);
    json.at("decodedGBPerSecond").get_to(s.decodedGBPerSecond);
    json.at("jobCPUUs").get_to(s.jobCPUUs);
    json.at("path").get_to(s.path);
    s.missing = decodeIfPresent<int>(json, "missing");
}

const Sample sample{"a#1", 2.5, 7, "/models/a.bin", std::nullopt};

TEST(JSONOutput, EncodesSnakeCaseSortedWithPlainSlashes) {
    EXPECT_EQ(
        JSONOutput::string(sample, false),
        R"({"decoded_gb_per_second":2.5,"job_cpu_us":7,"missing":null,"path":"/models/a.bin","source_id":"a#1"})");
}

TEST(JSONOutput, PrettyPrintsOnlyWhenAsked) {
    const std::string pretty = JSONOutput::string(sample, true);
    EXPECT_NE(pretty.find("\n  \"decoded_gb_per_second\": 2.5,\n"), std::string::npos) << pretty;
    EXPECT_EQ(JSONOutput::encoder(false).encode(sample).find('\n'), std::string::npos);
}

TEST(JSONOutput, RefusesNonFiniteNumbers) {
    Sample bad = sample;
    bad.decodedGBPerSecond = std::nan("");
    try {
        (void)JSONOutput::string(bad, false);
        FAIL() << "encoded NaN";
    } catch (const JSONEncodingError& error) {
        // The pointer uses the key as written in the output, not the member's name.
        EXPECT_EQ(error.pointer(), "/decoded_gb_per_second");
    }
}

TEST(JSONOutput, DecoderRestoresNamesWithCapitalRuns) {
    const std::string text = JSONOutput::string(sample, false);
    const Sample back = JSONOutput::decoder({"sourceID", "decodedGBPerSecond", "jobCPUUs"}).decode<Sample>(text);
    EXPECT_EQ(back, sample);
    // Without the names, the plain reverse rule cannot know that "id" was a capital run.
    EXPECT_THROW(JSONOutput::decoder().decode<Sample>(text), nlohmann::json::exception);
}

TEST(JSONOutput, TimestampIsUTCWithMilliseconds) {
    using namespace std::chrono;
    // The extra 900 microseconds show that the time is cut, not rounded: 19.1239 s prints as
    // 19.123.
    const SystemTime time =
        sys_days{year{2026} / 12 / 15} + hours{4} + minutes{35} + seconds{19} + milliseconds{123} + microseconds{900};
    EXPECT_EQ(JSONOutput::timestamp(time), "2026-12-15T04:35:19.123Z");
}

}  // namespace
}  // namespace corvane
