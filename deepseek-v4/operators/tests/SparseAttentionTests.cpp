/*
 * Compares the lightning indexer, the sparse attention in its several forms and the grouped output
 * projection with plain double-precision reference functions, hand-written tables and exact
 * refusal messages. Inputs are drawn from fixed seeds and held twice, as a float32 array for the
 * operator and as a matrix for the reference, so both sides start from the same numbers. Numeric
 * results are judged mostly by relative difference, with exact equality kept for cases where two
 * paths must do the same arithmetic. Refusals are compared by full text, so rewording a message in
 * an operator breaks a test here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "deepseek-arithmetic/SparseKeyRows.hpp"
#include "deepseek-v4/operators/DeepSeekV4LightningIndexer.hpp"
#include "deepseek-v4/operators/DeepSeekV4SparseAttention.hpp"
#include "deepseek-v4/operators/testing/GroupedOutputProjection.hpp"
#include "deepseek-v4/operators/tests/V4TestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

namespace Indexer = DeepSeekV4LightningIndexer;
namespace Sparse = DeepSeekV4SparseAttention;

// Turns the outcome of a call into text so that one EXPECT_EQ covers both cases: a call that
// wrongly succeeds yields "no error" and shows up as a mismatch. Only DeepSeekV4Error is caught;
// another exception type escapes and fails the test.
std::string sparseRefusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        return error.what();
    }
    return "no error";
}

TEST(DeepSeekV4LightningIndexerTest, ScoresMatchTheReference) {
    const auto q = v4test::seeded(31, {5, 3, 32});
    const auto k = v4test::seeded(32, {7, 32});
    const auto w = v4test::seeded(33, {5, 3});
    const tensor::array s = Indexer::scores(q.array, k.array, w.array);
    ASSERT_EQ(s.shape(), (tensor::Shape{5, 7}));
    // The reference wants a token's heads side by side in one row, so the 5 × 3 × 32 values are
    // viewed again as 5 rows of 96. Nothing is moved: head h of a token starts at column h · 32.
    EXPECT_LE(v4test::relativeDifference(
                  s, v4reference::indexScores(v4reference::Matrix{5, 96, q.matrix.values}, 3, k.matrix, w.matrix)),
              1e-5);
    // An empty key cache is valid input: the token rows stay and the result has zero columns.
    EXPECT_EQ(Indexer::scores(q.array, tensor::zeros({0, 32}), w.array).shape(), (tensor::Shape{5, 0}));
}

TEST(DeepSeekV4LightningIndexerTest, SelectionTables) {
    struct Case {
        const char* name;
        std::vector<float> scores;
        int rows, cols;
        std::int64_t topK, position, offset;
        DeepSeekV4IndexLists expected;
    };
    const float inf = INFINITY;
    // With a group size of 4, a token at position p may see (p + 1) / 4 entries. In the prefill
    // case tokens 0 to 2 see none and get -1, while tokens 3 to 5 see entry 0, reported as 7 after
    // the offset. Position 9 sees 2 entries and position 11 sees 3. In the ordered case the scores
    // rank entries 1, 2, 0, which the offset of 4 turns into 5, 6, 4.
    const Case cases[] = {
        {"prefill 6 rows top 2", std::vector<float>(6, 1.0f), 6, 1, 2, 0, 7, {{-1}, {-1}, {-1}, {7}, {7}, {7}}},
        {"decode 9 top 1 better second", {0.5f, 0.9f}, 1, 2, 1, 9, 0, {{1}}},
        {"decode 9 tie goes to entry 0", {0.5f, 0.5f}, 1, 2, 1, 9, 0, {{0}}},
        {"decode ordered by score", {0.1f, 0.3f, 0.2f}, 1, 3, 3, 11, 4, {{5, 6, 4}}},
        {"infinity accepted", {inf, 0.0f}, 1, 2, 2, 9, 0, {{0, 1}}},
        {"no entries yet", {}, 2, 0, 2, 0, 0, {{}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty vector offers no data to copy from, so the shape with zero columns is built by
        // zeros instead.
        const tensor::array scores = c.scores.empty()
                                         ? tensor::zeros({c.rows, c.cols})
                                         : tensor::array(c.scores.data(), {c.rows, c.cols}, tensor::float32);
        EXPECT_EQ(Indexer::select(scores, c.topK, 4, c.position, c.offset, nullptr), c.expected);
    }
}

TEST(DeepSeekV4LightningIndexerTest, Refusals) {
    const std::string prefix = "invalid DeepSeek V4 index input: ";
    std::vector<float> withNaN{0.0f, 1.0f, NAN};
    const tensor::array nanScores(withNaN.data(), {1, 3}, tensor::float32);
    EXPECT_EQ(sparseRefusal([&] { Indexer::select(nanScores, 1, 4, 9, 0, nullptr); }),
              prefix + "lightning-index score contains NaN");  // NaN beyond X = 2 too
    // Two score rows at position 9 are refused: past position 0 a call carries a single token.
    EXPECT_EQ(sparseRefusal([&] {
                  Indexer::select(tensor::zeros({2, 1}), 1, 4, 9, 0, nullptr);
              }),
              prefix + "incremental lightning indexing accepts exactly one token");
    // Position 9 calls for (9 + 1) / 4 = 2 entries, but the score row has one column.
    EXPECT_EQ(sparseRefusal([&] {
                  Indexer::select(tensor::zeros({1, 1}), 1, 4, 9, 0, nullptr);
              }),
              prefix + "score matrix has fewer compressed keys than the sequence position requires");
    // A top count of 0 is refused even though the other arguments would do for a first token.
    EXPECT_EQ(sparseRefusal([&] {
                  Indexer::select(tensor::zeros({1, 1}), 0, 4, 0, 0, nullptr);
              }),
              prefix + "invalid lightning-index selection geometry");
    // The start position is already the largest 64-bit value, so adding the single row to find the
    // end cannot be represented.
    EXPECT_EQ(sparseRefusal([&] {
                  Indexer::select(tensor::zeros({1, 1}), 1, 1, std::numeric_limits<std::int64_t>::max(), 0, nullptr);
              }),
              prefix + "lightning-index end position overflows Int");
    // Two columns are enough for position 9, so the call gets as far as the offset. Entry 0 plus
    // the largest offset still fits; entry 1 plus it does not.
    EXPECT_EQ(sparseRefusal([&] {
                  Indexer::select(tensor::zeros({1, 2}), 2, 4, 9, std::numeric_limits<std::int64_t>::max(), nullptr);
              }),
              prefix + "lightning cache index overflows Int");
    // The queries have 3 heads while the weights have 2 columns; the key width of 4 does match.
    EXPECT_EQ(sparseRefusal([&] {
                  Indexer::scores(tensor::zeros({2, 3, 4}), tensor::zeros({5, 4}), tensor::zeros({2, 2}));
              }),
              prefix + "index queries, keys, and weights have incompatible geometry");
}

// The NaN is found only after the scores have been evaluated, so the refusal must still leave one
// indexer bracket, one GPU wait and one blocking evaluation on the books. Losing any of them on
// the throwing path would make the accounting disagree with the work done.
TEST(DeepSeekV4LightningIndexerTest, ChargesItsBracketAlsoWhenRefusing) {
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "1"}});
    const std::vector<float> withNaN{NAN, 1.0f};
    EXPECT_THROW(Indexer::select(tensor::array(withNaN.data(), {1, 2}, tensor::float32), 1, 4, 9, 0, accounting.get()),
                 DeepSeekV4Error);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::lightningIndexer).count, 1);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::gpuWait).count, 1);
    EXPECT_EQ(accounting->evalCensus()->snapshot()->blockingCount(DeepSeekV4EvalSite::indexer), 1);
}

// Four tokens with three heads of width 8 over six shared key/value rows, with one sink per head.
// Both the operators and reference() read these members, so a changed shape must be carried into
// the literal 3, 8 and 24 used below.
struct AttentionFixture {
    v4test::Seeded queries = v4test::seeded(41, {4, 3, 8});
    v4test::Seeded kv = v4test::seeded(42, {6, 8});
    v4test::Seeded sinks = v4test::seeded(43, {3});
    // The lists cover padding at the end, rows out of ascending order, a token with nothing but
    // padding, and a full list. Entries of -1 are padding, and valid rows run from 0 to 5.
    DeepSeekV4IndexLists lists{{0, -1, -1}, {1, 0, -1}, {-1, -1, -1}, {5, 2, 3}};
    float scale = 0.35f;

    // Runs the reference one head at a time and lays the results out as one row of 3 · 8 = 24
    // values per token, which is the flat order of the operator's output.
    v4reference::Matrix reference() const {
        v4reference::Matrix out = v4reference::Matrix::zeros(4, 24);
        for (int i = 0; i < 4; ++i) {
            // Padding is dropped here because attendWithSink uses each entry directly as a row
            // index.
            std::vector<std::int64_t> rows;
            for (auto e : lists[i])
                if (e >= 0) rows.push_back(e);
            for (int h = 0; h < 3; ++h) {
                // The seeded matrix has one row per token and head. Token 1, head 2 is row 5 and
                // covers values 40 up to, but not including, 48.
                const auto q = std::vector<double>(queries.matrix.values.begin() + (i * 3 + h) * 8,
                                                   queries.matrix.values.begin() + (i * 3 + h + 1) * 8);
                const auto o = v4reference::attendWithSink(q, kv.matrix, rows, sinks.matrix.values[h], scale);
                std::copy(o.begin(), o.end(), out.values.begin() + (i * 3 + h) * 8);
            }
        }
        return out;
    }
};

TEST(DeepSeekV4SparseAttentionTest, EveryFormMatchesTheReference) {
    const AttentionFixture f;
    const auto ref = f.reference();
    // The two flags choose batched heads and the hoisted gather. The three calls differ in nothing
    // else, so a disagreement points at one of those switches.
    const tensor::array batched =
        Sparse::attend(f.queries.array, f.kv.array, f.sinks.array, f.lists, true, true, nullptr, f.scale);
    const tensor::array hoisted =
        Sparse::attend(f.queries.array, f.kv.array, f.sinks.array, f.lists, false, true, nullptr, f.scale);
    const tensor::array plain =
        Sparse::attend(f.queries.array, f.kv.array, f.sinks.array, f.lists, false, false, nullptr, f.scale);
    EXPECT_LE(v4test::relativeDifference(batched, ref), 1e-5);
    EXPECT_LE(v4test::relativeDifference(hoisted, ref), 1e-5);
    // Batching the heads may round differently, so these two forms are held to a tolerance and not
    // to equality.
    EXPECT_LE(v4test::relativeDifference(v4test::hostDoubles(batched), v4test::hostDoubles(hoisted)), 1e-6);
    // Hoisting changes only where the gather happens: the same values bit for bit.
    EXPECT_EQ(v4test::hostDoubles(hoisted), v4test::hostDoubles(plain));
    // The all-padding row gives zeros, not NaN.
    const auto values = v4test::hostDoubles(batched);
    // Token 2 lists only padding. At 24 values per token its output is values 48 to 71, and they
    // must be exactly zero.
    for (int j = 2 * 24; j < 3 * 24; ++j) EXPECT_EQ(values[j], 0.0);
}

TEST(DeepSeekV4SparseAttentionTest, SinksOnlyEnlargeTheDenominator) {
    const AttentionFixture f;
    // A sink of minus infinity has weight exp(-inf) = 0, which leaves an ordinary softmax over the
    // listed rows.
    const tensor::array noSink = tensor::full({3}, tensor::array(-INFINITY, tensor::float32));
    const tensor::array out =
        Sparse::attend(f.queries.array, f.kv.array, noSink, {{2, 4}, {2}, {}, {0}}, true, true, nullptr, 1.0f);
    const auto values = v4test::hostDoubles(out);
    // One listed row: the plain average is that row.
    for (int c = 0; c < 8; ++c) EXPECT_NEAR(values[1 * 24 + c], f.kv.matrix.at(2, c), 1e-6);
    // Entries lie between -1 and 1, so with width 8 and scale 1 a logit cannot exceed 8 in size.
    // Against a sink of 10000 the row weights underflow to zero and the output vanishes.
    const tensor::array bigSink = tensor::full({3}, tensor::array(1e4f, tensor::float32));
    for (const double v : v4test::hostDoubles(
             Sparse::attend(f.queries.array, f.kv.array, bigSink, {{2, 4}, {2}, {}, {0}}, true, true, nullptr, 1.0f)))
        EXPECT_NEAR(v, 0.0, 1e-12);
}

// One token over caches laid end to end, each read in place up to its filled rows: the rows of the
// fixture's cache split 4 + 2, the second cache holding two more rows of garbage past its filled
// count, which no token may reach.
TEST(DeepSeekV4SparseAttentionTest, OneTokenOverCachesEndToEndMatchesTheReference) {
    const AttentionFixture f;
    const auto ref = f.reference();
    const tensor::array first = tensor::slice(f.kv.array, {0, 0}, {4, 8});
    const tensor::array second = tensor::concatenate(
        {tensor::slice(f.kv.array, {4, 0}, {6, 8}), tensor::full({2, 8}, tensor::array(1e6f, tensor::float32))}, 0);
    // Row numbers run on across the caches by filled count, not by allocated size. With counts 4
    // and 2, row 4 is the first row of the second cache and row 5 its second.
    const std::vector<Sparse::CacheRows> split{{first, 4}, {second, 2}};
    // The undivided cache takes the same row lists, so one expectation serves both layouts.
    const std::vector<Sparse::CacheRows> whole{{f.kv.array, 6}};
    const auto values = [](const tensor::array& a) { return v4test::hostDoubles(a); };
    for (std::size_t token = 0; token < f.lists.size(); ++token) {
        SCOPED_TRACE("token " + std::to_string(token));
        const int t = static_cast<int>(token);
        // The slice keeps the token axis at length 1, the shape a single-token call takes.
        const tensor::array q = tensor::slice(f.queries.array, {t, 0, 0}, {t + 1, 3, 8});
        const std::vector<double> expected(ref.values.begin() + t * 24, ref.values.begin() + (t + 1) * 24);
        for (const auto* caches : {&split, &whole}) {
            const tensor::array out =
                Sparse::attendOneToken(q, *caches, f.sinks.array, f.lists[token], nullptr, f.scale);
            ASSERT_EQ(out.shape(), (tensor::Shape{1, 3, 8}));
            // For token 2 the expectation is all zeros, and relativeDifference then falls back to
            // the plain maximum difference, so there is no division by zero.
            EXPECT_LE(v4test::relativeDifference(values(out), expected), 1e-5);
        }
    }
    const std::string prefix = "invalid DeepSeek V4 attention input: ";
    const tensor::array q = tensor::slice(f.queries.array, {0, 0, 0}, {1, 3, 8});
    // Row 6 does exist in memory as garbage in the second cache, yet only 4 + 2 = 6 rows are
    // filled, so 5 is the last valid number. The repeated row 5 must be noticed across the padding
    // between its two uses.
    const struct {
        const char* name;
        std::vector<std::int64_t> list;
        std::string message;
    } refused[] = {
        {"a row past the filled rows", {0, 6}, prefix + "token 0 names KV row 6, outside the cache"},
        {"a row twice", {5, -1, 5}, prefix + "token 0 names KV row 5 more than once"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(sparseRefusal([&] { Sparse::attendOneToken(q, split, f.sinks.array, c.list, nullptr, 1); }),
                  c.message)
            << c.name;
    }
}

// The argument rule both families' sparse attentions refuse by: each row breaks one clause of it.
TEST(SparseAttentionArgumentsTest, EveryClauseRefusesOnItsOwn) {
    using tensor::zeros;
    const tensor::array q = zeros({2, 3, 8}), kv = zeros({5, 8}), sinks = zeros({3});
    // The unmodified arguments have to pass first; otherwise the refusals below would prove
    // nothing about the single clause each one breaks.
    EXPECT_TRUE(sparseAttentionArgumentsFit(q, kv, sinks, 2, 0.5f));
    struct Case {
        const char* name;
        tensor::array queries, keyValues, sinks;
        std::size_t lists;
        float scale;
    };
    // Where one change would upset a second clause, the other argument is adjusted to agree. No
    // tokens goes with 0 lists, no heads with an empty sink array, and zero-wide heads with
    // key/value rows of width 0.
    const std::vector<Case> cases{
        {"queries of rank 2", zeros({2, 24}), kv, sinks, 2, 0.5f},
        {"no tokens", zeros({0, 3, 8}), kv, sinks, 0, 0.5f},
        {"no heads", zeros({2, 0, 8}), kv, zeros({0}), 2, 0.5f},
        {"zero-wide heads", zeros({2, 3, 0}), zeros({5, 0}), sinks, 2, 0.5f},
        {"key/value rows of rank 3", q, zeros({5, 1, 8}), sinks, 2, 0.5f},
        {"no key/value rows", q, zeros({0, 8}), sinks, 2, 0.5f},
        {"key/value width", q, zeros({5, 7}), sinks, 2, 0.5f},
        {"sinks of rank 2", q, kv, zeros({3, 1}), 2, 0.5f},
        {"a sink short", q, kv, zeros({2}), 2, 0.5f},
        {"a list short", q, kv, sinks, 1, 0.5f},
        {"a list too many", q, kv, sinks, 3, 0.5f},
        {"zero scale", q, kv, sinks, 2, 0.0f},
        {"negative scale", q, kv, sinks, 2, -0.5f},
        {"infinite scale", q, kv, sinks, 2, INFINITY},
        {"nan scale", q, kv, sinks, 2, NAN},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(sparseAttentionArgumentsFit(c.queries, c.keyValues, c.sinks, c.lists, c.scale)) << c.name;
}

TEST(DeepSeekV4SparseAttentionTest, RefusalsAndSwitches) {
    const AttentionFixture f;
    const std::string prefix = "invalid DeepSeek V4 attention input: ";
    // Six rows make 6 the first invalid number, and the message must name token 2, the list that
    // holds it.
    EXPECT_EQ(
        sparseRefusal([&] {
            Sparse::attend(f.queries.array, f.kv.array, f.sinks.array, {{0}, {0}, {6}, {0}}, true, true, nullptr, 1);
        }),
        prefix + "token 2 names KV row 6, outside the cache");
    EXPECT_EQ(sparseRefusal([&] {
                  Sparse::attend(f.queries.array, f.kv.array, f.sinks.array, {{0}, {3, -1, 3}, {}, {0}}, false, true,
                                 nullptr, 1);
              }),
              prefix + "token 1 names KV row 3 more than once");
    // Three lists for four tokens fall under the general argument rule, which has one message for
    // all its clauses, as the NaN scale below shows.
    EXPECT_EQ(sparseRefusal([&] {
                  Sparse::attend(f.queries.array, f.kv.array, f.sinks.array, {{0}, {0}, {0}}, true, true, nullptr, 1);
              }),
              prefix + "sparse attention queries, shared KV, sinks, indices, or scale are invalid");
    EXPECT_EQ(sparseRefusal([&] {
                  Sparse::attend(f.queries.array, f.kv.array, f.sinks.array, f.lists, true, true, nullptr, NAN);
              }),
              prefix + "sparse attention queries, shared KV, sinks, indices, or scale are invalid");
    // A call that throws still books its bracket.
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({});
    EXPECT_THROW(
        Sparse::attend(f.queries.array, f.kv.array, f.sinks.array, {{9}, {}, {}, {}}, true, true, accounting.get(), 1),
        DeepSeekV4Error);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::sparseAttention).count, 1);

    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool batch, hoist;
    };
    // Both switches are on when unset, and "0" turns them off. The text "false" leaves a switch
    // on.
    const Case cases[] = {
        {"absent", {}, true, true},
        {"zero", {{"CORVANE_V4_BATCH_HEADS", "0"}, {"CORVANE_V4_HOIST_GATHER", "0"}}, false, false},
        {"false is not zero", {{"CORVANE_V4_BATCH_HEADS", "false"}}, true, true},
        {"empty value", {{"CORVANE_V4_HOIST_GATHER", ""}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = Sparse::Switches::fromEnvironment(c.environment);
        EXPECT_EQ(s.batchHeads, c.batch);
        EXPECT_EQ(s.hoistGather, c.hoist);
    }
}

TEST(DeepSeekV4GroupedOutputTest, MatchesTheReferenceAndRefuses) {
    const auto attention = v4test::seeded(51, {3, 4, 8});
    // With 4 heads of width 8 in 2 groups, each group is 2 · 8 = 16 wide and has 5 rows of its
    // own, hence 10 × 16. The second projection takes the 2 · 5 = 10 intermediate values to 7
    // outputs.
    const auto first = v4test::seeded(52, {2 * 5, 2 * 8});
    const auto second = v4test::seeded(53, {7, 10});
    const tensor::array out = DeepSeekV4GroupedOutput::project(attention.array, first.array, second.array, 2);
    ASSERT_EQ(out.shape(), (tensor::Shape{3, 7}));
    const v4reference::Matrix flat{3, 32, attention.matrix.values};
    EXPECT_LE(v4test::relativeDifference(out, v4reference::groupedOutput(flat, 4, first.matrix, second.matrix, 2)),
              1e-5);
    const std::string prefix = "invalid DeepSeek V4 attention input: ";
    // Four heads cannot be split into 3 groups.
    EXPECT_EQ(
        sparseRefusal([&] { DeepSeekV4GroupedOutput::project(attention.array, first.array, second.array, 3); }),
        prefix +
            "grouped output requires nonempty [sequence, heads, dimension] attention with heads divisible by groups");
    // Each group needs width 16, so 15 is refused.
    EXPECT_EQ(sparseRefusal([&] {
                  DeepSeekV4GroupedOutput::project(attention.array, tensor::zeros({10, 15}), second.array, 2);
              }),
              prefix + "first output projection has invalid group geometry");
    // The two groups produce 10 intermediate values, so a second projection of width 9 cannot take
    // them.
    EXPECT_EQ(sparseRefusal([&] {
                  DeepSeekV4GroupedOutput::project(attention.array, first.array, tensor::zeros({7, 9}), 2);
              }),
              prefix + "second output projection has invalid rank geometry");
}

}  // namespace
}  // namespace corvane
