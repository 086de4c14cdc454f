// Records and reports this program writes decode strictly: a fraction, a sign or a wrong type
// where the field has none is an error naming the path, never a silently converted value.
#include <gtest/gtest.h>

#include <functional>

#include "experts/coded/CodedRunRecord.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

// `spoil` edits one field of a valid record, and `expected` is compared with the whole message,
// path included.
struct OwnRecordCase {
    const char* name;
    std::function<void(nlohmann::json&)> spoil;
    std::string expected;  // the StrictReadError's text
};

nlohmann::json ownRecordCodedSample() {
    CodedRunRecord record;
    record.codec = "zstd-frames";
    record.codecVersion = "1.5.5";
    record.encoderLibzstd = "1.5.5";
    record.codedRegionVersion = 1;
    // One default pass is enough for the path $.passes[0] to exist.
    record.passes.push_back({});
    record.decodeTokens = 1;
    record.storedBytesPerDecodeToken = 4;
    return record;
}

TEST(OwnRecordStrictness, CodedRunRecordsRefuseFractionsSignsAndWrongTypes) {
    // A plain nlohmann get would turn 1.9 into 1 and wrap -1 to a huge unsigned number. These
    // cases require an error at the exact path instead.
    const std::vector<OwnRecordCase> cases = {
        {"a fraction", [](nlohmann::json& j) { j["decodeTokens"] = 1.9; }, "$.decodeTokens: expected integer"},
        {"a sign on an unsigned counter", [](nlohmann::json& j) { j["passes"][0]["decodedBytes"] = -1; },
         "$.passes[0].decodedBytes: expected unsigned integer"},
        {"a string for a number", [](nlohmann::json& j) { j["staging"]["statedBytes"] = "4"; },
         "$.staging.statedBytes: expected unsigned integer"},
        {"a negative total", [](nlohmann::json& j) { j["totals"]["codedReads"] = -1; },
         "$.totals.codedReads: expected unsigned integer"},
        {"a missing key", [](nlohmann::json& j) { j.erase("codec"); }, "$.codec: missing"},
        {"a fractional optional", [](nlohmann::json& j) { j["storedBytesPerDecodeToken"] = 0.5; },
         "$.storedBytesPerDecodeToken: expected unsigned integer"},
    };
    const nlohmann::json sample = ownRecordCodedSample();
    // The untouched sample must survive decoding and encoding unchanged, which shows that the
    // errors below come from the edits.
    EXPECT_EQ(nlohmann::json(sample.get<CodedRunRecord>()), sample);
    for (const OwnRecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy, so one edit cannot reach the next case.
        nlohmann::json spoiled = sample;
        c.spoil(spoiled);
        try {
            (void)spoiled.get<CodedRunRecord>();
            // ADD_FAILURE does not return, so the remaining cases still run.
            ADD_FAILURE() << "decoded";
        } catch (const StrictReadError& error) {
            EXPECT_EQ(std::string(error.what()), c.expected);
        }
    }
}

}  // namespace
}  // namespace corvane
