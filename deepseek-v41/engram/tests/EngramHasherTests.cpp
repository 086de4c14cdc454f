/*
 * Pins the Engram row computation from the constants up: first the prime and multiplier geometry,
 * then the hasher's rows, padding, saved state and refusals, and last the index source that checks
 * a checkpoint's configuration before hashing. Rows are compared with those of a Python script, or
 * with those of a second hasher that reached the same state by another route. Refused restores are
 * also checked for leaving the state as it was. A small geometry repeats the bounds checks with
 * numbers that can be worked by hand.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <numeric>
#include <sstream>

#include "deepseek-v41/engram/DeepSeekV41EngramConstants.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramHasher.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramIndexSource.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

using Constants = DeepSeekV41EngramConstants;
using Classes = std::shared_ptr<const std::vector<std::int32_t>>;

// A map of the released class count where token id i has class (i * 7919) mod 99092, so the pad
// token 2 has class 15838.
Classes releasedMap() {
    // 7919 shares no factor with 99092, so the map is a permutation: each class belongs to exactly
    // one token, and two tokens never hash alike by sharing a class. Token 14, for example, gets
    // 110866 - 99092 = 11774.
    auto classes = std::make_shared<std::vector<std::int32_t>>(99'092);
    for (std::size_t i = 0; i < classes->size(); ++i) classes->at(i) = static_cast<std::int32_t>((i * 7919) % 99'092);
    return classes;
}

// Folds both error types into one message so that a table can compare strings; an exception of
// another type passes through and fails the test.
template <typename Call>
std::string refusal(Call call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        return error.message();
    } catch (const DeepSeekV41Error& error) {
        return error.message();
    }
    return "(accepted)";
}

std::vector<std::int64_t> flat(const DeepSeekV41EngramIndices& rows, std::size_t token) {
    std::vector<std::int64_t> out;
    for (const auto& layer : rows.at(token)) out.insert(out.end(), layer.begin(), layer.end());
    return out;
}

TEST(EngramConstants, PublishedGeometryTilesItsTables) {
    const Constants& c = Constants::published();
    std::vector<std::int64_t> primes;
    for (const auto& layer : c.columnPrimes) {
        for (const auto& heads : layer) primes.insert(primes.end(), heads.begin(), heads.end());
    }
    ASSERT_EQ(primes.size(), 48u);
    // Consecutive primes above the floor: each prime, and no prime skipped between them.
    std::int64_t previous = c.primeFloor;
    for (const std::int64_t p : primes) {
        EXPECT_TRUE(isEngramPrime(p)) << p;
        for (std::int64_t n = previous + 1; n < p; ++n) EXPECT_FALSE(isEngramPrime(n)) << n;
        previous = p;
    }
    EXPECT_EQ(primes.front(), 16000057);
    EXPECT_EQ(primes.back(), 16000889);
    EXPECT_EQ(c.rowCounts, (std::vector<std::int64_t>{384006168, 384016682}));
    EXPECT_EQ(c.columnOffsets[0][1], 16000057);
    // The last column starts one prime short of the table's end: 384016682 - 16000889 = 368015793.
    EXPECT_EQ(c.columnOffsets[1][23], 368015793);
    for (std::size_t l = 0; l < 2; ++l) {
        EXPECT_EQ(c.columnOffsets[l][0], 0);
        for (std::size_t col = 1; col < 24; ++col) {
            // Each column starts where the one before it ends, so columns share no row and leave
            // no gap; the last one must end exactly at the layer's row count.
            EXPECT_EQ(c.columnOffsets[l][col], c.columnOffsets[l][col - 1] + primes[l * 24 + col - 1]);
        }
        EXPECT_EQ(c.columnOffsets[l][23] + primes[l * 24 + 23], c.rowCounts[l]);
        for (const std::int64_t m : c.multipliers[l]) {
            EXPECT_EQ(m % 2, 1);
            // 99091 is the largest class, so a multiplier under this bound times any class stays
            // inside Int64.
            EXPECT_LT(m, std::numeric_limits<std::int64_t>::max() / 99'091);
        }
    }
}

TEST(EngramConstants, SmallGeometryKeepsTheRules) {
    // N-grams up to 3 with 2 heads give (3 - 1) * 2 = 4 columns. The primes start after 97, itself
    // a prime, and run on from layer 0 into layer 1, so the tables have 420 and 508 rows.
    const Constants c = Constants::small({1, 3}, 3, 2, 97, 200, 0, 9);
    EXPECT_EQ(c.columnCount, 4);
    EXPECT_EQ(c.columnPrimes[0][0], (std::vector<std::int64_t>{101, 103}));
    EXPECT_EQ(c.columnPrimes[1][1], (std::vector<std::int64_t>{131, 137}));
    EXPECT_EQ(c.rowCounts, (std::vector<std::int64_t>{101 + 103 + 107 + 109, 113 + 127 + 131 + 137}));
    for (const auto& layer : c.multipliers) {
        for (const std::int64_t m : layer) {
            EXPECT_EQ(m % 2, 1);
            EXPECT_LE(m, std::numeric_limits<std::int64_t>::max() / 199);
        }
    }
    // The multipliers are SplitMix64 draws from the seed, odd and below the bound; a generated
    // artifact's hash tables depend on them.
    EXPECT_EQ(c.multipliers,
              (std::vector<std::vector<std::int64_t>>{{26899270319438123, 35992814160129117, 27731822716237863},
                                                      {16493131960776025, 23001045226699081, 28458922748238675}}));
    EXPECT_EQ(nlohmann::json(c).get<Constants>(), c);
    EXPECT_NE(Constants::small({1, 3}, 3, 2, 97, 200, 0, 10).multipliers, c.multipliers);
}

// Rows of the released geometry against an independent integer script.
TEST(EngramHasher, RowsMatchTheIntegerScript) {
    const std::filesystem::path script = CORVANE_ENGRAM_ROWS_SCRIPT;
    if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 unavailable";
    const Classes classes = releasedMap();
    // Ten tokens go round the four-slot ring more than twice, and the list takes in both ends of
    // the id range, the pad id 2 and a run of equal tokens.
    const std::vector<std::int64_t> tokens{5, 99'091, 0, 2, 17, 42'000, 7, 7, 7, 12'345};
    // The script gets classes, not token ids, with the pad class 15838 ahead of the sequence.
    std::string command = "python3 '" + script.string() + "' " + std::to_string(classes->at(2));
    for (const std::int64_t t : tokens) command += " " + std::to_string(classes->at(static_cast<std::size_t>(t)));
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0);

    DeepSeekV41EngramHasher whole(classes, 99'092, Constants::published());
    const DeepSeekV41EngramIndices rows = whole.indices(tokens);
    // The same tokens fed in pieces hash alike.
    DeepSeekV41EngramHasher pieces(classes, 99'092, Constants::published());
    std::istringstream lines(output);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream words(line);
        std::vector<std::int64_t> expected;
        for (std::int64_t w = 0; words >> w;) expected.push_back(w);
        EXPECT_EQ(flat(rows, t), expected) << "token " << t;
        // One token per call, in order: the second hasher must carry its window from call to call
        // to reach the same rows.
        EXPECT_EQ(flat(pieces.indices(std::span(tokens).subspan(t, 1)), 0), expected) << "token " << t;
    }
    EXPECT_EQ(whole.position(), 10);
    EXPECT_EQ(whole.restorableState(), pieces.restorableState());
}

TEST(EngramHasher, FirstTokensPadTheirWindows) {
    // The second token of a sequence pads the entries two and three back.
    const Classes classes = releasedMap();
    DeepSeekV41EngramHasher hasher(classes, 99'092, Constants::published());
    const std::vector<std::int64_t> pair{9, 11};
    const auto rows = hasher.indices(pair);
    // Token 11 right after a restore to [1, class(9), -1, -1, -1] sees the same window as above.
    DeepSeekV41EngramHasher restored(classes, 99'092, Constants::published());
    // Position 1, with class 71271 of token 9 in slot 0. Token 11 overwrites slot 1, and slots 2
    // and 3 stand for positions before the start, so what they hold must not show in the rows.
    const std::vector<std::int64_t> words{1, classes->at(9), -1, 0, 0};
    restored.restore(words);
    const std::vector<std::int64_t> second{11};
    EXPECT_EQ(restored.indices(second)[0], rows[1]);
    // A -1 in the entry two back pads it and the entry three back, though that one holds a class.
    DeepSeekV41EngramHasher gap(classes, 99'092, Constants::published());
    // Position 5 is far enough in for three earlier tokens to exist, so the padding can come from
    // the stored -1 alone; the zeros are ordinary classes.
    gap.restore(std::vector<std::int64_t>{5, classes->at(9), 0, 0, -1});
    // Position 5 writes slot 1; one back is slot 0 (class of 9); two back slot 3 (-1); three back slot 2.
    EXPECT_EQ(gap.indices(second)[0], rows[1]);
}

TEST(EngramHasher, RestoreOfZerosEqualsAFreshHasher) {
    const Classes classes = releasedMap();
    DeepSeekV41EngramHasher fresh(classes, 99'092, Constants::published());
    DeepSeekV41EngramHasher restored(classes, 99'092, Constants::published());
    restored.indices(std::vector<std::int64_t>{4, 5, 6, 7, 8});
    restored.restore(std::vector<std::int64_t>{0, 0, 0, 0, 0});
    const std::vector<std::int64_t> tokens{3, 1, 4, 1, 5};
    EXPECT_EQ(restored.indices(tokens), fresh.indices(tokens));
    EXPECT_EQ(restored.restorableState(), fresh.restorableState());
}

struct RestoreCase {
    const char* name;
    std::vector<std::int64_t> words;
    std::string message;
};

TEST(EngramHasher, RefusedRestoresLeaveTheStateAlone) {
    // Each list breaks one rule. Class 99092 is one past the largest, 99091; -2 is refused
    // although -1 is an accepted entry that leads to padding. In the last two cases the bad entry
    // follows good words, so a restore that wrote as it checked would change the state and be
    // caught below.
    const std::vector<RestoreCase> cases{
        {"FourWords", {0, 0, 0, 0}, "an Engram hasher state has 5 words; got 4"},
        {"SixWords", {0, 0, 0, 0, 0, 0}, "an Engram hasher state has 5 words; got 6"},
        {"NegativePosition", {-1, 0, 0, 0, 0}, "an Engram hasher position cannot be -1"},
        {"ClassPastTheMap", {3, 0, 99'092, 0, 0}, "an Engram hasher state entry 99092 is not a compressed class"},
        {"BelowMinusOne", {3, 0, 0, -2, 0}, "an Engram hasher state entry -2 is not a compressed class"},
    };
    const Classes classes = releasedMap();
    for (const RestoreCase& c : cases) {
        DeepSeekV41EngramHasher hasher(classes, 99'092, Constants::published());
        hasher.indices(std::vector<std::int64_t>{10, 20, 30});
        const auto before = hasher.restorableState();
        EXPECT_EQ(refusal([&] { hasher.restore(c.words); }), c.message) << c.name;
        EXPECT_EQ(hasher.restorableState(), before) << c.name;
    }
}

TEST(EngramHasher, BadIdsAndEmptyRuns) {
    const Classes classes = releasedMap();
    DeepSeekV41EngramHasher hasher(classes, 99'092, Constants::published());
    EXPECT_TRUE(hasher.indices({}).empty());
    EXPECT_EQ(hasher.restorableState(), (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
    // Ids end at 99091, so the middle token is refused: token 1 has already been folded in as
    // class 7919, and token 3 is never reached.
    const std::vector<std::int64_t> tokens{1, 99'092, 3};
    EXPECT_EQ(refusal([&] { hasher.indices(tokens); }),
              "token id 99092 is outside the 99092-token Engram compressed map");
    // The token before the bad one stays folded in; the bad one did not advance.
    EXPECT_EQ(hasher.restorableState(), (std::vector<std::int64_t>{1, classes->at(1), 0, 0, 0}));
    EXPECT_EQ(refusal([&] { hasher.indices(std::vector<std::int64_t>{-1}); }),
              "token id -1 is outside the 99092-token Engram compressed map");
    // Restoring the largest position is accepted; the next token must then be refused, since there
    // is no later Int64 position to advance to.
    hasher.restore(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(), 0, 0, 0, 0});
    EXPECT_NE(refusal([&] { hasher.indices(std::vector<std::int64_t>{1}); }), "(accepted)");
}

struct ConstructionCase {
    const char* name;
    std::vector<std::int32_t> classes;
    std::int64_t classCount;
    Constants constants;
    std::string message;
};

TEST(EngramHasher, RefusesMapsAndConstantsThatDoNotFit) {
    const Constants published = Constants::published();
    Constants wrongShape = published;
    wrongShape.columnOffsets[1].pop_back();
    Constants even = published;
    // Published multipliers are odd, so adding 1 gives an even number that is still well below the
    // bound.
    even.multipliers[1][2] += 1;
    Constants huge = published;
    // The quotient is 93079815895033, so adding 2 keeps the multiplier odd and puts it over the
    // bound: size is the one rule it breaks.
    huge.multipliers[0][0] = std::numeric_limits<std::int64_t>::max() / 99'091 + 2;
    std::vector<std::int32_t> fits(99'092);
    std::iota(fits.begin(), fits.end(), 0);
    std::vector<std::int32_t> tooHigh = fits;
    tooHigh[7] = 99'092;
    // Messages are compared in full, so the order of the checks shows too: ClassCount declares
    // 99091 classes for a map that also contains class 99091, and the count is what must be
    // reported.
    const std::vector<ConstructionCase> cases{
        {"EmptyMap", {}, 99'092, published, "the Engram hasher needs a non-empty compressed token map"},
        {"ClassCount", fits, 99'091, published,
         "the compressed token map has 99091 classes; the shipped Engram multipliers are derived from 99092"},
        {"NoPadToken", {0, 1}, 99'092, published, "the Engram pad token id 2 is outside the 2-token map"},
        {"ClassPastCount", tooHigh, 99'092, published,
         "the compressed token map addresses class 99092 but declares 99092"},
        {"Shape", fits, 99'092, wrongShape, "the shipped Engram constants are not the declared shape"},
        {"EvenMultiplier", fits, 99'092, even,
         "Engram multiplier 30921347202722 is not an odd Int64 that keeps class 99091 inside Int64"},
        {"OverflowingMultiplier", fits, 99'092, huge,
         "Engram multiplier " + std::to_string(huge.multipliers[0][0]) +
             " is not an odd Int64 that keeps class 99091 inside Int64"},
    };
    for (const ConstructionCase& c : cases) {
        auto classes = std::make_shared<const std::vector<std::int32_t>>(c.classes);
        EXPECT_EQ(refusal([&] { DeepSeekV41EngramHasher(classes, c.classCount, c.constants); }), c.message) << c.name;
    }
}

// Sets just the three fields checkConstants reads, to the published values; the refusal cases
// below change one field each.
DeepSeekV41Config publishedEngramConfig() {
    DeepSeekV41Config config;
    config.engramCompressedVocabularySize = 99'092;
    config.engramLayerIDs = {1, 14};
    config.engramRowCounts = {384006168, 384016682};
    return config;
}

TEST(EngramIndexSource, ChecksTheCheckpointBeforeHashing) {
    const Classes classes = releasedMap();
    DeepSeekV41PublishedEngramIndexSource source(classes, 99'092, publishedEngramConfig(), Constants::published());
    DeepSeekV41EngramHasher hasher(classes, 99'092, Constants::published());
    const std::vector<std::int64_t> tokens{8, 6, 7, 5, 3, 0, 9};
    EXPECT_EQ(source.indices(tokens), hasher.indices(tokens));
    EXPECT_EQ(source.restorableState(), hasher.restorableState());

    // Each copy is off in one field while the map and class count passed to the constructor stay
    // right, so the refusal can come only from the configuration check.
    DeepSeekV41Config classesOff = publishedEngramConfig();
    classesOff.engramCompressedVocabularySize = 99'093;
    DeepSeekV41Config layersOff = publishedEngramConfig();
    layersOff.engramLayerIDs = {1, 15};
    DeepSeekV41Config rowsOff = publishedEngramConfig();
    rowsOff.engramRowCounts[1] += 1;
    const std::vector<std::pair<DeepSeekV41Config, std::string>> cases{
        {classesOff,
         "this checkpoint declares 99093 compressed Engram classes; the shipped multipliers are drawn "
         "from 99092"},
        {layersOff, "this checkpoint has Engram at [1, 15]; the shipped constants are for [1, 14]"},
        {rowsOff,
         "this checkpoint's Engram tables have [384006168, 384016683] rows; the shipped primes sum to "
         "[384006168, 384016682]"},
    };
    for (const auto& [config, message] : cases) {
        try {
            // The refusal helper would lose the error's case, which is checked here as well. A
            // DeepSeekV4Error would escape the catch below and fail the test.
            DeepSeekV41PublishedEngramIndexSource refused(classes, 99'092, config, Constants::published());
            ADD_FAILURE() << message;
        } catch (const DeepSeekV41Error& error) {
            EXPECT_TRUE(std::holds_alternative<DeepSeekV41Error::Engram>(error.errorCase()));
            EXPECT_EQ(error.message(), message);
        }
    }
}

TEST(EngramIndexSource, RunsOverSmallConstants) {
    const Constants small = Constants::small({1, 3}, 3, 2, 97, 200, 0, 4);
    auto classes = std::make_shared<std::vector<std::int32_t>>(256);
    // The 256 token ids fold onto 200 classes, so ids 200 to 255 share classes 0 to 55.
    for (std::size_t i = 0; i < classes->size(); ++i) classes->at(i) = static_cast<std::int32_t>(i % 200);
    DeepSeekV41Config config;
    config.engramCompressedVocabularySize = 200;
    config.engramLayerIDs = {1, 3};
    config.engramRowCounts = {static_cast<std::uint64_t>(small.rowCounts[0]),
                              static_cast<std::uint64_t>(small.rowCounts[1])};
    DeepSeekV41PublishedEngramIndexSource source(classes, 200, config, small);
    std::vector<std::int64_t> tokens(300);
    std::iota(tokens.begin(), tokens.end(), -44);
    // The run goes from 44 down to 0 and then up to 255, so its 300 tokens reach every id of the
    // map, 1 to 44 of them twice.
    for (auto& t : tokens) t = (t < 0 ? -t : t) % 256;
    const auto rows = source.indices(tokens);
    ASSERT_EQ(rows.size(), tokens.size());
    for (const auto& token : rows) {
        ASSERT_EQ(token.size(), 2u);
        for (std::size_t l = 0; l < 2; ++l) {
            ASSERT_EQ(token[l].size(), 4u);
            for (std::size_t c = 0; c < 4; ++c) {
                // Column c is head c % 2 of n-gram group c / 2, and its rows must stay within its
                // own stretch of the table. Column 3 of layer 0 starts at 101 + 103 + 107 = 311
                // and has 109 rows, 311 to 419, the last of the table's 420.
                EXPECT_GE(token[l][c], small.columnOffsets[l][c]);
                EXPECT_LT(token[l][c], small.columnOffsets[l][c] + small.columnPrimes[l][c / 2][c % 2]);
            }
        }
    }
    // The position and three ring slots, one slot fewer than with the published constants.
    EXPECT_EQ(source.restorableState().size(), 4u);
}

}  // namespace
}  // namespace corvane
