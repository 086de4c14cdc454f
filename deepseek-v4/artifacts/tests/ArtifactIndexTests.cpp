// Decoding "index.json": the order of its tests and their exact messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// "<case>: <message>" of the error the decode throws, or "ok".
std::string outcome(const std::string& text, std::int64_t layers) {
    // Only DeepSeekV4Error is caught; an exception of another type leaves this function and fails
    // the test. An error of a case not named below becomes "other", which matches no expected
    // text.
    try {
        (void)DeepSeekV4ArtifactIndex::decode(text, layers);
    } catch (const DeepSeekV4Error& error) {
        const char* kind = std::holds_alternative<DeepSeekV4Error::Artifact>(error.errorCase()) ? "artifact"
                           : std::holds_alternative<DeepSeekV4Error::UnsupportedArchitecture>(error.errorCase())
                               ? "unsupportedArchitecture"
                               : "other";
        return std::string(kind) + ": " + error.message();
    }
    return "ok";
}

json unit(const std::string& id, json files = 1, json bytes = 10) {
    return json{{"unit", id}, {"files", files}, {"bytes", bytes}};
}

// A valid index of `layers` main layers and global00, each unit 10 bytes.
json validIndex(std::int64_t layers) {
    // Unit i of the array is main layer i and global00 follows the last one. The cases below rely
    // on these positions: with 3 layers, erase(1) removes layers01 and erase(3) removes global00.
    json units = json::array();
    for (std::int64_t i = 0; i < layers; ++i) {
        units.push_back(unit(DeepSeekV4ArtifactIndex::mainLayerUnitID(i)));
    }
    units.push_back(unit("global00"));
    return json{{"source_repo", "corvane/v4"},
                {"source_revision", "abc"},
                {"relationship", "byte-preserving repack"},
                {"units", units},
                {"total_bytes", 10 * (layers + 1)}};
}

// Makes the total agree with the units again after a case has changed them. Every "bytes" must be
// an unsigned integer here, and the sum wraps silently on overflow, so cases about either must not
// pass through it.
void retotal(json& index) {
    std::uint64_t sum = 0;
    for (const json& u : index["units"]) sum += u["bytes"].get<std::uint64_t>();
    index["total_bytes"] = sum;
}

TEST(ArtifactIndex, DecodesAValidIndex) {
    // Three layers, global00 and mtp00 make five units of 10 bytes, hence the total of 50. mtp00
    // is counted in units but does not appear among the main layers.
    json index = validIndex(3);
    index["units"].push_back(unit("mtp00"));
    retotal(index);
    const DeepSeekV4ArtifactIndex decoded = DeepSeekV4ArtifactIndex::decode(index.dump(), 3);
    EXPECT_EQ(decoded.units.size(), 5u);
    ASSERT_EQ(decoded.mainLayerUnits.size(), 3u);
    EXPECT_EQ(decoded.mainLayerUnits[2].id, "layers02");
    EXPECT_EQ(decoded.globalUnit, (DeepSeekV4ArtifactIndex::Unit{"global00", 1, 10}));
    EXPECT_EQ(decoded.totalBytes, 50u);
    EXPECT_EQ(decoded.relationship, "byte-preserving repack");
}

TEST(ArtifactIndex, MainLayerNames) {
    // The number is padded to at least two digits and never cut: 9 gives "09", 100 stays "100".
    EXPECT_EQ(DeepSeekV4ArtifactIndex::mainLayerUnitID(9), "layers09");
    EXPECT_EQ(DeepSeekV4ArtifactIndex::mainLayerUnitID(10), "layers10");
    EXPECT_EQ(DeepSeekV4ArtifactIndex::mainLayerUnitID(100), "layers100");
}

TEST(ArtifactIndex, Refusals) {
    // Each case edits a fresh valid index. The expected text is the whole outcome, except that one
    // ending in "decoded: " is only a prefix.
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string expected;
        std::int64_t layers = 3;
    };
    // Twenty ones, about 1.1e19, lie above the largest signed 64-bit integer, so the digits are
    // valid but the layer number does not fit.
    const std::string twentyDigits = "layers" + std::string(20, '1');
    // The rows follow the decoder's order of checks: JSON fields, source, relationship, unit
    // names, counts, total, then the sets of layers and globals. The NUL rows build their string
    // with a length of 3, since a plain literal would end at the "a".
    const std::vector<Case> cases{
        {"not JSON", [](json& i) { i = "{"; }, "artifact: index.json could not be decoded: "},
        {"missing total", [](json& i) { i.erase("total_bytes"); }, "artifact: index.json could not be decoded: "},
        {"negative bytes", [](json& i) { i["units"][0]["bytes"] = -1; }, "artifact: index.json could not be decoded: "},
        {"fractional files", [](json& i) { i["units"][0]["files"] = 1.5; },
         "artifact: index.json could not be decoded: "},
        {"empty revision before a foreign relationship",
         [](json& i) {
             // Two fields are wrong at once; the expected message shows that the empty revision is
             // reported before the relationship.
             i["source_revision"] = "";
             i["relationship"] = "copy";
         },
         "artifact: index source repository and revision must be non-empty"},
        {"relationship differing in case", [](json& i) { i["relationship"] = "Byte-preserving repack"; },
         "unsupportedArchitecture: index relationship 'Byte-preserving repack' is not a byte-preserving repack"},
        {"relationship with a trailing blank", [](json& i) { i["relationship"] = "byte-preserving repack "; },
         "unsupportedArchitecture: index relationship 'byte-preserving repack ' is not a byte-preserving repack"},
        {"no units even with total 0",
         [](json& i) {
             // A total of 0 agrees with an empty list, so the refusal has to come from the missing
             // units and not from the sum.
             i["units"] = json::array();
             i["total_bytes"] = 0;
         },
         "artifact: index contains no artifact units"},
        {"repeated unit", [](json& i) { i["units"].push_back(unit("layers01")); },
         "artifact: index contains an unsafe or repeated unit 'layers01'"},
        {"empty id", [](json& i) { i["units"].push_back(unit("")); },
         "artifact: index contains an unsafe or repeated unit ''"},
        {"dot", [](json& i) { i["units"].push_back(unit(".")); },
         "artifact: index contains an unsafe or repeated unit '.'"},
        {"dot dot", [](json& i) { i["units"].push_back(unit("..")); },
         "artifact: index contains an unsafe or repeated unit '..'"},
        {"slash", [](json& i) { i["units"].push_back(unit("a/b")); },
         "artifact: index contains an unsafe or repeated unit 'a/b'"},
        {"backslash", [](json& i) { i["units"].push_back(unit("a\\b")); },
         "artifact: index contains an unsafe or repeated unit 'a\\b'"},
        {"NUL", [](json& i) { i["units"].push_back(unit(std::string("a\0b", 3))); },
         "artifact: index contains an unsafe or repeated unit '" + std::string("a\0b", 3) + "'"},
        {"layers alone", [](json& i) { i["units"].push_back(unit("layers")); },
         "artifact: index contains malformed main-layer unit 'layers'"},
        {"layers and a letter", [](json& i) { i["units"].push_back(unit("layers0a")); },
         "artifact: index contains malformed main-layer unit 'layers0a'"},
        {"layers and a non-ASCII digit", [](json& i) { i["units"].push_back(unit("layers\xd9\xa3")); },
         "artifact: index contains malformed main-layer unit 'layers\xd9\xa3'"},
        {"layers and twenty digits", [&](json& i) { i["units"].push_back(unit(twentyDigits)); },
         "artifact: index contains malformed main-layer unit '" + twentyDigits + "'"},
        {"zero files", [](json& i) { i["units"][1]["files"] = 0; },
         "artifact: index unit 'layers01' must contain files and bytes"},
        {"negative files", [](json& i) { i["units"][1]["files"] = -3; },
         "artifact: index unit 'layers01' must contain files and bytes"},
        {"zero bytes", [](json& i) { i["units"][1]["bytes"] = 0; },
         "artifact: index unit 'layers01' must contain files and bytes"},
        {"sum overflows",
         [](json& i) {
             // Each value is 2^63, so the two add up to 2^64, one more than a UInt64 holds.
             // total_bytes stays at 40, and the overflow must be reported before that mismatch.
             i["units"][0]["bytes"] = 9223372036854775808ull;
             i["units"][1]["bytes"] = 9223372036854775808ull;
         },
         "artifact: index unit byte total exceeds UInt64.max"},
        {"total one above the sum", [](json& i) { i["total_bytes"] = 41; },
         "artifact: index units account for 40 bytes; total_bytes is 41"},
        {"missing layer", [](json& i) { i["units"].erase(1); },
         "artifact: index has no required main-layer unit 'layers01'"},
        {"a leading zero too many",
         [](json& i) {
             // Both names are "layers" followed by digits and so are not malformed, but neither is
             // the exact name of a configured layer: layer 1 is "layers01" and there is no layer
             // 7. Both appear in one message.
             i["units"].push_back(unit("layers001"));
             i["units"].push_back(unit("layers7"));
         },
         "artifact: index main-layer units do not exactly match config; unexpected: layers001, layers7"},
        {"no global00", [](json& i) { i["units"].erase(3); }, "artifact: index has no required global unit 'global00'"},
        {"other globals",
         [](json& i) {
             // global00 is still present, so the refusal is about the extra names alone, listed
             // together.
             i["units"].push_back(unit("global01"));
             i["units"].push_back(unit("globalx"));
         },
         "artifact: index contains unsupported global units: global01, globalx"},
        {"auxiliary units pass", [](json& i) { i["units"].push_back(unit("mtp00")); }, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json index = validIndex(c.layers);
        c.change(index);
        // An added or removed unit changes the sum, and without a new total such a case could be
        // refused for its total instead of its own fault. Left alone are the case that tests the
        // total, those whose fields may not convert to integers, the overflow, whose sum would
        // wrap, and the empty list.
        if (index.is_object() && index.contains("units") && c.expected.find("total_bytes is") == std::string::npos &&
            c.expected.find("could not be decoded") == std::string::npos && index.contains("total_bytes") &&
            c.expected.find("exceeds") == std::string::npos && !index["units"].empty()) {
            retotal(index);
        }
        // The "not JSON" case has replaced the index by a string. Its raw text is decoded, because
        // dump() would add quotes and turn it into valid JSON.
        const std::string text = index.is_string() ? index.get<std::string>() : index.dump();
        const std::string got = outcome(text, c.layers);
        // What follows the prefix is detail about the particular decoding failure, so it is
        // printed on a mismatch but not compared.
        if (c.expected.ends_with("decoded: ")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(ArtifactIndex, SixtyOneLayers) {
    // With 61 layers "layers7" has a number within range and layers07 is present too, yet the name
    // is still unexpected: names are compared, not numbers.
    json index = validIndex(61);
    index["units"].push_back(unit("layers7"));
    retotal(index);
    EXPECT_EQ(outcome(index.dump(), 61),
              "artifact: index main-layer units do not exactly match config; unexpected: layers7");
    index = validIndex(61);
    // Position 7 holds layers07, and the message must give the padded name.
    index["units"].erase(7);
    retotal(index);
    EXPECT_EQ(outcome(index.dump(), 61), "artifact: index has no required main-layer unit 'layers07'");
}

}  // namespace
}  // namespace corvane
