/*
 * Exercises the operations that change a file store: append, commit, truncate, snapshot and
 * restore. Appended records wait in memory as pending until a commit writes them to the stream
 * files and then puts a new manifest in force, which raises the generation. The manifest decides
 * what is committed, so the tests stop or break an operation before and after that step and check
 * that counts, files and a reopened store still agree. Two streams run throughout: kv takes one
 * 8-byte record a position, ssm one 4-byte record every 4 positions, and both group 4 records into
 * a block.
 */
#include "storage/tests/sequence_state_file_store_support.hpp"

namespace corvane {
namespace {

using E = SequenceStateError;
using namespace sequence_test;
namespace format = SequenceStateFileFormat;

using SequenceStateFileStoreChangesTest = FileStoreTest;

// Gives the manifest as raw text, so that comparing two readings shows a change in any field, the
// generation included.
std::string manifestText(const std::filesystem::path& directory) { return readText(directory / "manifest.json"); }

TEST_F(SequenceStateFileStoreChangesTest, AppendTakesExactlyWhatThePositionsComplete) {
    auto store = create();
    // Appending zero positions with no bytes is allowed and leaves the count alone.
    store->append(0, {});
    EXPECT_EQ(store->positions(), 0);
    // Bytes that no position accounts for are refused: 0 positions complete 0 records, so the 8
    // bytes of one kv record are too many.
    EXPECT_SEQUENCE_ERROR(
        store->append(0, {{"kv", record("kv", 0)}}),
        E::configurationMismatch("kv", "append", "of 0 positions at 0 adds 0 records, 0 B; given 8 B"));
    EXPECT_SEQUENCE_ERROR(store->append(-1, {}), E::invalidOperation("cannot append -1 positions"));
    // An unknown stream is named before any byte count is compared.
    EXPECT_SEQUENCE_ERROR(store->append(1, {{"zz", {}}, {"kv", {}}}),
                          E::invalidOperation("the store has no stream zz"));
    // A stream left out of the map counts as given 0 bytes, which is an error once the positions
    // complete a record in it.
    EXPECT_SEQUENCE_ERROR(
        store->append(1, {}),
        E::configurationMismatch("kv", "append", "of 1 positions at 0 adds 1 records, 8 B; given 0 B"));

    // ssm holds one record every 4 positions: 3 positions add none to it, 2 more add one.
    store->append(3, {{"kv", records("kv", 0, 3)}});
    // The count of new records depends on where the append starts: ssm has 3 / 4 = 0 records
    // before and 5 / 4 = 1 after, so these 2 positions owe it one 4-byte record.
    EXPECT_SEQUENCE_ERROR(
        store->append(2, {{"kv", records("kv", 3, 5)}}),
        E::configurationMismatch("ssm", "append", "of 2 positions at 3 adds 1 records, 4 B; given 0 B"));
    // The kv bytes of the refused append were correct, yet nothing of it is kept: an append takes
    // effect for both streams or for neither.
    EXPECT_EQ(store->positions(), 3);
    EXPECT_TRUE(store->stream("ssm").pending().empty());
    store->append(2, {{"kv", records("kv", 3, 5)}, {"ssm", record("ssm", 0)}});
    EXPECT_EQ(store->positions(), 5);
    EXPECT_EQ(store->committedPositions(), 0);
    EXPECT_EQ(store->stream("kv").pending(), records("kv", 0, 5));
    EXPECT_EQ(store->stream("ssm").pending(), record("ssm", 0));
    // The sum 5 + INT64_MAX is reported as an overflow before the missing stream bytes are.
    EXPECT_SEQUENCE_ERROR(store->append(INT64_MAX, {}), E::arithmeticOverflow("5 + 9223372036854775807 positions"));
}

TEST_F(SequenceStateFileStoreChangesTest, CommitWritesBlocksEntriesAndTheManifest) {
    auto store = create();
    // Four positions give kv 4 records, exactly one block, and ssm a single record that stays in a
    // partial block. Both forms of committed data are thus covered by one commit.
    advance(*store, 4);
    store->commit();
    EXPECT_EQ(store->generation(), 1);
    EXPECT_EQ(store->committedPositions(), 4);

    // One complete kv block: one entry at offset 64, no tail in the manifest.
    const auto block = records("kv", 0, 4);
    const auto blockDigest = format::sha256(block);
    // The chain starts from the zero digest and takes in one block digest at a time, so its last
    // value stands for the complete blocks in their order.
    const auto chain = format::chainStep(format::zeroDigest, blockDigest);
    const auto digests = readFile(file("kv.digests"));
    // A digests file is a 64-byte header followed by 64 bytes for a complete block: the block's
    // digest, then the chain after it. One block gives 64 + 64 = 128.
    ASSERT_EQ(digests.size(), 128U);
    EXPECT_TRUE(std::equal(blockDigest.begin(), blockDigest.end(), digests.begin() + 64));
    EXPECT_TRUE(std::equal(chain.begin(), chain.end(), digests.begin() + 96));
    const auto recordsFile = readFile(file("kv.records"));
    // Records follow a 16384-byte header without gaps, and one kv block is 4 * 8 = 32 bytes.
    ASSERT_EQ(recordsFile.size(), 16384U + 32U);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), recordsFile.begin() + 16384));

    const auto manifest = SequenceStateManifest::parse(readFile(file("manifest.json")), path("manifest.json"));
    EXPECT_EQ(manifest.generation, 1);
    EXPECT_EQ(manifest.committedPositions, 4);
    EXPECT_EQ(manifest.streams[0].records, 4);
    EXPECT_EQ(manifest.streams[0].chainSHA256, format::hexText(chain));
    EXPECT_FALSE(manifest.streams[0].tailSHA256.has_value());
    EXPECT_EQ(manifest.streams[1].records, 1);
    // The partial block has no entry in the digests file, so its digest is kept in the manifest
    // instead.
    EXPECT_EQ(manifest.streams[1].tailSHA256, format::hexText(format::sha256(record("ssm", 0))));
    // The snapshot is the committed manifest itself, as a value.
    EXPECT_EQ(manifest, store->snapshot());

    // Nothing new: no file touched, generation kept.
    const auto text = manifestText(directory);
    store->commit();
    EXPECT_EQ(store->generation(), 1);
    EXPECT_EQ(manifestText(directory), text);

    // Positions that complete no record still move the committed count.
    advance(*store, 0);
    store->append(0, {});
    store->commit();
    EXPECT_EQ(store->generation(), 1);
    // The fifth position adds a kv record but none to ssm, and so do the sixth and seventh: 7 / 4
    // is still 1. Both commits count, which takes the generation from 1 to 3.
    advance(*store, 1);
    store->commit();
    advance(*store, 2);
    store->commit();
    EXPECT_EQ(store->generation(), 3);
    EXPECT_EQ(store->committedPositions(), 7);
}

TEST_F(SequenceStateFileStoreChangesTest, CommittedStateSurvivesReopenAcrossManyCommits) {
    {
        auto store = create();
        // The steps sum to 27 and stop both on and off block boundaries. The first two commits end
        // at 1 and 4 positions, so the second fills up a kv block whose first record was already
        // committed as a tail.
        for (int step : {1, 3, 2, 7, 1, 4, 9}) {
            advance(*store, step);
            store->commit();
        }
    }
    // The first store went out of scope above, so what is read here comes from the files.
    auto store = reopen();
    EXPECT_EQ(store->committedPositions(), 27);
    EXPECT_EQ(store->generation(), 7);
    EXPECT_EQ(store->read("kv", SequenceRecordRanges({{0, 27}})), records("kv", 0, 27));
    EXPECT_EQ(store->read("ssm", SequenceRecordRanges({{0, 6}})), records("ssm", 0, 6));
    // The numbers after the name are records, complete blocks and records in the tail: 27 = 6 * 4
    // + 3 for kv, and 27 / 4 = 6 = 1 * 4 + 2 for ssm.
    EXPECT_EQ(store->verify(), (std::vector<Store::Verification>{{"kv", 27, 6, 3}, {"ssm", 6, 1, 2}}));
}

TEST_F(SequenceStateFileStoreChangesTest, ACommitStoppedBeforeItsManifestChangesNothingAndRepeats) {
    auto store = create();
    advance(*store, 6);
    store->commit();
    advance(*store, 5);
    const auto manifest = manifestText(directory);
    try {
        // Passing false makes the commit throw just before the step that would put the new
        // manifest in force, with stream data already written.
        store->commit(false);
        ADD_FAILURE() << "the commit did not stop";
    } catch (const Store::CommitFault& fault) {
        EXPECT_EQ(fault, Store::CommitFault::beforeManifest());
    }
    EXPECT_EQ(manifestText(directory), manifest);
    // The counts in memory must not run ahead of the manifest, and the records must stay pending,
    // or the commit could not be repeated.
    EXPECT_EQ(store->committedPositions(), 6);
    EXPECT_EQ(store->generation(), 1);
    EXPECT_EQ(store->stream("kv").committedRecords(), 6);
    EXPECT_EQ(store->stream("kv").pending(), records("kv", 6, 11));
    // Repeating writes the same bytes at the same offsets and takes effect.
    store->commit();
    EXPECT_EQ(store->committedPositions(), 11);
    // Dropping the store before reopening makes the check depend on the files alone.
    store.reset();
    EXPECT_EQ(reopen()->read("kv", SequenceRecordRanges({{0, 11}})), records("kv", 0, 11));
}

TEST_F(SequenceStateFileStoreChangesTest, AFailedWriteLeavesTheStoreAsItWas) {
    auto store = create();
    advance(*store, 3);
    store->commit();
    advance(*store, 6);
    // The descriptor the store already holds is made unwritable, and the returned function undoes
    // that. The failure therefore comes from the write itself and not from opening the file.
    const auto makeWritable = makeReadOnly(store->stream("kv").recordsFD(), path("kv.records"));
    const auto error = storageErrorOf([&] { store->commit(); });
    ASSERT_TRUE(posixCase(error));
    EXPECT_EQ(posixCase(error)->operation, "pwrite");
    EXPECT_EQ(posixCase(error)->path, path("kv.records"));
    // The six new positions are still there as pending: 9 held, 3 committed.
    EXPECT_EQ(store->committedPositions(), 3);
    EXPECT_EQ(store->positions(), 9);
    EXPECT_EQ(store->generation(), 1);
    // Once writing works again, a plain second commit is enough, with no need to append the
    // records anew.
    makeWritable();
    store->commit();
    store.reset();
    auto reopened = reopen();
    EXPECT_EQ(reopened->committedPositions(), 9);
    EXPECT_EQ(reopened->read("kv", SequenceRecordRanges({{0, 9}})), records("kv", 0, 9));
}

TEST_F(SequenceStateFileStoreChangesTest, TruncationAboveTheCommittedCountOnlyDropsPending) {
    auto store = create();
    advance(*store, 6);
    store->commit();
    advance(*store, 7);
    const auto manifest = manifestText(directory);
    // The current count, 6 + 7 = 13, is the upper limit and is accepted as a cut that removes
    // nothing.
    store->truncate(13);
    EXPECT_EQ(store->positions(), 13);
    EXPECT_SEQUENCE_ERROR(store->truncate(14), E::invalidOperation("cannot truncate a store of 13 positions to 14"));
    EXPECT_SEQUENCE_ERROR(store->truncate(-1), E::invalidOperation("cannot truncate a store of 13 positions to -1"));
    // At 9 positions ssm keeps 9 / 4 = 2 records. Record 0 was committed at 6 positions, so record
    // 1 is the one left pending.
    store->truncate(9);
    EXPECT_EQ(store->positions(), 9);
    EXPECT_EQ(store->stream("kv").pending(), records("kv", 6, 9));
    EXPECT_EQ(store->stream("ssm").pending(), record("ssm", 1));
    // Cutting exactly to the committed count empties the pending records without a new manifest,
    // so the generation stays at 1.
    store->truncate(6);
    EXPECT_TRUE(store->stream("kv").pending().empty());
    EXPECT_TRUE(store->stream("ssm").pending().empty());
    EXPECT_EQ(store->committedPositions(), 6);
    EXPECT_EQ(store->generation(), 1);
    EXPECT_EQ(manifestText(directory), manifest);
}

TEST_F(SequenceStateFileStoreChangesTest, TruncationIntoAnOlderBlockRebuildsItsTail) {
    auto store = create();
    advance(*store, 14);
    store->commit();
    // Kept so that the reads and checks made by the truncation can be counted as differences.
    const auto countersBefore = store->counters();
    // kv: 14 records, blocks 0..2 complete; cutting to 6 puts the tail inside block 1.
    store->truncate(6);
    EXPECT_EQ(store->positions(), 6);
    EXPECT_EQ(store->committedPositions(), 6);
    // A cut below the committed count is itself a committed change and takes a new generation.
    EXPECT_EQ(store->generation(), 2);
    // Block 1 held records 4 to 7. Two of them survive, and they become the tail in memory that
    // later appends build on.
    EXPECT_EQ(store->stream("kv").tail(), records("kv", 4, 6));
    // With block 1 no longer complete, the chain goes back to its value after block 0.
    EXPECT_EQ(store->stream("kv").chain(), format::chainStep(format::zeroDigest, format::sha256(records("kv", 0, 4))));
    // One read and one block check suffice: kv's block 1 has to come from disk, while the 3 ssm
    // records were still a partial block.
    EXPECT_EQ(store->counters().recordReads, countersBefore.recordReads + 1);
    EXPECT_EQ(store->counters().blocksVerified, countersBefore.blocksVerified + 1);
    // Six records of 8 bytes are one block of 32 and a tail of 16.
    EXPECT_EQ(length("kv.records"), 16384 + 32 + 16);
    EXPECT_EQ(length("kv.digests"), 64 + 64);
    EXPECT_EQ(length("ssm.records"), 16384 + 4);

    // New contents after the cut replace the old ones for good.
    advance(*store, 5, 1);
    store->commit();
    store.reset();
    auto reopened = reopen();
    // 6 + 5 = 11 positions: kv has 2 blocks and 3 tail records, ssm 11 / 4 = 2 records and no
    // complete block.
    EXPECT_EQ(reopened->verify(), (std::vector<Store::Verification>{{"kv", 11, 2, 3}, {"ssm", 2, 0, 2}}));
    auto expected = records("kv", 0, 6);
    const auto rewritten = records("kv", 6, 11, 1);
    expected.insert(expected.end(), rewritten.begin(), rewritten.end());
    EXPECT_EQ(reopened->read("kv", SequenceRecordRanges({{0, 11}})), expected);

    // Cutting to nothing leaves the headers alone and sets the chain back to its starting value.
    reopened->truncate(0);
    EXPECT_EQ(reopened->committedPositions(), 0);
    EXPECT_EQ(length("kv.records"), 16384);
    EXPECT_EQ(length("kv.digests"), 64);
    EXPECT_TRUE(reopened->stream("kv").tail().empty());
    EXPECT_EQ(reopened->stream("kv").chain(), format::zeroDigest);
}

TEST_F(SequenceStateFileStoreChangesTest, ATruncationOfADamagedBlockFailsWithoutChange) {
    auto store = create();
    advance(*store, 14);
    store->commit();
    // This byte lies in kv's block 1, the block that a cut to 6 must read back to build its tail.
    flip("kv.records", 16384 + 32 + 1);
    const auto manifest = manifestText(directory);
    // The block is checked against its digest before the new manifest is written, which is why the
    // old state can stay in force.
    EXPECT_SEQUENCE_ERROR(store->truncate(6), E::digestMismatch("kv", 1));
    EXPECT_EQ(store->committedPositions(), 14);
    EXPECT_EQ(manifestText(directory), manifest);
}

// After the truncation's manifest is in force the store follows it even when a cut fails, so that
// a later commit writes a manifest that agrees with its own positions.
TEST_F(SequenceStateFileStoreChangesTest, AFailedCutAfterTheManifestKeepsTheStoreConsistent) {
    auto store = create();
    advance(*store, 14);
    store->commit();
    const auto makeWritable = makeReadOnly(store->stream("ssm").recordsFD(), path("ssm.records"));
    const auto error = storageErrorOf([&] { store->truncate(6); });
    ASSERT_TRUE(posixCase(error));
    // The step that fails is the shortening of the file, which comes after the manifest for 6
    // positions has taken effect.
    EXPECT_EQ(posixCase(error)->operation, "ftruncate");
    EXPECT_EQ(posixCase(error)->path, path("ssm.records"));
    EXPECT_EQ(store->committedPositions(), 6);
    EXPECT_EQ(store->positions(), 6);
    EXPECT_EQ(store->generation(), 2);
    // The store already counts 1 ssm record although the file still holds 3, that is 12 bytes.
    // Bytes past the committed length do not count as records.
    EXPECT_EQ(store->stream("ssm").committedRecords(), 1);
    EXPECT_EQ(store->stream("kv").committedRecords(), 6);
    EXPECT_EQ(length("ssm.records"), 16384 + 12);
    makeWritable();

    // Other contents again, for positions 6 to 9, so the surplus ssm record 1 still in the file
    // differs from the new one written in its place.
    advance(*store, 4, 2);
    store->commit();
    store.reset();
    auto reopened = reopen();
    EXPECT_EQ(reopened->committedPositions(), 10);
    // 10 positions make 2 ssm records, 8 bytes. The third old record is gone by the time the store
    // has been reopened.
    EXPECT_EQ(length("ssm.records"), 16384 + 8);
    auto expected = record("ssm", 0);
    const auto rewritten = record("ssm", 1, 2);
    expected.insert(expected.end(), rewritten.begin(), rewritten.end());
    EXPECT_EQ(reopened->read("ssm", SequenceRecordRanges({{0, 2}})), expected);
}

TEST_F(SequenceStateFileStoreChangesTest, SnapshotsRestoreAfterFurtherCommits) {
    auto store = create();
    advance(*store, 10);
    store->commit();
    const auto snapshot = store->snapshot();
    EXPECT_EQ(snapshot.committedPositions, 10);
    advance(*store, 3);
    EXPECT_EQ(store->snapshot(), snapshot);  // pending records are not part of it

    advance(*store, 9);
    // This commit is generation 2, at 10 + 3 + 9 = 22 positions. The 2 positions that follow stay
    // pending and are dropped by the restore.
    store->commit();
    advance(*store, 2);
    store->restore(snapshot);
    EXPECT_EQ(store->positions(), 10);
    EXPECT_EQ(store->committedPositions(), 10);
    // Restoring goes forward in generations and does not bring back the snapshot's own number, 1.
    EXPECT_EQ(store->generation(), 3);
    auto restored = store->snapshot();
    EXPECT_EQ(restored.generation, 3);
    // With the generation set equal, the remaining fields must match the snapshot exactly.
    restored.generation = snapshot.generation;
    EXPECT_EQ(restored, snapshot);
    EXPECT_EQ(store->read("kv", SequenceRecordRanges({{0, 10}})), records("kv", 0, 10));
    EXPECT_EQ(length("kv.records"), 16384 + 2 * 32 + 16);

    // Restoring the state the store is in drops pending records only.
    advance(*store, 5);
    // The snapshot still says generation 1 while the store is at 3, yet this counts as the same
    // state and writes no new generation.
    store->restore(snapshot);
    EXPECT_EQ(store->positions(), 10);
    EXPECT_EQ(store->generation(), 3);
    store.reset();
    EXPECT_EQ(reopen()->snapshot().committedPositions, 10);
}

TEST_F(SequenceStateFileStoreChangesTest, RestoreRefusesWhatIsNotAPrefixOfThisStore) {
    auto store = create();
    advance(*store, 10);
    store->commit();
    const auto snapshot = store->snapshot();

    auto otherBinding = snapshot;
    otherBinding.binding["model"] = "m2";
    // This copy is wrong in two ways, which shows that the binding is compared before the stream
    // names.
    otherBinding.streams.pop_back();
    EXPECT_SEQUENCE_ERROR(store->restore(otherBinding), E::bindingMismatch("model", "m2", "m1"));
    auto otherNames = snapshot;
    otherNames.streams.pop_back();
    EXPECT_SEQUENCE_ERROR(store->restore(otherNames),
                          E::configurationMismatch("*", "streams", "are [\"kv\"], expected [\"kv\", \"ssm\"]"));
    auto otherHeader = snapshot;
    otherHeader.streams[1].headerSHA256 = std::string(64, '1');
    EXPECT_SEQUENCE_ERROR(store->restore(otherHeader),
                          E::configurationMismatch("ssm", "header", "is not the one the snapshot was taken with"));
    auto otherRecords = snapshot;
    // Nine is refused because kv must have one record a position, here 10.
    otherRecords.streams[0].records = 9;
    EXPECT_SEQUENCE_ERROR(store->restore(otherRecords),
                          E::configurationMismatch("kv", "records", "9 are not 10 at 10 positions"));
    auto otherChain = snapshot;
    otherChain.streams[0].chainSHA256 = std::string(64, '0');
    EXPECT_SEQUENCE_ERROR(store->restore(otherChain), E::chainMismatch("kv", 10));
    auto otherTail = snapshot;
    // The 2 ssm records are a partial block, so a snapshot without a tail digest cannot describe
    // them. It is reported as a chain mismatch at 2 records.
    otherTail.streams[1].tailSHA256.reset();
    EXPECT_SEQUENCE_ERROR(store->restore(otherTail), E::chainMismatch("ssm", 2));
    auto negative = snapshot;
    negative.committedPositions = -1;
    EXPECT_SEQUENCE_ERROR(store->restore(negative), E::invalidOperation("the snapshot holds -1 positions"));
    // None of the refusals above wrote a manifest.
    EXPECT_EQ(store->generation(), 1);

    // A store of other contents under the same headers fails on the chain.
    {
        TemporaryFolder elsewhere;
        auto other = Store::create(elsewhere.file("store"), configuration, SequenceStateRegistry::standard(), options);
        // Same configuration but other contents, and at 12 positions long enough for the
        // snapshot's 10, so that the contents decide.
        advance(*other, 12, 3);
        other->commit();
        EXPECT_SEQUENCE_ERROR(other->restore(snapshot), E::chainMismatch("kv", 10));
    }

    // A restore can only go back: once the store is cut to 8, the records for positions 8 and 9
    // are no longer committed.
    store->truncate(8);
    EXPECT_SEQUENCE_ERROR(store->restore(snapshot),
                          E::invalidOperation("the snapshot holds 10 positions; the store has committed 8"));
}

}  // namespace
}  // namespace corvane
