/*
 * Tests the output head, which multiplies hidden rows by a [vocabulary, hidden] table one window
 * of rows at a time and joins the pieces into logits. An in-memory table serves the rows and logs
 * each request, so a test can check which windows were read and in what order, besides comparing
 * the logits with a double-precision product. A walk either calls a reader directly or goes
 * through a read-ahead object, which fetches the following window while the current one is used
 * and is closed with finish. Later tests cover refusals, cancellation, per-window accounting, the
 * preparation of the head's input, and the same walk over a unit file on disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek-v41/artifact/testing/V41UnitFileOpening.hpp"
#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/operators/DeepSeekV41Head.hpp"
#include "deepseek-v41/operators/DeepSeekV41HyperConnections.hpp"
#include "deepseek-v41/operators/DeepSeekV41RMSNorm.hpp"
#include "deepseek-v41/operators/tests/V41RefusalTestSupport.hpp"
#include "deepseek-v41/reference/MixingRoutingReference.hpp"
#include "deepseek-v41/reference/V41Operators.hpp"

namespace corvane {
namespace {

using namespace v41test;
namespace Head = DeepSeekV41Head;
using tensor::array;
using Window = std::pair<std::int64_t, std::int64_t>;

// A [V, H] float32 head table in memory, and readers over it that log what they are asked for.
struct HeadTable {
    std::int64_t vocabulary = 10;
    std::int64_t hidden = 6;
    // The shape repeats vocabulary and hidden as literals, and rowBytes uses hidden as its row
    // stride, so the two must change together.
    Seeded table = seeded(31, {10, 6});
    // Guards reads, so that rowBytes may run on another thread while a test copies the log.
    std::mutex lock;
    std::vector<Window> reads;
    // No window starts at -1, so reads succeed unless a test sets this to a real start.
    std::int64_t failingStart = -1;

    // The request is logged before the failure check and the copy, so a read that throws still
    // shows in the log. The rows start..<start + count must lie inside the ten of the table, since
    // the copy does not check them.
    std::unique_ptr<RowBytes> rowBytes(std::int64_t start, std::int64_t count) {
        {
            const std::lock_guard guard(lock);
            reads.emplace_back(start, count);
        }
        if (start == failingStart) throw std::runtime_error("disk gone at " + std::to_string(start));
        const std::size_t bytes = static_cast<std::size_t>(count * hidden) * sizeof(float);
        void* buffer = std::malloc(bytes);
        const std::vector<float> all = hostFloats(table.array);
        // The offset is counted in floats: window {4, 4} starts at float 4 × 6 = 24 and takes 4 ×
        // 6 × 4 = 96 bytes.
        std::memcpy(buffer, all.data() + start * hidden, bytes);
        return std::make_unique<RowBytes>(buffer, std::vector<std::int64_t>{count, hidden},
                                          DeepSeekV41PlainDType::float32, static_cast<std::int64_t>(bytes));
    }
    // The RowBytes is a temporary that dies at the end of this expression, so the returned array
    // has to keep the rows alive without it.
    array rows(std::int64_t start, std::int64_t count) { return rowBytes(start, count)->array(); }
    // Returns a copy made under the lock, so the comparison in the test runs on a log that no
    // reader can change.
    std::vector<Window> readLog() {
        const std::lock_guard guard(lock);
        return reads;
    }
};

// Multiplies T hidden rows by the transposed table in double precision, which gives T × 10 values,
// one row per token.
std::vector<double> referenceLogits(const Seeded& hidden, const HeadTable& head) {
    return v41reference::multiplyTransposed(hidden.matrix, head.table.matrix).values;
}

// Ten rows in windows of four start at 0, 4 and 8, and the last is cut to 10 - 8 = 2 rows. The
// log, the join and the logits must be the same with the bounds flag on or off.
TEST(V41HeadTest, WalkJoinsWindowsOfTenByFourAndMatchesTheReference) {
    for (const bool bounds : {false, true}) {
        HeadTable head;
        const Seeded hidden = seeded(32, {3, 6});
        int checks = 0;
        const array logits = Head::logits(
            hidden.array, 10, 4, bounds, [&] { ++checks; },
            [&](std::int64_t start, std::int64_t count) { return head.rows(start, count); }, nullptr);
        EXPECT_EQ(logits.shape(), (tensor::Shape{3, 10}));
        EXPECT_EQ(logits.dtype(), tensor::float32);
        EXPECT_EQ(head.readLog(), (std::vector<Window>{{0, 4}, {4, 4}, {8, 2}}));
        // The check callback runs once per window, so three windows give three calls.
        EXPECT_EQ(checks, 3);
        EXPECT_LE(relativeDifference(hostDoubles(logits), referenceLogits(hidden, head)), 1e-5);
    }
}

// Records what is pending right after each window is handed over: {4, 4} after the first, {8, 2}
// after the second, nothing after the third.
TEST(V41HeadTest, ReadAheadSchedulesTheFollowingWindowAndNothingAfterTheLast) {
    HeadTable head;
    Head::WindowReadAhead readAhead(10, 4, [&](std::int64_t s, std::int64_t c) { return head.rowBytes(s, c); });
    std::vector<std::optional<Window>> pendingAfter;
    const Seeded hidden = seeded(33, {2, 6});
    const array logits = Head::logits(
        hidden.array, 10, 4, true, nullptr,
        [&](std::int64_t start, std::int64_t count) {
            array rows = readAhead.next(start, count);
            // Must follow next, because it is next that takes the current window and schedules the
            // one after it.
            pendingAfter.push_back(readAhead.pendingWindow());
            return rows;
        },
        nullptr);
    EXPECT_EQ(pendingAfter, (std::vector<std::optional<Window>>{Window{4, 4}, Window{8, 2}, std::nullopt}));
    readAhead.finish();
    // Three entries mean that no window was read twice, once ahead and again on request, and that
    // none was read past row 10.
    EXPECT_EQ(head.readLog(), (std::vector<Window>{{0, 4}, {4, 4}, {8, 2}}));
    EXPECT_LE(relativeDifference(hostDoubles(logits), referenceLogits(hidden, head)), 1e-5);
}

// A window of 16 over 10 rows is cut to {0, 10}. No row is left after it, so no read may be
// pending.
TEST(V41HeadTest, OneWindowWhenTheWindowCoversTheVocabulary) {
    HeadTable head;
    Head::WindowReadAhead readAhead(10, 16, [&](std::int64_t s, std::int64_t c) { return head.rowBytes(s, c); });
    const array logits =
        Head::logitsWithReadAhead(seeded(34, {1, 6}).array, 10, 16, false, nullptr, nullptr, readAhead);
    EXPECT_EQ(logits.shape(), (tensor::Shape{1, 10}));
    EXPECT_FALSE(readAhead.pendingWindow().has_value());
    EXPECT_EQ(head.readLog(), (std::vector<Window>{{0, 10}}));
}

// The read at row 4 is scheduled while the first window is being handed over, so its failure can
// arise before anyone wants those rows. It has to be held back until the walk asks for them, or
// the first window would be lost too.
TEST(V41HeadTest, ReaderFailureOnTheSecondWindowIsThrownWhenThatWindowIsAskedFor) {
    HeadTable head;
    head.failingStart = 4;
    Head::WindowReadAhead readAhead(10, 4, [&](std::int64_t s, std::int64_t c) { return head.rowBytes(s, c); });
    int windowsMultiplied = 0;
    EXPECT_THROW(Head::logits(
                     seeded(35, {1, 6}).array, 10, 4, true, nullptr,
                     [&](std::int64_t start, std::int64_t count) {
                         array rows = readAhead.next(start, count);
                         // Reached only when next returns, so a final count of 1 shows that the
                         // first window came through and the second threw.
                         ++windowsMultiplied;
                         return rows;
                     },
                     nullptr),
                 std::runtime_error);
    EXPECT_EQ(windowsMultiplied, 1);
    // The error has already been delivered by next, so finish must neither throw it again nor
    // leave a read pending.
    readAhead.finish();
    EXPECT_FALSE(readAhead.pendingWindow().has_value());
}

TEST(V41HeadTest, OutOfOrderRequestFailsAndLeavesThePendingReadForFinish) {
    HeadTable head;
    head.vocabulary = 10;
    // The walk is declared over 12 rows but the table holds 10, so the reader trims its count: 4 %
    // 3 = 1 row from row 8 stays inside the table.
    Head::WindowReadAhead readAhead(12, 4, [&](std::int64_t s, std::int64_t c) { return head.rowBytes(s, c % 3); });
    // Puts rows 8..<12 in flight by hand, so that the request for 4..<8 below does not match the
    // pending window.
    readAhead.schedule(8, 4);
    EXPECT_EQ(v41Failure([&] { readAhead.next(4, 4); }),
              v41Text(v41Configuration, "the head walk asked for rows 4..<8 out of order"));
    // The refused request must not drop the read in flight; it stays pending until finish collects
    // it.
    EXPECT_EQ(readAhead.pendingWindow(), (std::optional<Window>{Window{8, 4}}));
    readAhead.finish();
    EXPECT_FALSE(readAhead.pendingWindow().has_value());
}

// The first array() call uses up the window, so a second call on the same object is an error
// instead of another view of the rows.
TEST(V41HeadTest, RowWindowMadeAnArrayTwiceIsRefused) {
    HeadTable head;
    std::unique_ptr<RowBytes> rows = head.rowBytes(0, 2);
    (void)rows->array();
    EXPECT_EQ(v41Failure([&] { (void)rows->array(); }), v41Text(v41Artifact, "a row window was made an array twice"));
}

TEST(V41HeadTest, RefusalsBeforeAnyRead) {
    HeadTable head;
    // This reader works, so the refusals below can come only from the sizes.
    const auto read = [&](std::int64_t s, std::int64_t c) { return head.rows(s, c); };
    const array hidden = seeded(36, {1, 6}).array;
    EXPECT_EQ(v41Failure([&] { Head::logits(hidden, 0, 4, false, nullptr, read, nullptr); }),
              v41Text(v41Configuration, "vocabulary size and head window must be positive; got 0 and 4"));
    EXPECT_EQ(v41Failure([&] { Head::logits(hidden, 10, 0, false, nullptr, read, nullptr); }),
              v41Text(v41Configuration, "vocabulary size and head window must be positive; got 10 and 0"));
    // Both sizes are checked before the walk starts, so a bad call costs no read.
    EXPECT_TRUE(head.readLog().empty());
}

// The check runs ahead of each read. The first call passes and {0, 4} is read; the second throws,
// so {4, 4} is never requested, and the exception reaches the caller unchanged.
TEST(V41HeadTest, CancellationStopsTheWalkBeforeTheNextRead) {
    HeadTable head;
    int checks = 0;
    EXPECT_THROW(Head::logits(
                     seeded(37, {1, 6}).array, 10, 4, false,
                     [&] {
                         if (++checks == 2) throw std::runtime_error("cancelled");
                     },
                     [&](std::int64_t s, std::int64_t c) { return head.rows(s, c); }, nullptr),
                 std::runtime_error);
    EXPECT_EQ(head.readLog(), (std::vector<Window>{{0, 4}}));
}

TEST(V41HeadTest, BoundedWalkCountsOneOutputHeadEvaluationPerWindow) {
    HeadTable head;
    // The setting comes in through a map, and the census has to be on because evalCensus() is
    // dereferenced below.
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "1"}});
    Head::logits(
        seeded(38, {1, 6}).array, 10, 4, true, nullptr, [&](std::int64_t s, std::int64_t c) { return head.rows(s, c); },
        accounting.get());
    // Each of the three windows {0, 4}, {4, 4} and {8, 2} counts as one evaluation, one read, one
    // compute and one wait, so all four figures are 3.
    EXPECT_EQ(accounting->evalCensus()->snapshot()->counts.at(DeepSeekV4EvalSite::outputHead), 3);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::outputHeadRead).count, 3);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::outputHeadCompute).count, 3);
    EXPECT_EQ(accounting->bracket(DeepSeekV4PhaseAccounting::Phase::gpuWait).count, 3);
}

// The head's input as the model makes it: the last residual contracted by the head mix, then the
// final RMS norm.
TEST(V41HeadTest, InputIsTheContractedResidualUnderTheFinalNorm) {
    // Two tokens with three copies of width 6. The mix holds one weight per copy, so contraction
    // gives [2, 6], and the norm weight has one entry per column of that result.
    const Seeded residual = seeded(40, {2, 3, 6});
    const Seeded mix = seeded(41, {2, 3}, 0, 1);
    const Seeded weight = seeded(42, {6}, 0.5, 1.5);
    const array prepared = DeepSeekV41RMSNorm::apply(DeepSeekV41HyperConnections::contract(residual.array, mix.array),
                                                     weight.array, 1e-6f);
    const std::vector<double> contracted =
        v41reference::contractStream(residual.matrix.values, mix.matrix.values, 2, 3, 6);
    const std::vector<double> ref =
        v41reference::rmsNorm(v41reference::Matrix{2, 6, contracted}, weight.matrix.values, 1e-6).values;
    EXPECT_LE(relativeDifference(hostDoubles(prepared), ref), 1e-5);
    // Four mix weights cannot pair with three copies, and the message must name both shapes.
    EXPECT_EQ(v41Failure([&] {
                  DeepSeekV41HyperConnections::contract(residual.array, seeded(43, {2, 4}).array);
              }),
              v41Text(v41Configuration,
                      "mHC contraction needs [tokens, multiplicity, hidden] and [tokens, multiplicity]; got [2, 3, 6] "
                      "and [2, 4]"));
}

// Over the generated artifact's global unit: with and without read-ahead, the same logits as the
// resident head weight read whole, and as the reference over the planned head rows.
TEST(V41HeadTest, GlobalUnitWalksAgreeWithTheResidentHead) {
    using namespace v41testing;
    const auto global = v41::openGlobalUnitFile((goodArtifact() / "global00" / "manifest.json").string(), std::nullopt,
                                                std::nullopt, 4096);
    const auto [dtype, shape] = global->tensorLayout(DeepSeekV41GlobalTensor::head);
    // Both sizes come from the file's own layout, so the test follows the generated artifact
    // instead of fixing its dimensions.
    const std::int64_t V = shape.at(0), H = shape.at(1);
    // Read once and used twice: as the single window of the resident walk and as the matrix of the
    // reference product.
    const array whole = v41::loadRowArray(*global, DeepSeekV41GlobalTensor::head, 0, V);
    const Seeded hidden = seeded(39, {2, static_cast<std::int32_t>(H)});
    // The whole head weight in memory, as one window.
    const std::vector<float> resident = hostFloats(Head::logits(
        hidden.array, V, V, true, nullptr, [&](std::int64_t, std::int64_t) { return whole; }, nullptr));
    const std::vector<double> ref =
        v41reference::multiplyTransposed(hidden.matrix, v41reference::Matrix{V, H, hostDoubles(whole)}).values;
    EXPECT_LE(relativeDifference(std::vector<double>(resident.begin(), resident.end()), ref), 1e-5);
    // 48 is the small window and V takes the whole table in one step.
    for (const std::int64_t window : {std::int64_t{48}, V}) {
        for (const bool readAhead : {false, true}) {
            SCOPED_TRACE(std::to_string(window) + (readAhead ? " with read-ahead" : ""));
            const array logits = Head::logitsFromGlobalUnit(
                hidden.array, *global, V, window, true, readAhead, [] {}, nullptr);
            // Compared for exact equality, not within a tolerance: a logit depends on one head row
            // alone, and neither the window size nor read-ahead may change a bit of it.
            EXPECT_EQ(hostFloats(logits), resident);
        }
    }
    (void)dtype;
}

}  // namespace
}  // namespace corvane
