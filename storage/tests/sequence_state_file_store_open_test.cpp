/*
 * Checks what creating and opening a file store accept, refuse and repair. Opening compares the
 * manifest, the file headers, the last chain value and the partial blocks; damage inside complete
 * blocks is left for verify() or for a read of that block. Files shorter than the manifest needs
 * are an error, while bytes beyond its lengths are leftovers of an unfinished change and are cut
 * off. The damage tests start from one committed store of 10 positions, edit its closed files and
 * then reopen it.
 */
#include "storage/tests/sequence_state_file_store_support.hpp"

#include <algorithm>

namespace corvane {
namespace {

using E = SequenceStateError;
using namespace sequence_test;
namespace format = SequenceStateFileFormat;

using SequenceStateFileStoreOpenTest = FileStoreTest;

TEST_F(SequenceStateFileStoreOpenTest, AFreshStoreReopensEmpty) {
    // The store is closed before it is reopened, so the state checked below comes from disk.
    create()->close();
    const auto store = reopen();
    EXPECT_TRUE(store->isPersistent());
    EXPECT_EQ(store->generation(), 0);
    EXPECT_EQ(store->committedPositions(), 0);
    EXPECT_EQ(store->positions(), 0);
    EXPECT_EQ(store->configuration(), configuration);
    for (const auto& name : {"kv", "ssm"}) {
        EXPECT_EQ(store->stream(name).committedRecords(), 0);
        EXPECT_EQ(store->stream(name).chain(), format::zeroDigest);
        EXPECT_TRUE(store->stream(name).tail().empty());
        // An empty stream still has both files, each with just its header.
        EXPECT_EQ(length(std::string(name) + ".records"), 16384);
        EXPECT_EQ(length(std::string(name) + ".digests"), 64);
    }
    const auto manifest = SequenceStateManifest::parse(readFile(file("manifest.json")), path("manifest.json"));
    EXPECT_EQ(manifest.generation, 0);
    // Without a complete block the chain is the zero digest, written as 64 zeros.
    EXPECT_EQ(manifest.streams[0].chainSHA256, std::string(64, '0'));
    EXPECT_FALSE(manifest.streams[0].tailSHA256.has_value());
    // No new-manifest file may be left beside the real one after creation.
    EXPECT_FALSE(std::filesystem::exists(file("manifest.json.new")));
    EXPECT_EQ(store->verify(), (std::vector<Store::Verification>{{"kv", 0, 0, 0}, {"ssm", 0, 0, 0}}));
}

TEST_F(SequenceStateFileStoreOpenTest, CreateRefusesAnExistingStoreAndChangesNothing) {
    create()->close();
    // The bytes are kept to show that the refusal did not touch the existing manifest.
    const auto before = readFile(file("manifest.json"));
    EXPECT_SEQUENCE_ERROR(create(), E::invalidOperation(directory.string() + " already holds a sequence-state store"));
    EXPECT_EQ(readFile(file("manifest.json")), before);
}

TEST_F(SequenceStateFileStoreOpenTest, CreateChecksTheRegistryAndTheReadSize) {
    // The registry knows the codec raw but not version 2 of it.
    const SequenceStoreConfiguration unknown(
        {}, {SequenceStreamDescriptor("kv", SequenceStreamGeometry(1, 1, {component()}), {"raw", 2, {}},
                                      SequencePolicyIdentity::keepAll())});
    EXPECT_SEQUENCE_ERROR(Store::create(directory, unknown, SequenceStateRegistry::standard(), options),
                          E::unknownCodec("kv", "raw", 2));
    // The registry check comes before anything is made on disk, so even the directory is absent.
    EXPECT_FALSE(std::filesystem::exists(directory));
    // A block is checked as a whole and must fit in one read: 4 kv records of 8 bytes are 32, one
    // more than the 31 given as read size.
    EXPECT_SEQUENCE_ERROR(Store::create(directory, configuration, SequenceStateRegistry::standard(), {4, 16, 31}),
                          E::invalidOperation("stream kv: a 32-byte block does not fit in one 31-byte read"));
}

TEST_F(SequenceStateFileStoreOpenTest, OpenChecksBindingAndReadSize) {
    create()->close();
    auto expected = configuration.binding();
    // A key the caller expects but the store lacks is refused, with "absent" as the found value.
    expected["extra"] = "x";
    EXPECT_SEQUENCE_ERROR(Store::open(directory, SequenceStateRegistry::standard(), expected, 64),
                          E::bindingMismatch("extra", "absent", "x"));
    expected = {{"model", "m2"}, {"revision", "7"}};
    EXPECT_SEQUENCE_ERROR(Store::open(directory, SequenceStateRegistry::standard(), expected, 64),
                          E::bindingMismatch("model", "m1", "m2"));
    // Without an expected binding there is nothing to compare, and the store opens whatever its
    // binding is.
    EXPECT_NO_THROW(Store::open(directory, SequenceStateRegistry::standard(), std::nullopt, 64));

    // The read-size check comes before any recovery cut.
    {
        auto store = reopen();
        // The stopped commit leaves 3 uncommitted records in the file, which an open that succeeds
        // would cut off.
        advance(*store, 3);
        EXPECT_THROW(store->commit(false), Store::CommitFault);
    }
    const auto longer = length("kv.records");
    EXPECT_SEQUENCE_ERROR(reopen(31),
                          E::invalidOperation("stream kv: a 32-byte block does not fit in one 31-byte read"));
    // An unchanged length shows that the refused open left those records in place.
    EXPECT_EQ(length("kv.records"), longer);
}

TEST_F(SequenceStateFileStoreOpenTest, AnUnreadableManifestIsMalformed) {
    // The directory exists but holds no manifest, so opening gets as far as reading that file.
    std::filesystem::create_directories(directory);
    const auto error = errorOf([&] { reopen(); });
    ASSERT_TRUE(error);
    // rfind with start 0 can match only at the beginning, which makes this a prefix test. The
    // reason after the prefix is left open.
    EXPECT_EQ(std::string(error->what()).rfind(path("manifest.json") + ": cannot be read: ", 0), 0U) << error->what();
}

// A store holding 10 positions: kv has two complete blocks and a tail of two records, ssm has no
// complete block and a tail of two records.
class SequenceStateFileStoreDamageTest : public FileStoreTest {
protected:
    // The store goes out of scope when this ends, so the tests edit files that no store has open.
    void SetUp() override {
        auto store = create();
        advance(*store, 10);
        store->commit();
    }

    SequenceStateManifest manifest() {
        return SequenceStateManifest::parse(readFile(file("manifest.json")), path("manifest.json"));
    }
    // Writes an edited manifest in its canonical form, so a refusal comes from the edited values
    // and not from the layout of the text.
    void writeManifest(const SequenceStateManifest& value) { writeText(file("manifest.json"), value.canonicalJSON()); }
    // Finds the first place where the text occurs in the file. A missing text fails the test but
    // does not stop it, and the file's length is then returned.
    std::int64_t offsetOf(const std::string& name, const std::string& text) {
        const auto bytes = readFile(file(name));
        const auto found = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
        EXPECT_NE(found, bytes.end());
        return found - bytes.begin();
    }
};

TEST_F(SequenceStateFileStoreDamageTest, EveryFlippedByteGivesItsError) {
    // Offsets into records files count from the end of this header. Records 8 and 9, kv's tail,
    // thus start at header + 2 * 32.
    const std::int64_t header = 16384;
    const struct {
        const char* file;
        std::int64_t offset;
        // True where opening already checks the byte: headers, manifest, partial blocks and the
        // last chain value. Bytes of earlier digest entries and of complete blocks are reached by
        // verify(), since opening does not read every block.
        bool noticedByOpen;
        // The flip changes a byte's lowest bit, as the expected values show: version 1 becomes 0,
        // 16384 becomes 16385, and "m1" becomes "m0". In a 64-byte digest entry, bytes 0 to 31 are
        // the block digest and 32 to 63 the chain, so 64 + 3 gives a digest mismatch and 64 + 40 a
        // chain mismatch after 4 records.
        E expected;
    } cases[] = {
        {"kv.records", 0, true, E::malformed(path("kv.records"), "magic is not CVSEQ")},
        {"kv.records", 8, true, E::unknownFormatVersion(path("kv.records"), 0, 1)},
        {"kv.records", 12, true, E::malformed(path("kv.records"), "headerBytes 16385 is not 16384")},
        {"kv.records", 16000, true, E::malformed(path("kv.records"), "reserved header bytes are not zero")},
        {"kv.records", offsetOf("kv.records", "\"m1\"") + 2, true,
         E::malformed(path("kv.records"), "header is not the one the manifest names")},
        {"kv.records", header + 2 * 32 + 3, true, E::digestMismatch("kv", 2)},
        {"kv.records", header + 32 + 5, false, E::digestMismatch("kv", 1)},
        {"ssm.records", header + 1, true, E::digestMismatch("ssm", 0)},
        {"kv.digests", 0, true, E::malformed(path("kv.digests"), "magic is not CVSEQDG")},
        {"kv.digests", 8, true, E::unknownFormatVersion(path("kv.digests"), 0, 1)},
        {"kv.digests", 20, true, E::malformed(path("kv.digests"), "header does not name its records file's header")},
        {"kv.digests", 64 + 64 + 40, true, E::chainMismatch("kv", 10)},
        {"kv.digests", 64 + 3, false, E::digestMismatch("kv", 0)},
        {"kv.digests", 64 + 40, false, E::chainMismatch("kv", 4)},
        {"manifest.json", offsetOf("manifest.json", "\"model\":\"m1\"") + 10, true,
         E::bindingMismatch("model", "m0", "m1")},
        {"manifest.json", offsetOf("manifest.json", "\"records\":10") + 11, true,
         E::malformed("manifest.json", "stream kv has 11 records at 10 positions of 1 a record")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.offset));
        // Kept to undo the flip at the end of the round, so that one case cannot hide the error of
        // the next.
        const auto pristine = readFile(file(c.file));
        flip(c.file, c.offset);
        if (c.noticedByOpen) {
            EXPECT_SEQUENCE_ERROR(reopen(), c.expected);
        } else {
            // The open itself must succeed here; the damage shows in the full check alone.
            auto store = reopen();
            EXPECT_SEQUENCE_ERROR(store->verify(), c.expected);
        }
        writeFile(file(c.file), pristine);
    }
    // A last full check confirms that the files were put back as they were.
    EXPECT_EQ(reopen()->verify(), (std::vector<Store::Verification>{{"kv", 10, 2, 2}, {"ssm", 2, 0, 2}}));
}

TEST_F(SequenceStateFileStoreDamageTest, ManifestEntriesThatDisagreeWithTheFiles) {
    const auto pristine = manifest();
    // A well-formed digest of other bytes: the manifest still parses, and the comparison with the
    // files is what fails.
    const auto otherDigest = format::hexText(format::sha256(SequenceBytes{1}));
    const struct {
        const char* what;
        std::function<void(SequenceStateManifest&)> edit;
        // False passes no expected binding to open. In the binding case the caller's comparison
        // would otherwise be able to object first, and the comparison with the file header would
        // not be seen.
        bool expectBinding;
        E expected;
    } cases[] = {
        {"chain", [&](auto& m) { m.streams[0].chainSHA256 = otherDigest; }, true, E::chainMismatch("kv", 10)},
        {"header", [&](auto& m) { m.streams[0].headerSHA256 = otherDigest; }, true,
         E::malformed(path("kv.records"), "header is not the one the manifest names")},
        {"tail", [&](auto& m) { m.streams[0].tailSHA256 = otherDigest; }, true, E::digestMismatch("kv", 2)},
        {"no tail", [](auto& m) { m.streams[1].tailSHA256.reset(); }, true, E::digestMismatch("ssm", 0)},
        {"positions", [](auto& m) { m.committedPositions = 12; }, true,
         E::malformed("manifest.json", "stream kv has 10 records at 12 positions of 1 a record")},
        {"binding", [](auto& m) { m.binding["model"] = "m2"; }, false,
         E::malformed(path("kv.records"), "header binding is not the manifest's")},
        {"records of a condensed stream", [](auto& m) { m.streams[1].records = 3; }, false,
         E::malformed("manifest.json", "stream ssm has 3 records at 10 positions of 4 a record")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps the edits from adding up.
        auto edited = pristine;
        c.edit(edited);
        writeManifest(edited);
        const auto binding = c.expectBinding ? std::optional<SequenceBinding>(configuration.binding()) : std::nullopt;
        EXPECT_SEQUENCE_ERROR(Store::open(directory, SequenceStateRegistry::standard(), binding, 64), c.expected);
    }
}

TEST_F(SequenceStateFileStoreDamageTest, ShortFilesNameNeededAndHeldLengths) {
    const auto records = readFile(file("kv.records"));
    // Ten kv records need 16384 + 80 = 16464 bytes; this leaves room for 5 of them.
    std::filesystem::resize_file(file("kv.records"), 16424);
    EXPECT_SEQUENCE_ERROR(reopen(), E::shortFile(path("kv.records"), 16464, 16424));
    // Below the header size, the needed length named is that of the header and not of the records.
    std::filesystem::resize_file(file("kv.records"), 100);
    EXPECT_SEQUENCE_ERROR(reopen(), E::shortFile(path("kv.records"), 16384, 100));
    // With the records file whole again, the digests file is the one that is short.
    writeFile(file("kv.records"), records);

    // Two complete blocks need 64 + 2 * 64 = 192 bytes, and 128 holds one entry.
    std::filesystem::resize_file(file("kv.digests"), 128);
    EXPECT_SEQUENCE_ERROR(reopen(), E::shortFile(path("kv.digests"), 192, 128));
    std::filesystem::resize_file(file("kv.digests"), 0);
    EXPECT_SEQUENCE_ERROR(reopen(), E::shortFile(path("kv.digests"), 64, 0));
}

TEST_F(SequenceStateFileStoreDamageTest, ATailNamedForAWholeBlockIsMalformed) {
    {
        auto store = reopen();
        // Eight records are exactly two kv blocks, so the stream has no partial block.
        store->truncate(8);
    }
    auto edited = manifest();
    // Even the correct digest of zero bytes is refused: a stream that ends on a block boundary
    // must name no tail.
    edited.streams[0].tailSHA256 = format::hexText(format::sha256(SequenceBytes{}));
    writeManifest(edited);
    EXPECT_SEQUENCE_ERROR(reopen(), E::malformed("manifest.json", "stream kv names a partial block it does not have"));
}

TEST_F(SequenceStateFileStoreDamageTest, ACopiedRecordsFileNamesItsOwnStream) {
    // The copied file is well formed in itself, so it is the stream name in its header that gives
    // it away.
    std::filesystem::copy_file(file("ssm.records"), file("kv.records"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_SEQUENCE_ERROR(reopen(), E::malformed(path("kv.records"), "holds stream ssm"));
}

TEST_F(SequenceStateFileStoreDamageTest, AMissingStreamFileFailsToOpen) {
    std::filesystem::remove(file("ssm.digests"));
    const auto error = storageErrorOf([&] { reopen(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, StorageCoreError::posix("open", path("ssm.digests"), ENOENT));
}

TEST_F(SequenceStateFileStoreDamageTest, AFileCutBehindTheStoresBackIsAShortRead) {
    auto store = reopen();
    // Done after opening, so the length check on open has already passed and the read is the first
    // to notice.
    std::filesystem::resize_file(file("kv.records"), 16384 + 20);
    const auto error = storageErrorOf([&] { store->read("kv", SequenceRecordRanges({{0, 1}})); });
    ASSERT_TRUE(error);
    // One record was asked for, but its whole 32-byte block is read. The first 20 bytes arrive,
    // then the read at 16404 returns 0 of the remaining 12.
    EXPECT_EQ(*error, StorageCoreError::shortTransfer("pread", path("kv.records"), 16384 + 20, 12, 0));
    EXPECT_EQ(std::string(error->what()),
              "pread of '" + path("kv.records") + "' at offset 16404 returned 0 of 12 bytes");
}

// Whatever a stopped commit or truncation left beyond the committed lengths is cut on open.
TEST_F(SequenceStateFileStoreDamageTest, EveryRecoveryCutOnOpen) {
    // Lengths for 10 positions: 10 * 8 and 2 * 4 bytes of records after 16384, and two kv entries
    // but no ssm entry after 64.
    const std::map<std::string, std::int64_t> committedLengths{
        {"kv.records", 16464}, {"kv.digests", 192}, {"ssm.records", 16392}, {"ssm.digests", 64}};
    // Reopens the store and checks lengths as well as contents, since a cut that went too far
    // would lose committed records.
    const auto expectCommittedState = [&] {
        auto store = reopen();
        EXPECT_EQ(store->committedPositions(), 10);
        EXPECT_EQ(store->generation(), 1);
        for (const auto& [name, bytes] : committedLengths) EXPECT_EQ(length(name), bytes) << name;
        EXPECT_EQ(store->read("kv", SequenceRecordRanges({{0, 10}})), records("kv", 0, 10));
        EXPECT_EQ(store->verify(), (std::vector<Store::Verification>{{"kv", 10, 2, 2}, {"ssm", 2, 0, 2}}));
    };
    // Appends filler bytes to a closed file to stand for leftovers.
    const auto grow = [&](const std::string& name, std::size_t bytes) {
        auto content = readFile(file(name));
        content.resize(content.size() + bytes, 0xEE);
        writeFile(file(name), content);
    };

    grow("kv.records", 1000);
    expectCommittedState();
    // The surplus has the size of one whole entry, so its length alone does not give it away; the
    // manifest's record count decides.
    grow("kv.digests", 64);
    expectCommittedState();
    // Three bytes are less than one ssm record, so leftovers need not end on a record boundary.
    grow("ssm.records", 3);
    grow("ssm.digests", 128);
    expectCommittedState();

    // A commit stopped before its manifest: new records, tails rewritten into blocks, new entries.
    {
        auto store = reopen();
        // Nine more positions make 19, which gives ssm 19 / 4 = 4 records. That fills its first
        // block, so all four files grow.
        advance(*store, 9);
        EXPECT_THROW(store->commit(false), Store::CommitFault);
        EXPECT_EQ(store->committedPositions(), 10);
        EXPECT_EQ(store->generation(), 1);
        EXPECT_GT(length("kv.records"), 16464);
        EXPECT_GT(length("kv.digests"), 192);
        EXPECT_GT(length("ssm.records"), 16392);
        EXPECT_GT(length("ssm.digests"), 64);
    }
    expectCommittedState();

    // A truncation whose manifest took effect but whose cuts never happened.
    std::map<std::string, SequenceBytes> longer;
    {
        auto store = reopen();
        advance(*store, 9);
        store->commit();
        // Taken after the commit at 19 positions and before the cut, to be written back later.
        for (const auto& entry : committedLengths) longer[entry.first] = readFile(file(entry.first));
        store->truncate(10);
    }
    // Puts the longer files under the manifest of the truncation, the state left when the manifest
    // took effect but no file was shortened. The first 10 positions are the same in both versions,
    // so cutting the lengths is enough.
    for (const auto& [name, bytes] : longer) writeFile(file(name), bytes);
    auto store = reopen();
    // The commit made generation 2 and the truncation 3; the recovery on open adds none.
    EXPECT_EQ(store->generation(), 3);
    for (const auto& [name, bytes] : committedLengths) EXPECT_EQ(length(name), bytes) << name;
    EXPECT_EQ(store->read("kv", SequenceRecordRanges({{0, 10}})), records("kv", 0, 10));
}

TEST_F(SequenceStateFileStoreDamageTest, CloseTwiceIsHarmless) {
    auto store = reopen();
    store->close();
    // The second call finds the descriptors already given up and must do nothing. A descriptor of
    // -1 marks a closed file.
    store->close();
    EXPECT_EQ(store->stream("kv").recordsFD(), -1);
    EXPECT_EQ(store->stream("kv").digestsFD(), -1);
}

}  // namespace
}  // namespace corvane
