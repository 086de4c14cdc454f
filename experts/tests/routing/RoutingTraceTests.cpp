/*
 * Checks routing traces from three sides: decoding JSON with its refusals, the statistics computed
 * over the selected expert ids, and the seeded generator. The refusal table feeds small documents
 * to decode and pins the exact message, which also fixes the order in which the checks run. The
 * statistics tests fill the trace's fields by hand, so they pass through none of decode's checks.
 * The generator tests write a trace to disk and load it back, tying generator, document format and
 * loader together.
 */
#include <cmath>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "experts/routing/RoutingTrace.hpp"
#include "experts/routing/RoutingTraceGenerator.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

// Ends in a comma and has no braces: the caller adds both braces, and what follows must supply at
// least one more member for the JSON to parse.
const std::string header = R"("name": "t", "generator": {"method": "m", "distribution": "uniform", "seed": 1}, )";

struct RoutingTraceRefusalCase {
    std::string name;
    std::string body;  // after the name and generator
    std::string message;
};

// Lets a failing case print its name instead of its raw contents.
std::ostream& operator<<(std::ostream& out, const RoutingTraceRefusalCase& c) { return out << c.name; }

class RoutingTraceRefusal : public ::testing::TestWithParam<RoutingTraceRefusalCase> {};

TEST_P(RoutingTraceRefusal, NamesTheFault) {
    const auto document = nlohmann::json::parse("{" + header + GetParam().body + "}");
    try {
        (void)RoutingTrace::decode(document);
        // FAIL returns from the test at once, so a document that decodes is reported here. An
        // exception of another type is not caught below and fails the test too.
        FAIL() << "loaded";
    } catch (const TinyK3Error& error) {
        // Both the structured case and the full text are pinned; the text is a fixed prefix
        // followed by the same message.
        EXPECT_EQ(error.errorCase(), TinyK3Error::Case(TinyK3Error::Configuration{GetParam().message}));
        EXPECT_EQ(std::string(error.what()),
                  "config.json cannot be used as a tiny-K3 configuration: " + GetParam().message);
    }
}

// Several cases break more than one rule, or sit on a boundary, to pin which message wins. [3, 3]
// with experts_per_token 3 is both too short and repeated, and the count is reported. "7" and "07"
// name the same layer, and the message lists them in text order, '07' first. Id 4 of 4 experts is
// the first value past the range. "7.0" is refused because the whole key must be an int, not just
// its start.
INSTANTIATE_TEST_SUITE_P(
    Files, RoutingTraceRefusal,
    ::testing::Values(
        RoutingTraceRefusalCase{"NeitherIdsNorSeed", R"("tokens": 1, "num_experts": 4, "experts_per_token": 1)",
                                "routing trace has neither pre-selected ids nor a hidden-state seed"},
        RoutingTraceRefusalCase{"KeyNotAnInt",
                                R"("tokens": 1, "num_experts": 4, "experts_per_token": 1, "layers": {"x7": [[1]]})",
                                "routing trace layer key 'x7' is not an int"},
        RoutingTraceRefusalCase{"KeyWithAFraction",
                                R"("tokens": 1, "num_experts": 4, "experts_per_token": 1, "layers": {"7.0": [[1]]})",
                                "routing trace layer key '7.0' is not an int"},
        RoutingTraceRefusalCase{
            "KeyOutOfRange",
            R"("tokens": 1, "num_experts": 4, "experts_per_token": 1, "layers": {"99999999999999999999": [[1]]})",
            "routing trace layer key '99999999999999999999' is not an int"},
        RoutingTraceRefusalCase{
            "TwoKeysOneLayer",
            R"("tokens": 1, "num_experts": 4, "experts_per_token": 1, "layers": {"7": [[1]], "07": [[1]]})",
            "routing trace layer keys '07' and '7' both name layer 7"},
        RoutingTraceRefusalCase{"RowCount",
                                R"("tokens": 2, "num_experts": 4, "experts_per_token": 1, "layers": {"3": [[1]]})",
                                "layer 3 has 1 rows, header says 2 tokens"},
        RoutingTraceRefusalCase{"IdEqualToNumExperts",
                                R"("tokens": 1, "num_experts": 4, "experts_per_token": 2, "layers": {"0": [[1, 4]]})",
                                "layer 0 token 0 selects an expert outside 0..<4"},
        RoutingTraceRefusalCase{"NegativeId",
                                R"("tokens": 1, "num_experts": 4, "experts_per_token": 1, "layers": {"0": [[-1]]})",
                                "layer 0 token 0 selects an expert outside 0..<4"},
        RoutingTraceRefusalCase{
            "SameExpertTwice",
            R"("tokens": 2, "num_experts": 4, "experts_per_token": 2, "layers": {"0": [[0, 1], [3, 3]]})",
            "layer 0 token 1 selects the same expert twice; top-k is a set"},
        RoutingTraceRefusalCase{"IdCountBeforeDuplicates",
                                R"("tokens": 1, "num_experts": 4, "experts_per_token": 3, "layers": {"0": [[3, 3]]})",
                                "layer 0 token 0 selects 2 experts, header says 3"},
        // Layers are checked in ascending order, whatever the key text order.
        RoutingTraceRefusalCase{
            "LowestFaultyLayerFirst",
            R"("tokens": 1, "num_experts": 4, "experts_per_token": 1, "layers": {"10": [[9]], "9": [[8]]})",
            "layer 9 token 0 selects an expert outside 0..<4"},
        RoutingTraceRefusalCase{"ZeroTokens",
                                R"("tokens": 0, "num_experts": 4, "experts_per_token": 1, "hidden_seed": 1)",
                                "routing trace header says tokens 0; it must be at least 1"},
        RoutingTraceRefusalCase{"ZeroExperts",
                                R"("tokens": 1, "num_experts": 0, "experts_per_token": 1, "hidden_seed": 1)",
                                "routing trace header says num_experts 0; it must be at least 1"},
        RoutingTraceRefusalCase{"ZeroTopK",
                                R"("tokens": 1, "num_experts": 4, "experts_per_token": 0, "hidden_seed": 1)",
                                "routing trace header says experts_per_token 0; it must be at least 1"}),
    [](const auto& info) { return info.param.name; });

// A file cut off in the middle and a number given as a string both fail as StrictReadError, unlike
// the TinyK3Error used for well-typed documents with impossible values.
TEST(RoutingTrace, MalformedOrMistypedDocumentsAreTypedErrors) {
    TemporaryFolder folder("routing-trace");
    const std::string path = folder.path() + "/trace.json";
    writeFileAtomically(path, std::string("{\"name\": "));
    EXPECT_THROW((void)RoutingTrace::load(path), StrictReadError);
    writeFileAtomically(path, "{" + header + R"("tokens": "1", "num_experts": 4, "experts_per_token": 1})");
    EXPECT_THROW((void)RoutingTrace::load(path), StrictReadError);
}

TEST(RoutingTrace, LoadsSeedOnlyAndPaddedKeys) {
    TemporaryFolder folder("routing-trace");
    const std::string path = folder.path() + "/trace.json";
    writeFileAtomically(path,
                        "{" + header + R"("tokens": 2, "num_experts": 4, "experts_per_token": 1, "hidden_seed": 9})");
    const RoutingTrace seedOnly = RoutingTrace::load(path);
    EXPECT_TRUE(seedOnly.selections.empty());
    EXPECT_EQ(seedOnly.hiddenSeed, 9U);
    EXPECT_EQ(seedOnly.path, path);
    // With a seed and no layers there is nothing to measure, so locality gives no value rather
    // than zeros.
    EXPECT_FALSE(seedOnly.locality(0));
    // Keys are read as ints, so a leading zero or plus sign is accepted: "07" is layer 7 and "+8"
    // is layer 8.
    const auto padded = RoutingTrace::decode(nlohmann::json::parse(
        "{" + header +
        R"("tokens": 1, "num_experts": 4, "experts_per_token": 1, "layers": {"07": [[2]], "+8": [[3]]}})"));
    EXPECT_EQ(padded.selectedExperts(7, 0), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(padded.selectedExperts(8, 0), (std::vector<std::int64_t>{3}));
    // Token 1 lies past the single row and layer 6 is absent; both lookups give no value instead
    // of throwing.
    EXPECT_FALSE(padded.selectedExperts(7, 1));
    EXPECT_FALSE(padded.selectedExperts(6, 0));
}

// Experts 5 and 2 are each picked 10 times and expert 9 four times. The tie goes to 2 although 5
// comes first in each row. A limit above the number of picked experts returns just those three,
// while a negative limit or an absent layer returns an empty list.
TEST(RoutingTrace, HotExpertsBreakTiesBySmallerId) {
    RoutingTrace trace;
    trace.numExperts = 16;
    for (int i = 0; i < 10; ++i) trace.selections[0].push_back({5, 2});
    for (int i = 0; i < 4; ++i) trace.selections[0].push_back({9});
    EXPECT_EQ(trace.hotExperts(0, 2), (std::vector<std::int64_t>{2, 5}));
    EXPECT_EQ(trace.hotExperts(0, 99), (std::vector<std::int64_t>{2, 5, 9}));
    EXPECT_TRUE(trace.hotExperts(0, -1).empty());
    EXPECT_TRUE(trace.hotExperts(3, 2).empty());
}

// Builds a trace with the single layer 4, in which each token has the same row, so expected
// statistics can be worked out by hand. Callers must ask for layer 4.
RoutingTrace everyTokenPicks(std::int64_t experts, const std::vector<std::int64_t>& row, std::int64_t tokens) {
    RoutingTrace trace;
    trace.numExperts = experts;
    trace.expertsPerToken = static_cast<std::int64_t>(row.size());
    trace.tokens = tokens;
    trace.selections[4] = RoutingTrace::Rows(static_cast<std::size_t>(tokens), row);
    return trace;
}

// Ten tokens with 8 ids make 80 selections, 10 for each expert. Equal shares of 1/8 give log2 8 =
// 3 bits and a top share of 0.125. Five percent of 64 experts is 3.2, rounded up to 4, and those
// four hold 40 of 80 selections.
TEST(RoutingTraceLocality, SameExpertsForEveryToken) {
    const auto locality = *everyTokenPicks(64, {1, 2, 3, 4, 5, 6, 7, 8}, 10).locality(4);
    EXPECT_EQ(locality.layer, 4);
    EXPECT_EQ(locality.distinctExperts, 8);
    EXPECT_EQ(locality.selections, 80);
    EXPECT_DOUBLE_EQ(locality.entropyBits, 3);
    EXPECT_DOUBLE_EQ(locality.consecutiveTokenOverlap, 1);
    EXPECT_DOUBLE_EQ(locality.topOneShare, 0.125);
    EXPECT_DOUBLE_EQ(locality.topFivePercentShare, 0.5);  // K = 4 of 64 experts
}

// Five percent of 8 is 0.4, which still counts as one expert; it holds one of the two selections.
// One row has no neighbour to compare with, so the overlap is 0 instead of a division by zero
// pairs.
TEST(RoutingTraceLocality, EightExpertsTakeOneForTheTopFivePercent) {
    const auto locality = *everyTokenPicks(8, {0, 1}, 1).locality(4);
    EXPECT_DOUBLE_EQ(locality.topFivePercentShare, 0.5);    // K = 1
    EXPECT_DOUBLE_EQ(locality.consecutiveTokenOverlap, 0);  // a single row
}

// Token t picks ids 4t to 4t + 3, so 16 tokens cover 0 to 63 once each. That gives log2 64 = 6
// bits, and neighbouring tokens share no id.
TEST(RoutingTraceLocality, SixtyFourEqualExpertsHaveSixBitsOfEntropy) {
    RoutingTrace trace;
    trace.numExperts = 64;
    for (std::int64_t t = 0; t < 16; ++t) trace.selections[0].push_back({t * 4, t * 4 + 1, t * 4 + 2, t * 4 + 3});
    const auto locality = *trace.locality(0);
    EXPECT_EQ(locality.distinctExperts, 64);
    EXPECT_NEAR(locality.entropyBits, 6, 1e-12);
    EXPECT_DOUBLE_EQ(locality.consecutiveTokenOverlap, 0);
    const nlohmann::json json = locality;
    // Seven members match the seven statistics read in these tests; a field added to the JSON form
    // must be counted here.
    EXPECT_EQ(json.size(), 7U);
    EXPECT_EQ(json.at("entropyBits"), locality.entropyBits);
}

TEST(RoutingTraceGenerator, SeededTracesLoadBackAndRepeat) {
    RoutingTraceGeneratorOptions options;
    options.layers = {0, 3};
    options.seed = 11;
    TemporaryFolder folder("routing-trace");
    const std::string path = folder.path() + "/uniform.json";
    const RoutingTrace uniform = generateRoutingTrace(options);
    writeFileAtomically(path, routingTraceDocument(uniform).dump());
    const RoutingTrace loaded = RoutingTrace::load(path);
    EXPECT_EQ(loaded.selections, uniform.selections);
    EXPECT_EQ(loaded.generator, uniform.generator);
    // Generating again from unchanged options must give the same selections, so the result may
    // depend on nothing but the options.
    EXPECT_EQ(generateRoutingTrace(options).selections, uniform.selections);

    // The layers and seed stay as they were, so the two traces differ by distribution settings
    // alone. The skewed one must concentrate more on its top expert and have lower entropy.
    options.distribution = "zipf";
    options.zipfExponent = 1.2;
    options.rankPermutationSeed = 5;
    const RoutingTrace zipf = generateRoutingTrace(options);
    EXPECT_GT(zipf.locality(0)->topOneShare, uniform.locality(0)->topOneShare);
    EXPECT_LT(zipf.locality(0)->entropyBits, uniform.locality(0)->entropyBits);
    // Changing this seed alone must move the hottest expert to another id. The inequality holds
    // for seeds 5 and 6 but two other seeds could pick the same id.
    options.rankPermutationSeed = 6;
    EXPECT_NE(generateRoutingTrace(options).hotExperts(0, 1), zipf.hotExperts(0, 1));
}

TEST(RoutingTraceGenerator, RefusesImpossibleOptions) {
    RoutingTraceGeneratorOptions options;
    // Ids within a row must be distinct, so a token cannot pick more experts than there are.
    options.expertsPerToken = options.numExperts + 1;
    EXPECT_THROW((void)generateRoutingTrace(options), TinyK3Error);
    // Resetting to defaults removes the first fault, so the second refusal can come from nothing
    // but the distribution name.
    options = {};
    options.distribution = "normal";
    EXPECT_THROW((void)generateRoutingTrace(options), TinyK3Error);
}

}  // namespace
}  // namespace corvane
