/*
 * Checks how a store serves record reads from three places (complete blocks on disk, the committed
 * tail and appended records not yet committed) and how it prices those reads. The tests append
 * through `advance`, whose contents follow from stream name and record index, so `records` can
 * recompute the expected bytes. The read counters add up over a store's life and show what reached
 * a file and which digests were checked. The fixture's `configuration` and `options` are handed
 * over in `create`, so a test that changes them must do so first.
 */
#include "storage/tests/sequence_state_file_store_support.hpp"

namespace corvane {
namespace {

using E = SequenceStateError;
using namespace sequence_test;

using SequenceStateFileStoreReadTest = FileStoreTest;
using Ranges = std::vector<SequenceRecordRange>;

TEST_F(SequenceStateFileStoreReadTest, ReadsFromBlocksTailAndPendingInRecordOrder) {
    auto store = create();
    advance(*store, 10);
    store->commit();
    advance(*store, 5);
    // kv: blocks 0 and 1 on disk, records 8 and 9 in the tail, 10 to 14 pending.
    const SequenceRecordRanges ranges(Ranges{{1, 2}, {3, 9}, {12, 15}});
    // Ranges are half-open: {1, 2}, {3, 9} and {12, 15} ask for record 1, records 3 to 8 and
    // records 12 to 14, ten records or 80 bytes joined without gaps.
    SequenceBytes expected = records("kv", 1, 2);
    for (auto [from, to] : {std::pair{3, 9}, std::pair{12, 15}}) {
        const auto part = records("kv", from, to);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(store->read("kv", ranges), expected);
    EXPECT_EQ(store->counters().recordReads, 1U);  // blocks 0 and 1 in one run of 64 bytes
    EXPECT_EQ(store->counters().recordReadBytes, 64U);
    EXPECT_EQ(store->counters().digestReads, 1U);
    EXPECT_EQ(store->counters().blocksVerified, 2U);
    // The largest read is that of the digests: two 64-byte entries make 128 bytes, more than the
    // 64-byte read limit that bounds the run of records.
    EXPECT_EQ(store->counters().largestRead, 128U);
    // 15 positions give ssm 15 / 4 = 3 records, too few for a block of 4, so this read adds
    // nothing from disk.
    EXPECT_EQ(store->read("ssm", SequenceRecordRanges(Ranges{{0, 3}})), records("ssm", 0, 3));
}

TEST_F(SequenceStateFileStoreReadTest, MemoryAndEmptyReadsTouchNoFile) {
    auto store = create();
    advance(*store, 10);
    store->commit();
    advance(*store, 3);
    EXPECT_TRUE(store->read("kv", SequenceRecordRanges()).empty());
    EXPECT_EQ(store->read("kv", SequenceRecordRanges(Ranges{{8, 13}})), records("kv", 8, 13));
    EXPECT_EQ(store->read("ssm", SequenceRecordRanges(Ranges{{0, 3}})), records("ssm", 0, 3));
    EXPECT_EQ(store->counters(), Store::ReadCounters{});
}

TEST_F(SequenceStateFileStoreReadTest, RefusesRecordsTheStreamDoesNotHold) {
    auto store = create();
    advance(*store, 6);
    store->commit();
    advance(*store, 1);
    // Seven positions give kv seven records but ssm only 7 / 4 = 1; record 6 is still pending and
    // readable.
    EXPECT_EQ(store->read("kv", SequenceRecordRanges(Ranges{{6, 7}})), record("kv", 6));
    EXPECT_SEQUENCE_ERROR(store->read("kv", SequenceRecordRanges(Ranges{{6, 8}})),
                          E::invalidOperation("stream kv: records up to 8 asked, 7 held"));
    EXPECT_SEQUENCE_ERROR(store->read("ssm", SequenceRecordRanges(Ranges{{0, 2}})),
                          E::invalidOperation("stream ssm: records up to 2 asked, 1 held"));
    // The stream name is checked even when no record is asked for.
    EXPECT_SEQUENCE_ERROR(store->read("none", SequenceRecordRanges()),
                          E::invalidOperation("the store has no stream none"));
    EXPECT_EQ(store->counters(), Store::ReadCounters{});
}

TEST_F(SequenceStateFileStoreReadTest, RefusesRecordsOutsideThePolicysCandidates) {
    // The test's streams name policy keep-all v1, so registering this factory under that id puts
    // the narrower policy in place.
    SequenceStateRegistry registry(
        {SequenceCodecDefinition::raw()},
        {{"keep-all", 1, [](const SequenceStreamDescriptor&) -> std::shared_ptr<const SequencePolicy> {
              // Keeps only the last two complete records readable.
              struct LastTwo final : SequencePolicy {
                  const SequencePolicyIdentity& identity() const override { return SequencePolicyIdentity::keepAll(); }
                  bool keepsEveryRecord() const override { return false; }
                  SequenceRecordRanges candidateRanges(std::int64_t held) const override {
                      // The clamp matters while fewer than two records are held: with 1 held, the
                      // range is {0, 1} and not {-1, 1}.
                      return SequenceRecordRanges(Ranges{{std::max<std::int64_t>(0, held - 2), held}});
                  }
              };
              return std::make_shared<LastTwo>();
          }}});
    auto store = Store::create(directory, configuration, registry, options);
    advance(*store, 5);
    EXPECT_EQ(store->read("kv", SequenceRecordRanges(Ranges{{3, 5}})), records("kv", 3, 5));
    // With 5 held the candidates are {3, 5}. Record 3 is allowed, but record 2 alone is enough to
    // refuse the whole read.
    EXPECT_SEQUENCE_ERROR(store->read("kv", SequenceRecordRanges(Ranges{{2, 4}})),
                          E::invalidOperation("stream kv: records outside policy keep-all v1's candidates"));
}

// r = 16 and a read limit of three strides: ten blocks come back in runs of 3, 3, 3 and 1.
TEST_F(SequenceStateFileStoreReadTest, ReadsRunsOfAtMostTheReadLimitAndVerifiesOnce) {
    configuration = SequenceStoreConfiguration({}, {stream("kv", 1, 1, {component("k", "uint8", {8})})});
    options = {16, 16, 3 * 128};
    auto store = create();
    advance(*store, 170);
    store->commit();
    const SequenceRecordRanges all(Ranges{{0, 160}});
    EXPECT_EQ(store->read("kv", all), records("kv", 0, 160));
    auto counters = store->counters();
    EXPECT_EQ(counters.recordReads, 4U);
    EXPECT_EQ(counters.recordReadBytes, 3U * (2 * 128 + 128) + 128U);
    EXPECT_EQ(counters.digestReads, 4U);
    EXPECT_EQ(counters.digestReadBytes, 10U * 64U);
    EXPECT_EQ(counters.largestRead, 384U);
    EXPECT_EQ(counters.blocksVerified, 10U);
    EXPECT_EQ(store->read("kv", all), records("kv", 0, 160));
    // The second pass reads the records again, in four more runs, but no digests: verified blocks
    // stay marked as such.
    EXPECT_EQ(store->counters().recordReads, 8U);
    EXPECT_EQ(store->counters().digestReads, 4U);
    EXPECT_EQ(store->counters().blocksVerified, 10U);

    // Scattered records read only the blocks that hold them.
    EXPECT_EQ(store->read("kv", SequenceRecordRanges::fromIndices({5, 80, 81, 165})), [&] {
        SequenceBytes expected = record("kv", 5);
        for (std::int64_t i : {80, 81, 165}) {
            const auto one = record("kv", i);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        return expected;
    }());
    // Record 5 is in block 0, 80 and 81 share block 5, and 165 is in the tail that starts at 160:
    // two more reads.
    EXPECT_EQ(store->counters().recordReads, 10U);
}

TEST_F(SequenceStateFileStoreReadTest, ADamagedBlockFailsItsFirstReadAndKeepsEarlierBlocksVerified) {
    auto store = create();
    advance(*store, 12);
    store->commit();
    flip("kv.records", 16384 + 32 + 7);  // block 1, read in one run with block 0
    EXPECT_SEQUENCE_ERROR(store->read("kv", SequenceRecordRanges(Ranges{{0, 8}})), E::digestMismatch("kv", 1));
    // Block 0 passed before block 1 failed, and it keeps that result although the call as a whole
    // threw.
    EXPECT_EQ(store->counters().blocksVerified, 1U);
    EXPECT_TRUE(store->stream("kv").isVerified(0));
    EXPECT_FALSE(store->stream("kv").isVerified(1));
    EXPECT_EQ(store->read("kv", SequenceRecordRanges(Ranges{{0, 4}})), records("kv", 0, 4));
    // Record 5 is intact, since the flipped byte lies in record 4, but a digest covers the whole
    // block.
    EXPECT_SEQUENCE_ERROR(store->read("kv", SequenceRecordRanges(Ranges{{5, 6}})), E::digestMismatch("kv", 1));
}

// One stream of 4,096-byte records, 16 a block, aligned to 4,096, read limit 1 MiB, priced at
// 100 positions, 1 position a pass and every record a token.
TEST_F(SequenceStateFileStoreReadTest, PricesThePagedPlacement) {
    configuration = SequenceStoreConfiguration({}, {stream("kv", 1, 1, {component("k", "float32", {1024})})});
    options = {16, 4096, 1048576};
    auto store = create();
    const auto terms = store->terms(SequenceStateTermsRequest(100, 1, std::nullopt));
    // 100 records fill 6 blocks and start a seventh. Resident: 15 x 4,096 + 8. Stored: 16,384 of
    // header, 409,600 of records and 64 + 6 x 64 of digests. A token reads 7 x (65,536 + 64) bytes
    // in 14 reads.
    EXPECT_EQ(terms, (SequenceStateTerms{SequencePlacementKind::paged, 61448, 426432, 459200, 14, 4160, 872896}));

    // A selection caps the blocks one token reads.
    const auto selected = store->terms(SequenceStateTermsRequest(100, 1, 2));
    EXPECT_EQ(selected.readsPerToken, 4U);
    EXPECT_EQ(selected.readBytesPerToken, 2U * 65600U);
    // One appended record, two blocks, the two selected records and two digest entries.
    EXPECT_EQ(selected.transientBytes, 4096U + 131072U + 8192U + 128U);
    EXPECT_EQ(store->terms(SequenceStateTermsRequest(0, 0, std::nullopt)),
              (SequenceStateTerms{SequencePlacementKind::paged, 61440, 16384 + 64, 0, 0, 4160, 0}));
    EXPECT_SEQUENCE_ERROR(store->terms(SequenceStateTermsRequest(INT64_MAX, 1, 0)),
                          E::arithmeticOverflow("stored bytes"));
    EXPECT_SEQUENCE_ERROR(store->terms(SequenceStateTermsRequest(1, INT64_MAX, 0)), E::arithmeticOverflow("an append"));
}

TEST_F(SequenceStateFileStoreReadTest, SumsTermsOverStreams) {
    auto store = create();
    // Below, n is the records held, c the complete blocks and k the blocks counting a partly
    // filled one.
    const auto terms = store->terms(SequenceStateTermsRequest(10, 4, std::nullopt));
    // kv: n 10, c 2, k 3; ssm: n 2, c 0, k 1.
    EXPECT_EQ(terms.residentBytes, (3U * 8U + 8U) + (3U * 4U + 8U));
    EXPECT_EQ(terms.storedBytes, (16384U + 2U * 32U + 16U + 64U + 128U) + (16384U + 8U + 64U));
    EXPECT_EQ(terms.readsPerToken, 2U * 3U + 2U * 1U);
    EXPECT_EQ(terms.readBytesPerToken, 3U * 96U + 1U * 80U);
    EXPECT_EQ(terms.writeBytesPerCommittedPosition, 72U + 68U);
    // kv's block buffer stops at the read limit of 64 bytes instead of 3 x 32 = 96, and so needs
    // only two digest entries.
    EXPECT_EQ(terms.transientBytes, (32U + 64U + 80U + 128U) + (4U + 16U + 8U + 64U));
}

}  // namespace
}  // namespace corvane
