/*
 * Tests a store that keeps sequence rows in memory as fixed-size blocks plus a partly filled tail,
 * and the raw codec that turns such rows into bytes. Table-driven cases cover creation, refused
 * operations and memory pricing; fixture tests follow blocks through append, truncate, read and
 * restore. Positions are the unit of append, commit and truncate, while a stream may gain rows at
 * a slower rate. Array identities are compared as well as values, which shows whether held arrays
 * were reused or rebuilt. Refusals are matched by their complete error value, so changed wording
 * fails these tests.
 */
#include <gtest/gtest.h>

#include "experts/state/ResidentSequenceStateStore.hpp"
#include "experts/state/SequenceArrayCodec.hpp"
#include "experts/tests/state/ResidentStoreTestSupport.hpp"

#include <functional>
#include <limits>

namespace corvane {
namespace {

using resident_test::arrayIdentities;
using resident_test::countingRows;
using resident_test::countingValues;
using resident_test::twoStreams;
using sequence_test::errorOf;
using Store = ResidentSequenceStateStore;
using Values = Store::Values;

// Used to force overflow: adding any positive count to it leaves the int64 range.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// A policy that keeps only the last complete record readable.
class LastRecordPolicy final : public SequencePolicy {
public:
    const SequencePolicyIdentity& identity() const override {
        // Static because a reference is returned and must stay valid after the call.
        static const SequencePolicyIdentity id{"last", 1, {}};
        return id;
    }
    bool keepsEveryRecord() const override { return false; }
    SequenceRecordRanges candidateRanges(std::int64_t completeRecords) const override {
        // Without this check, zero complete records would give the range -1 to 0. With three
        // complete records the result is the single range [2, 3).
        if (completeRecords < 1) return {};
        return SequenceRecordRanges({{completeRecords - 1, completeRecords}});
    }
};

// The standard codecs and policies, plus a "zstd" codec and the "last" policy.
const SequenceStateRegistry& widerRegistry() {
    // Registering "zstd" lets a case show that a known codec can still be refused for resident
    // placement; a codec missing from the registry could not show that. Being static, the registry
    // outlives the reference handed out.
    static const SequenceStateRegistry registry(
        {SequenceCodecDefinition::raw(),
         {"zstd", 1, false, [](const SequenceStreamDescriptor& s) { return s.geometry().rawRecordBytes(); }}},
        {SequencePolicyDefinition::keepAll(),
         {"last", 1, [](const SequenceStreamDescriptor&) { return std::make_shared<LastRecordPolicy>(); }}});
    return registry;
}

// Builds a configuration with one stream "s" of one row per record, each row two float32 values,
// or 8 bytes. The positionsPerRecord argument sets how many positions share that row; by default
// rows and positions advance together.
SequenceStoreConfiguration oneStream(SequenceCodecIdentity codec, SequencePolicyIdentity policy,
                                     std::int64_t positionsPerRecord = 1) {
    return SequenceStoreConfiguration(
        {}, {SequenceStreamDescriptor(
                "s", SequenceStreamGeometry(positionsPerRecord, 1, {SequenceComponent("k", "float32", {2})}),
                std::move(codec), std::move(policy))});
}

struct CreationCase {
    std::string name;
    // Creation is deferred so that an exception is thrown inside the assertion and not while the
    // parameter table is being built.
    std::function<Store()> create;
    std::optional<SequenceStateError> expected;  // nothing: created
};

// GoogleTest finds this by argument type and prints the case name in failure messages.
void PrintTo(const CreationCase& c, std::ostream* out) { *out << c.name; }

class ResidentCreationTest : public ::testing::TestWithParam<CreationCase> {};

TEST_P(ResidentCreationTest, RefusesWhatCannotBeHeldResident) {
    // A case with no expected error must create an empty store: no positions, no commit point
    // above zero and no arrays allocated ahead of use.
    if (!GetParam().expected) {
        const Store store = GetParam().create();
        EXPECT_EQ(store.positions(), 0);
        EXPECT_EQ(store.committedPositions(), 0);
        EXPECT_TRUE(store.residentArrays().empty());
        EXPECT_FALSE(store.isPersistent());
        return;
    }
    EXPECT_SEQUENCE_ERROR(GetParam().create(), *GetParam().expected);
}

// A block must hold whole records: 8 is two records of 4 positions, while 6 would cut the second
// in half. The policy "last" is valid in the wider registry, so its refusal here depends on the
// standard registry that is passed in.
INSTANTIATE_TEST_SUITE_P(
    Creation, ResidentCreationTest,
    ::testing::Values(
        CreationCase{"BlockOf8OverRecordsOf4",
                     [] {
                         return Store(oneStream(SequenceCodecIdentity::raw(), SequencePolicyIdentity::keepAll(), 4), 8,
                                      SequenceStateRegistry::standard());
                     },
                     std::nullopt},
        CreationCase{
            "BlockOf6OverRecordsOf4",
            [] {
                return Store(oneStream(SequenceCodecIdentity::raw(), SequencePolicyIdentity::keepAll(), 4), 6,
                             SequenceStateRegistry::standard());
            },
            SequenceStateError::invalidOperation("stream s: a block of 6 positions is not whole records of 4")},
        CreationCase{"BlockOfZero", [] { return Store(twoStreams(), 0, SequenceStateRegistry::standard()); },
                     SequenceStateError::invalidOperation("a block of 0 positions is not positive")},
        CreationCase{
            "RegisteredCodecOtherThanRaw",
            [] {
                return Store(oneStream({"zstd", 1, {}}, SequencePolicyIdentity::keepAll()), 4, widerRegistry());
            },
            SequenceStateError::configurationMismatch(
                "s", "codec", "zstd v1 is not held resident by this build; resident placement holds raw values")},
        CreationCase{
            "RawCodecWithParameters",
            [] {
                return Store(oneStream({"raw", 1, {{"level", "3"}}}, SequencePolicyIdentity::keepAll()), 4,
                             widerRegistry());
            },
            SequenceStateError::unsupportedParameters("s", "codec", "raw", "takes no parameters; given [\"level\"]")},
        CreationCase{"UnknownPolicy",
                     [] {
                         return Store(oneStream(SequenceCodecIdentity::raw(), {"last", 1, {}}), 4,
                                      SequenceStateRegistry::standard());
                     },
                     SequenceStateError::unknownPolicy("s", "last", 1)}),
    [](const auto& info) { return info.param.name; });

// Everything a refused operation must leave as it was.
struct StoreState {
    std::int64_t positions;
    std::int64_t committed;
    std::vector<std::uintptr_t> arrays;
    std::int64_t heldA;
    std::int64_t heldB;
    // The defaulted comparison covers each field, so a field added to this struct is checked by
    // the refusal tests as soon as stateOf fills it.
    bool operator==(const StoreState&) const = default;
};

// Arrays are recorded by identity, so a refused operation that swapped an array for an equal copy
// would still be noticed.
StoreState stateOf(const Store& store) {
    return {store.positions(), store.committedPositions(), arrayIdentities(store.residentArrays()), store.heldRows("a"),
            store.heldRows("b")};
}

// A store of blocks of 4 positions holding 6 positions, 5 of them committed.
Store sixPositions() {
    Store store(twoStreams(), 4, SequenceStateRegistry::standard());
    const auto& streams = store.configuration().streams();
    // Stream a gains one row per position, stream b two rows per record of 4 positions. Five
    // positions therefore give b 5 / 2 = 2 rows, and the sixth position below brings it to 3.
    // Appends must supply exactly the rows gained.
    store.append(5, {{"a", countingValues(streams[0], 5, 0)}, {"b", countingValues(streams[1], 2, 100)}});
    store.commit();
    store.append(1, {{"a", countingValues(streams[0], 1, 50)}, {"b", countingValues(streams[1], 1, 200)}});
    return store;
}

struct StateStoreRefusalCase {
    std::string name;
    std::function<void(Store&)> operation;
    SequenceStateError expected;
};

void PrintTo(const StateStoreRefusalCase& c, std::ostream* out) { *out << c.name; }

class ResidentRefusalTest : public ::testing::TestWithParam<StateStoreRefusalCase> {};

TEST_P(ResidentRefusalTest, RefusesWithItsTextAndChangesNothing) {
    Store store = sixPositions();
    // The state is taken before the call and compared after it, so a check that runs after part of
    // the change has been made fails here. Each case gets a new store, and cases cannot affect one
    // another.
    const StoreState before = stateOf(store);
    EXPECT_SEQUENCE_ERROR(GetParam().operation(store), GetParam().expected);
    EXPECT_EQ(stateOf(store), before);
}

// The configuration is static because the returned reference points into it; a local one would
// leave it dangling.
const SequenceStreamDescriptor& streamA() {
    static const SequenceStoreConfiguration configuration = twoStreams();
    return configuration.streams()[0];
}

// The cases start from 6 positions, with 6 rows in a and 3 in b. Growing to 8 positions gives b
// its fourth row, which is why leaving b out of an append of 2 is refused. An unknown stream is
// refused even when no positions are added. At 6 positions b has one complete record, so asking
// for two fails although a third row is held. The restore cases each change a single thing, block
// size or binding, so the error can name just that.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ResidentRefusalTest,
    ::testing::Values(
        StateStoreRefusalCase{"AppendNegative", [](Store& s) { s.append(-1, {}); },
                              SequenceStateError::invalidOperation("cannot append -1 positions")},
        StateStoreRefusalCase{"AppendOverflow", [](Store& s) { s.append(int64Max, {}); },
                              SequenceStateError::arithmeticOverflow("6 + 9223372036854775807 positions")},
        StateStoreRefusalCase{"AppendUnknownStream",
                              [](Store& s) {
                                  s.append(0, {{"nope", {}}});
                              },
                              SequenceStateError::invalidOperation("the store has no stream nope")},
        StateStoreRefusalCase{
            "AppendLeavesOutAStreamThatGainsRows",
            [](Store& s) {
                s.append(2, {{"a", countingValues(streamA(), 2, 0)}});
            },
            SequenceStateError::configurationMismatch("b", "append", "of 2 positions at 6 adds 1 rows; none given")},
        StateStoreRefusalCase{
            "AppendWrongArrayCount",
            [](Store& s) {
                s.append(1, {{"a", {countingRows(streamA().geometry().components()[0], 1, 0)}}});
            },
            SequenceStateError::configurationMismatch("a", "append", "takes 2 component arrays; given 1")},
        StateStoreRefusalCase{
            "AppendWrongShape",
            [](Store& s) {
                auto values = countingValues(streamA(), 1, 0);
                values[0] = countingRows(streamA().geometry().components()[0], 3, 0);
                s.append(1, {{"a", values}});
            },
            SequenceStateError::configurationMismatch("a", "append",
                                                      "component k is [3, 4] float32; expected [1, 4] float32")},
        StateStoreRefusalCase{
            "AppendWrongDtype",
            [](Store& s) {
                auto values = countingValues(streamA(), 1, 0);
                values[1] = tensor::astype(values[1], tensor::int64);
                s.append(1, {{"a", values}});
            },
            SequenceStateError::configurationMismatch("a", "append",
                                                      "component v is [1, 2] int64; expected [1, 2] int32")},
        StateStoreRefusalCase{"RecordsBeyondComplete",
                              [](Store& s) {
                                  s.read("b", SequenceRecordRanges({{0, 2}}));
                              },
                              SequenceStateError::invalidOperation("stream b: records up to 2 asked, 1 complete")},
        StateStoreRefusalCase{"RecordsOfUnknownStream", [](Store& s) { s.read("c", {}); },
                              SequenceStateError::invalidOperation("the store has no stream c")},
        StateStoreRefusalCase{"RowsBeyondHeld", [](const Store& s) { s.rows("a", 2, 7); },
                              SequenceStateError::invalidOperation("stream a: rows 2..<7 asked, 6 held")},
        StateStoreRefusalCase{"RowIndexBeyondHeld",
                              [](const Store& s) {
                                  s.rows("b", std::vector<std::int64_t>{0, 3});
                              },
                              SequenceStateError::invalidOperation("stream b: rows 3..<4 asked, 3 held")},
        StateStoreRefusalCase{"RowIndexNegative", [](const Store& s) { s.rowPieces("a", {-1}, 1); },
                              SequenceStateError::invalidOperation("stream a: rows -1..<0 asked, 6 held")},
        StateStoreRefusalCase{"RowSlicesReversed", [](const Store& s) { s.rowSlices("a", 0, 4, 3); },
                              SequenceStateError::invalidOperation("stream a: rows 4..<3 asked, 6 held")},
        StateStoreRefusalCase{"TruncateBeyond", [](Store& s) { s.truncate(7); },
                              SequenceStateError::invalidOperation("cannot truncate a store of 6 positions to 7")},
        StateStoreRefusalCase{"TruncateNegative", [](Store& s) { s.truncate(-1); },
                              SequenceStateError::invalidOperation("cannot truncate a store of 6 positions to -1")},
        StateStoreRefusalCase{
            "RestoreOtherBlockSize",
            [](Store& s) { s.restore(Store(twoStreams(), 8, SequenceStateRegistry::standard()).snapshot()); },
            SequenceStateError::configurationMismatch("*", "blockPositions", "is 8, expected 4")},
        StateStoreRefusalCase{
            "RestoreOtherBinding",
            [](Store& s) {
                s.restore(Store(twoStreams({{"model", "m2"}}), 4, SequenceStateRegistry::standard()).snapshot());
            },
            SequenceStateError::bindingMismatch("model", "m2", "m1")},
        StateStoreRefusalCase{"TermsResidentRowsOverflow",
                              [](const Store& s) { s.terms(SequenceStateTermsRequest(int64Max, 0, std::nullopt)); },
                              SequenceStateError::arithmeticOverflow("resident rows")},
        StateStoreRefusalCase{"TermsAppendOverflow",
                              [](const Store& s) { s.terms(SequenceStateTermsRequest(0, int64Max / 8, std::nullopt)); },
                              SequenceStateError::arithmeticOverflow("an append")}),
    [](const auto& info) { return info.param.name; });

// Three records are complete, but the policy offers just [2, 3). A request for [1, 3) is refused
// whole rather than trimmed to the part that is allowed.
TEST(ResidentSequenceStateStoreTest, RecordsOutsideThePolicyAreRefused) {
    Store store(oneStream(SequenceCodecIdentity::raw(), {"last", 1, {}}), 2, widerRegistry());
    store.append(3, {{"s", countingValues(store.configuration().streams()[0], 3, 0)}});
    EXPECT_EQ(store.read("s", SequenceRecordRanges({{2, 3}}))[0].shape(), (tensor::Shape{1, 2}));
    EXPECT_SEQUENCE_ERROR(
        store.read("s", SequenceRecordRanges({{1, 3}})),
        SequenceStateError::invalidOperation("stream s: records outside policy last v1's candidates"));
}

// One component of blocks of 4 rows.
class RowBlocksTest : public ::testing::Test {
protected:
    std::vector<std::int64_t> blockSizes() const {
        std::vector<std::int64_t> sizes;
        for (const auto& block : rows().blocks) sizes.push_back(block.shape(0));
        return sizes;
    }
    // An absent tail is reported as no value, which keeps "no tail" distinct from a tail with zero
    // rows.
    std::optional<std::int64_t> tailSize() const {
        return rows().tail ? std::optional<std::int64_t>(rows().tail->shape(0)) : std::nullopt;
    }
    const ResidentRowBlocks& rows() const { return store.streams()[0].components[0]; }
    void append(std::int64_t n) {
        // Each row holds two values, so the counter moves by 2n and the values keep counting
        // across appends. Row i then holds 2i and 2i + 1, whatever sizes the appends had.
        store.append(n, {{"s", countingValues(store.configuration().streams()[0], n, next)}});
        next += static_cast<std::int32_t>(2 * n);
    }
    // The float values held, row by row.
    std::vector<float> held() const {
        auto all = store.rows("s", 0, store.heldRows("s"))[0];
        // The array is evaluated before its data pointer is read. Its size counts values, not
        // rows, so 6 rows give 12 floats.
        all.eval();
        return std::vector<float>(all.data<float>(), all.data<float>() + all.size());
    }

    Store store{oneStream(SequenceCodecIdentity::raw(), SequencePolicyIdentity::keepAll()), 4,
                SequenceStateRegistry::standard()};
    std::int32_t next = 0;
};

std::vector<float> counting(std::int32_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), 0.0f);
    return values;
}

// With blocks of 4, the second append of 3 gives one row to the tail of 3, which becomes a block,
// and leaves 2 as the new tail. The append of 6 then fills that tail with 2 rows and turns the
// other 4 directly into a block. At 12 rows there is no tail left.
TEST_F(RowBlocksTest, AppendsFillTheTailThenWholeBlocksWithoutTouchingHeldBlocks) {
    append(3);
    EXPECT_EQ(blockSizes(), std::vector<std::int64_t>{});
    EXPECT_EQ(tailSize(), 3);
    append(3);
    EXPECT_EQ(blockSizes(), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(tailSize(), 2);
    const auto firstBlock = rows().blocks[0].id();
    append(6);
    EXPECT_EQ(blockSizes(), (std::vector<std::int64_t>{4, 4, 4}));
    EXPECT_EQ(tailSize(), std::nullopt);
    // Same identity, not just equal values: growing the store must not rebuild blocks that are
    // already full.
    EXPECT_EQ(rows().blocks[0].id(), firstBlock);
    append(1);
    const auto identities = arrayIdentities(store.residentArrays());
    append(3);  // exactly the tail's missing rows
    EXPECT_EQ(tailSize(), std::nullopt);
    EXPECT_EQ(blockSizes().size(), 4u);
    const auto after = arrayIdentities(store.residentArrays());
    // The first three arrays are full blocks and must be kept. The fourth was the one-row tail,
    // which the last append replaces with a full block, so it is left out of the comparison.
    EXPECT_TRUE(std::equal(identities.begin(), identities.begin() + 3, after.begin()));
    EXPECT_EQ(held(), counting(32));
    // 16 rows of two 4-byte floats make 128 bytes.
    EXPECT_EQ(store.residentBytes(), 16u * 2 * 4);
}

// With no positions added, a stream may be left out or given with zero rows, and neither may
// replace a held array. Supplying one row is refused, since the shape must match the zero rows
// gained.
TEST_F(RowBlocksTest, ZeroPositionAppendsNeedNothingOrEmptyArrays) {
    append(2);
    const auto before = arrayIdentities(store.residentArrays());
    store.append(0, {});
    store.append(0, {{"s", countingValues(store.configuration().streams()[0], 0, 0)}});
    EXPECT_SEQUENCE_ERROR(store.append(0, {{"s", countingValues(store.configuration().streams()[0], 1, 0)}}),
                          SequenceStateError::configurationMismatch(
                              "s", "append", "component k is [1, 2] float32; expected [0, 2] float32"));
    EXPECT_EQ(store.positions(), 2);
    EXPECT_EQ(arrayIdentities(store.residentArrays()), before);
}

TEST_F(RowBlocksTest, TruncationSplitsTheBlockHoldingTheCutAndLowersTheCommitPoint) {
    append(10);
    store.commit();
    append(1);
    store.truncate(10);
    EXPECT_EQ(store.committedPositions(), 10);  // above the cut: unchanged
    // The cut at 6 falls inside the block of rows 4 to 7: its first two rows become the tail and
    // everything after them is dropped. The commit point moves from 10 to 6, since it can never
    // lie above the held positions.
    store.truncate(6);
    EXPECT_EQ(store.committedPositions(), 6);
    EXPECT_EQ(blockSizes(), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(tailSize(), 2);
    EXPECT_EQ(held(), counting(12));
    // A cut on a block boundary leaves no tail at all, not an empty one.
    store.truncate(4);
    EXPECT_EQ(tailSize(), std::nullopt);
    store.truncate(0);
    EXPECT_TRUE(store.residentArrays().empty());
    EXPECT_EQ(store.heldRows("s"), 0);
}

TEST_F(RowBlocksTest, RowReadsFollowTheHostRows) {
    append(11);  // blocks [0,4) [4,8), tail [8,11)
    // The list has a repeat, a step backwards and a return to an earlier block. A piece ends
    // whenever the next index lies in another block, so row 4 forms its own piece although 5 and 6
    // share its block. Requested order and repeats are preserved.
    const std::vector<std::int64_t> indices{5, 6, 6, 1, 9, 10, 4};
    const auto pieces = store.rowPieces("s", indices, 0);
    EXPECT_EQ(pieces.size(), 4u);  // {5,6,6}, {1}, {9,10}, {4}
    auto taken = store.rows("s", indices)[0];
    taken.eval();
    std::vector<float> expected;
    // Row i was filled with 2i and 2i + 1, so index 5 must return 10 and 11.
    for (std::int64_t i : indices) expected.insert(expected.end(), {float(2 * i), float(2 * i + 1)});
    EXPECT_EQ(std::vector<float>(taken.data<float>(), taken.data<float>() + taken.size()), expected);

    // A whole block comes back as the block itself; other pieces are slices.
    const auto slices = store.rowSlices("s", 0, 3, 11);
    ASSERT_EQ(slices.size(), 3u);
    EXPECT_EQ(slices[1].id(), rows().blocks[1].id());
    EXPECT_EQ(slices[0].shape(0), 1);
    EXPECT_EQ(slices[2].shape(0), 3);
    // A range that matches one block exactly returns that block's array with no copy.
    EXPECT_EQ(store.rows("s", 4, 8)[0].id(), rows().blocks[1].id());
    // An empty range is valid and keeps the row shape, so a caller can treat the result like any
    // other.
    EXPECT_EQ(store.rows("s", 5, 5)[0].shape(), (tensor::Shape{0, 2}));
}

TEST(ResidentSequenceStateStoreTest, RecordsReadOnlyCompleteRecords) {
    Store store(twoStreams(), 4, SequenceStateRegistry::standard());
    // Reading no ranges from an empty store still gives one array per component, with zero rows
    // and the right element type.
    const auto empty = store.read("b", {});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].shape(), (tensor::Shape{0, 3}));
    EXPECT_EQ(empty[0].dtype(), tensor::uint8);

    const auto& streams = store.configuration().streams();
    // Seven positions give b 7 / 2 = 3 rows. Its second record needs position 8, so the third row
    // is held but cannot be read as a record.
    store.append(7, {{"a", countingValues(streams[0], 7, 0)}, {"b", countingValues(streams[1], 3, 0)}});
    EXPECT_EQ(store.heldRows("b"), 3);  // one record and the partial record's share
    EXPECT_EQ(store.read("b", SequenceRecordRanges({{0, 1}}))[0].shape(), (tensor::Shape{2, 3}));
    EXPECT_SEQUENCE_ERROR(store.read("b", SequenceRecordRanges({{0, 2}})),
                          SequenceStateError::invalidOperation("stream b: records up to 2 asked, 1 complete"));
    // In stream a a record is one row, and separate ranges are joined in order. Rows 0, 1, 5 and 6
    // of the two-value component give 0 to 3 and then 10 to 13.
    const auto records = store.read("a", SequenceRecordRanges({{0, 2}, {5, 7}}));
    ASSERT_EQ(records.size(), 2u);
    auto v = records[1];
    v.eval();
    EXPECT_EQ(std::vector<std::int32_t>(v.data<std::int32_t>(), v.data<std::int32_t>() + v.size()),
              (std::vector<std::int32_t>{0, 1, 2, 3, 10, 11, 12, 13}));
}

TEST(ResidentSequenceStateStoreTest, RestoreBringsBackPositionsCommitPointAndRows) {
    Store store = sixPositions();
    const auto snapshot = store.snapshot();
    const auto held = arrayIdentities(store.residentArrays());
    // Commit, truncate and append each change the store after the snapshot, so restore has to
    // bring back the commit point and the dropped rows as well as the position count.
    store.commit();
    store.truncate(2);
    // Going from 2 to 3 positions leaves b at one row, so b may be left out of this append.
    store.append(1, {{"a", countingValues(streamA(), 1, 9)}});
    store.restore(snapshot);
    EXPECT_EQ(store.positions(), 6);
    EXPECT_EQ(store.committedPositions(), 5);
    // Identical arrays show that the snapshot holds on to the arrays themselves and that later
    // changes did not write into them.
    EXPECT_EQ(arrayIdentities(store.residentArrays()), held);

    // A copy shares the arrays and changes on its own.
    Store copy = store;
    copy.truncate(0);
    EXPECT_EQ(store.positions(), 6);
    EXPECT_EQ(arrayIdentities(store.residentArrays()), held);
}

struct TermsCase {
    std::string name;
    SequenceStateTermsRequest request;
    std::uint64_t resident;
    std::uint64_t transient;
};

void PrintTo(const TermsCase& c, std::ostream* out) { *out << c.name; }

class ResidentTermsTest : public ::testing::TestWithParam<TermsCase> {};

// Stream a: 24 B a row, one row a position; stream b: 3 B a row, 6 B a record of 4 positions.
// Blocks of 8 positions: 8 rows of a, 4 rows of b.
TEST_P(ResidentTermsTest, PricesTheResidentPlacement) {
    // Blocks of 8 positions are two whole records of b, which satisfies the rule that a block must
    // not split a record.
    const Store store(twoStreams(), 8, SequenceStateRegistry::standard());
    const SequenceStateTerms terms = store.terms(GetParam().request);
    EXPECT_EQ(terms.placement, SequencePlacementKind::resident);
    EXPECT_EQ(terms.residentBytes, GetParam().resident);
    EXPECT_EQ(terms.transientBytes, GetParam().transient);
    // Resident rows live in memory, so stored bytes and per-token reads and writes are zero for
    // each request.
    EXPECT_EQ(terms.storedBytes, 0u);
    EXPECT_EQ(terms.readBytesPerToken, 0u);
    EXPECT_EQ(terms.readsPerToken, 0u);
    EXPECT_EQ(terms.writeBytesPerCommittedPosition, 0u);
}

// The first case totals 240 + 15 = 255 resident bytes and 168 + 240 + 9 + 12 = 429 transient
// bytes. With no record count given, all complete records are priced; the second case prices just
// one. A pass of 3 positions can add 2 rows to b, depending on where it starts, so the larger
// number is used. The empty store still has a transient cost of 177 bytes, for a tail one row
// short of a block in each stream.
INSTANTIATE_TEST_SUITE_P(Terms, ResidentTermsTest,
                         ::testing::Values(
                             // a: 10 rows, 7 transient rows, 10 records; b: 5 rows, 3 transient rows, 2 records.
                             TermsCase{"NoPassEveryRecord", SequenceStateTermsRequest(10, 0, std::nullopt),
                                       10 * 24 + 5 * 3, 7 * 24 + 10 * 24 + 3 * 3 + 2 * 6},
                             // a: 8 + 3 - 1 rows, 1 record; b: 4 + 2 - 1 rows, 1 record.
                             TermsCase{"PassOfThreeOneRecord", SequenceStateTermsRequest(10, 3, 1), 10 * 24 + 5 * 3,
                                       10 * 24 + 24 + 5 * 3 + 6},
                             TermsCase{"Empty", SequenceStateTermsRequest(0, 0, std::nullopt), 0, 7 * 24 + 3 * 3}),
                         [](const auto& info) { return info.param.name; });

TEST(RawSequenceArrayCodecTest, EncodesRecordMajorBytesAndDecodesThemBack) {
    const RawSequenceArrayCodec codec;
    EXPECT_EQ(codec.definition(), SequenceCodecIdentity::raw());
    EXPECT_TRUE(codec.isLossless());
    // Two rows per record: x takes 2 x 2 = 4 bytes and y takes 2 x 4 = 8 bytes, so a record is 12
    // bytes.
    const SequenceStreamGeometry geometry(1, 2,
                                          {SequenceComponent("x", "uint8", {2}), SequenceComponent("y", "int32", {1})});
    // Two records of two rows: x rows [0 1] [2 3] [4 5] [6 7], y rows 100 101 102 103.
    const std::vector<tensor::array> arrays{countingRows(geometry.components()[0], 4, 0),
                                            countingRows(geometry.components()[1], 4, 100)};
    const SequenceBytes bytes = codec.encode(arrays, 2, geometry);
    // Each record is written whole before the next, with its x rows followed by its y rows. The
    // int32 values appear with the low byte first, so 100 is stored as 100, 0, 0, 0.
    EXPECT_EQ(bytes, (SequenceBytes{0, 1, 2, 3, 100, 0, 0, 0, 101, 0, 0, 0, 4, 5, 6, 7, 102, 0, 0, 0, 103, 0, 0, 0}));
    const auto decoded = codec.decode(bytes, 2, geometry);
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1].dtype(), tensor::int32);
    // Encoding the decoded arrays again compares all components at once, without reading each
    // array's values here.
    EXPECT_EQ(codec.encode(decoded, 2, geometry), bytes);

    EXPECT_TRUE(
        codec
            .encode({countingRows(geometry.components()[0], 0, 0), countingRows(geometry.components()[1], 0, 0)}, 0,
                    geometry)
            .empty());
    // No bytes and no records still decode to one array per component, with zero rows and the
    // usual row shape.
    const auto none = codec.decode({}, 0, geometry);
    EXPECT_EQ(none[0].shape(), (tensor::Shape{0, 2}));
    EXPECT_EQ(none[1].shape(), (tensor::Shape{0, 1}));

    EXPECT_SEQUENCE_ERROR(codec.encode(arrays, -1, geometry), SequenceStateError::invalidOperation("-1 records"));
    // Two rows per record would push the row count past the int64 range. The overflow is reported
    // instead of a mismatch with the empty input's length.
    EXPECT_SEQUENCE_ERROR(codec.decode({}, int64Max, geometry),
                          SequenceStateError::arithmeticOverflow("rows of 9223372036854775807 records"));
    // One record calls for 2 rows but the arrays hold 4; extra rows are refused, not ignored.
    EXPECT_SEQUENCE_ERROR(
        codec.encode(arrays, 1, geometry),
        SequenceStateError::configurationMismatch("*", "encode", "component x is [4, 2] uint8; expected [2, 2] uint8"));
    // The input must be exactly records times 12 bytes, so 5 bytes cannot make one record.
    EXPECT_SEQUENCE_ERROR(codec.decode(SequenceBytes(5), 1, geometry),
                          SequenceStateError::invalidOperation("raw codec: 5 B are not 1 records of 12 B"));
}

}  // namespace
}  // namespace corvane
