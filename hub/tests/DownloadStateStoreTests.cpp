/*
 * Holds the file-backed and the in-memory job store to one contract: saving replaces, an unknown
 * job loads as nullopt, and loadAll sorts by creation time. The later tests cover what only the
 * file-backed store meets: file names, failed saves, foreign files and unreadable records. For
 * those the fixture reads and writes the store's directory directly. Every test gets a new fixture
 * with its own temporary folder, so no record carries over to the next.
 */
#include "hub/jobs/DownloadStateStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane {
namespace {

const std::string stateStorePin = "0123456789abcdef0123456789abcdef01234567";
const SystemTime stateStoreNineThirty{std::chrono::seconds{1'772'357'400}};  // 2026-03-01T09:30:00Z

// Builds a complete record with one file caught part way, 4 of 10 bytes. Both times are equal, so
// tests that need an order vary only createdAt.
DownloadJobState record(const std::string& uuid, SystemTime createdAt) {
    DownloadJobState s;
    s.job = DownloadJobID{*Uuid::parse(uuid)};
    s.plan =
        DownloadPlan::make(ModelID{"m"}, {"owner/name", stateStorePin},
                           {RepoFile{"u/a.bin", 10, FileDigest::sha256(std::string(64, 'a')), true}}, std::nullopt);
    s.destinationPath = "/data/models/owner/name";
    s.fileStates = {{"u/a.bin", FileState{FileState::Partial{4}}}};
    s.createdAt = createdAt;
    s.updatedAt = createdAt;
    return s;
}

// Written in upper case, the form used for record file names. As text kSecond sorts before kFirst,
// which the expected directory listings depend on.
const std::string kFirst = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const std::string kSecond = "0B3B6F3E-5D1A-4C3B-8E2A-9F1D2C3B4A59";

// The contract both stores keep.
template <typename Store>
class StateStores : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // Members are initialised in order of declaration and make() reads folder, so folder must stay
    // above this line. Destruction runs the other way, so the store goes before its folder.
    std::unique_ptr<DownloadStateStore> store = make();

    std::unique_ptr<DownloadStateStore> make() {
        if constexpr (std::is_same_v<Store, FileDownloadStateStore>) {
            return std::make_unique<FileDownloadStateStore>(folder.path() + "/DownloadJobs");
        } else {
            return std::make_unique<InMemoryDownloadStateStore>();
        }
    }
};

using StoreKinds = ::testing::Types<FileDownloadStateStore, InMemoryDownloadStateStore>;
TYPED_TEST_SUITE(StateStores, StoreKinds);

TYPED_TEST(StateStores, SaveReplacesLoadAnswersAndRemoveForgets) {
    // The fixture is a dependent base class in a typed test, so its members are found only through
    // this->.
    auto& store = *this->store;
    const DownloadJobID job{*Uuid::parse(kFirst)};
    EXPECT_EQ(store.load(job), std::nullopt);
    // Removing a job that was never saved is not an error.
    EXPECT_NO_THROW(store.remove(job));
    EXPECT_TRUE(store.loadAll().empty());

    auto first = record(kFirst, stateStoreNineThirty);
    store.save(first);
    // Keeps the job id but changes the file state and run state, so the second save has to
    // overwrite the first record and not add another.
    first.fileStates["u/a.bin"] = FileState{FileState::Verified{10, stateStoreNineThirty + std::chrono::seconds(3)}};
    first.runState = JobState::verifying;
    store.save(first);
    EXPECT_EQ(store.load(job), first);
    ASSERT_EQ(store.loadAll().size(), 1u);

    store.remove(job);
    EXPECT_EQ(store.load(job), std::nullopt);
    EXPECT_TRUE(store.loadAll().empty());
}

TYPED_TEST(StateStores, LoadAllIsOldestFirstWhateverTheNames) {
    auto& store = *this->store;
    // The later job's UUID sorts first by name.
    const auto older = record(kFirst, stateStoreNineThirty);
    const auto newer = record(kSecond, stateStoreNineThirty + std::chrono::seconds(1));
    // Saved newest first, so the order of saving would give the wrong answer just as the order of
    // names would.
    store.save(newer);
    store.save(older);
    const auto all = store.loadAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], older);
    EXPECT_EQ(all[1], newer);
}

class FileStateStore : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // Neither of the two levels exists yet, so the first save has to create both. The member is
    // built from folder and used by store, which fixes its place between them.
    std::string directory = folder.path() + "/nested/DownloadJobs";
    FileDownloadStateStore store{directory};

    // Fails if the directory does not exist, so call it only after something has been saved or
    // created there.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator gives no particular order, so the names are sorted to make listings
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Goes around the store and needs the directory to exist, since a stream that cannot open its
    // file fails silently. The temporary stream closes at the end of the statement, so the text is
    // on disk before the store reads it.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(directory + "/" + name) << text;
    }
};

TEST_F(FileStateStore, KeepsOneUpperCaseNamedDocumentPerJob) {
    // The id is parsed from lower-case text, yet the file name must be in upper case. Saving twice
    // must leave one file and nothing beside it.
    auto lowerCaseParsed = record("e621e1f8-c36c-495a-93fc-0c247a3e6e5f", stateStoreNineThirty);
    store.save(lowerCaseParsed);
    store.save(lowerCaseParsed);
    EXPECT_EQ(entries(), std::vector<std::string>{kFirst + ".json"});
    EXPECT_EQ(readWholeFile(directory + "/" + kFirst + ".json", testFileCap), jobStateDocumentText(lowerCaseParsed));
}

TEST_F(FileStateStore, AFailedSaveLeavesThePreviousRecord) {
    const auto saved = record(kFirst, stateStoreNineThirty);
    store.save(saved);
    auto unencodable = saved;
    // Infinity cannot be written as JSON, so the save fails while encoding. The earlier record
    // must still load, and no half-written file may remain.
    unencodable.options.retry.initialBackoff = std::numeric_limits<double>::infinity();
    EXPECT_THROW(store.save(unencodable), JSONEncodingError);
    EXPECT_EQ(store.load(saved.job), saved);
    EXPECT_EQ(entries(), std::vector<std::string>{kFirst + ".json"});
}

TEST_F(FileStateStore, ReadsWhateverJobTheDocumentNames) {
    const auto saved = record(kFirst, stateStoreNineThirty);
    store.save(saved);
    // The file is found by the id asked for, but the record returned is whatever the document
    // holds. The job in the result can therefore differ from the one requested.
    std::filesystem::rename(directory + "/" + kFirst + ".json", directory + "/" + kSecond + ".json");
    EXPECT_EQ(store.load(DownloadJobID{*Uuid::parse(kSecond)}), saved);
}

TEST_F(FileStateStore, LoadAllAnswersNothingForAMissingFolderAndFailsForAFile) {
    // No save has happened, so the folder is missing, and that simply means no records.
    EXPECT_TRUE(store.loadAll().empty());
    std::filesystem::create_directories(folder.path() + "/nested");
    // A plain file now stands where the folder should be, which must be reported and not taken for
    // an empty store. The parent was created first because a stream creates no folders.
    std::ofstream(directory) << "not a folder";
    try {
        store.loadAll();
        FAIL() << "a file in the folder's place must fail";
    } catch (const FileError& error) {
        EXPECT_EQ(error, FileError::named(FileError::Kind::readUnknown, directory));
    }
}

TEST_F(FileStateStore, AnUndecodableRecordFailsTheWholeLoadAndStaysOnDisk) {
    store.save(record(kFirst, stateStoreNineThirty));
    // Files without the .json ending are passed over, so neither text is ever parsed.
    write("notes.txt", "ignored");
    write(".hidden-without-extension", "ignored");
    EXPECT_EQ(store.loadAll().size(), 1u);

    // This text is cut off and not valid JSON. The next one parses but lacks the rest of the
    // record. One such file makes loadAll throw, even though the other record is good.
    write(kSecond + ".json", "{\"job\": ");
    EXPECT_THROW(store.loadAll(), StrictReadError);
    EXPECT_THROW(store.load(DownloadJobID{*Uuid::parse(kSecond)}), StrictReadError);
    write(kSecond + ".json", "{\"job\": {\"rawValue\": \"" + kSecond + "\"}}");
    EXPECT_THROW(store.loadAll(), StrictReadError);
    // Nothing is repaired or deleted.
    EXPECT_EQ(entries(), (std::vector<std::string>{".hidden-without-extension", kSecond + ".json", kFirst + ".json",
                                                   "notes.txt"}));
    EXPECT_EQ(readWholeFile(directory + "/" + kSecond + ".json", testFileCap),
              "{\"job\": {\"rawValue\": \"" + kSecond + "\"}}");
}

TEST_F(FileStateStore, LoadReadableNamesEachBadRecordAndMovesItAsideOnlyWhenAsked) {
    store.save(record(kFirst, stateStoreNineThirty));
    write(kSecond + ".json", "{\"job\": ");
    write("nested.json", "[[[[");
    write("notes.txt", "ignored");

    // Unlike loadAll, this call does not throw for a bad document: it returns the readable records
    // and lists the others with a reason.
    const JobRecordListing left = store.loadReadable(UnreadableRecords::leaveInPlace);
    ASSERT_EQ(left.records.size(), 1u);
    EXPECT_EQ(left.records.front().job.text(), kFirst);
    ASSERT_EQ(left.unreadable.size(), 2u);
    // The bad records come in file name order, with the digit of kSecond before the letter n.
    EXPECT_EQ(left.unreadable[0].fileName, kSecond + ".json");
    EXPECT_EQ(left.unreadable[1].fileName, "nested.json");
    EXPECT_NE(left.unreadable[0].reason.find("\"" + kSecond + ".json\" could not be read: $: not valid JSON"),
              std::string::npos)
        << left.unreadable[0].reason;
    EXPECT_FALSE(left.unreadable[0].keptAs);
    EXPECT_EQ(entries(), (std::vector<std::string>{kSecond + ".json", kFirst + ".json", "nested.json", "notes.txt"}));

    // A name taken already gets a number; nothing is replaced or deleted.
    write("nested.json.unreadable", "an earlier one");
    const JobRecordListing aside = store.loadReadable(UnreadableRecords::setAside);
    EXPECT_EQ(aside.records, left.records);
    ASSERT_EQ(aside.unreadable.size(), 2u);
    // Setting aside adds .unreadable to the whole file name, and keptAs reports the new name. It
    // stayed empty when the files were left in place.
    EXPECT_EQ(aside.unreadable[0].keptAs, kSecond + ".json.unreadable");
    EXPECT_EQ(aside.unreadable[1].keptAs, "nested.json.unreadable-2");
    EXPECT_EQ(readWholeFile(directory + "/nested.json.unreadable", testFileCap), "an earlier one");
    EXPECT_EQ(readWholeFile(directory + "/nested.json.unreadable-2", testFileCap), "[[[[");
    // The new names no longer end in .json, so later loads skip them and a second pass has nothing
    // to move.
    EXPECT_EQ(store.loadAll().size(), 1u) << "nothing unreadable is left among the records";
    EXPECT_TRUE(store.loadReadable(UnreadableRecords::setAside).unreadable.empty());
}

TEST_F(FileStateStore, UpperCaseExtensionIsNotARecord) {
    store.save(record(kFirst, stateStoreNineThirty));
    // The ending is compared with case: had this file been taken for a record, its text would have
    // made loadAll throw.
    write("OTHER.JSON", "garbage");
    EXPECT_EQ(store.loadAll().size(), 1u);
}

}  // namespace
}  // namespace corvane
