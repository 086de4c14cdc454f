/*
 * Checks the saved record of a download job and the file states rebuilt from what lies on disk.
 * One fixture builds a fully populated record; the tests change a copy, send it through JSON and
 * back, or damage its JSON and expect a typed error. The disk tests write final files, part files,
 * links and a mount under a temporary folder, then derive states from a plan. Deriving can also
 * shorten a part file, so these tests compare the sizes left on disk as well as the states
 * returned.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

#include "hub/jobs/DownloadJobState.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/volumes/PrivateMountNamespace.hpp"

namespace corvane {
namespace {

const std::string jobStatePin = "0123456789abcdef0123456789abcdef01234567";
const SystemTime jobStateNineThirty{std::chrono::seconds{1'772'357'400}};  // 2026-03-01T09:30:00Z

RepoFile jobStateFile(std::string path, std::uint64_t size) {
    // Computed before `path` is moved into the result; after the move its content could not be
    // relied on.
    const bool payload = RepoFile::isPayloadPath(path);
    return RepoFile{std::move(path), size, FileDigest::sha256(std::string(64, 'a')), payload};
}

// Builds a fresh record on each call with every optional field set, so a test can edit its copy
// without affecting others.
DownloadJobState state() {
    DownloadJobState s;
    s.job = DownloadJobID{*Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")};
    s.plan = DownloadPlan::make(
        ModelID{"m"}, {"owner/name", jobStatePin},
        {jobStateFile("u/a.bin", 1'048'576), jobStateFile("u/b.bin", 70'000), jobStateFile("index.json", 5)},
        std::nullopt);
    s.destinationPath = "/data/models/owner/name";
    s.destinationBookmark = std::vector<std::uint8_t>{0, 1, 2, 250};
    s.artifactRootPath = "/data/models/owner/name";
    // The largest 64-bit value shows whether the number passes through a signed or floating-point
    // type on its way to JSON and back.
    s.artifactRootDevice = std::numeric_limits<std::uint64_t>::max();
    s.artifactRootInode = 42;
    // Covers four kinds of file state. The last path has no file in the plan, and the record must
    // still round-trip with it.
    s.fileStates = {{"u/a.bin", FileState{FileState::Verified{1'048'576, jobStateNineThirty}}},
                    {"u/b.bin", FileState{FileState::Partial{65'536}}},
                    {"index.json", FileState{FileState::Pending{}}},
                    {"not/in/plan", FileState{FileState::Failed{"HTTP 503 for 'x' on attempt 3", 3}}}};
    s.runState = JobState::running;
    s.createdAt = jobStateNineThirty;
    // Differs from createdAt, so a mix-up of the two dates would break the round trip.
    s.updatedAt = jobStateNineThirty + std::chrono::seconds(5);
    return s;
}

TEST(DownloadJobStates, VerifiedStateKeepsTheProvenFileIdentity) {
    auto s = state();
    const ArtifactFilesystemIdentity identity{7, 8, 1'048'576, 100, 200, 300, 400};
    s.fileStates["u/a.bin"] = FileState{FileState::Verified{1'048'576, jobStateNineThirty, identity}};
    const std::string text = jobStateDocumentText(s);
    EXPECT_EQ(DownloadJobState::decode(StrictReader::parse(text)), s);
    auto json = nlohmann::json::parse(text);
    // A null identity reads as none, and everything else in the verified state still decodes.
    json["fileStates"]["u/a.bin"]["identity"] = nullptr;
    const auto older = DownloadJobState::decode(StrictReader::parse(json.dump()));
    EXPECT_EQ(std::get<FileState::Verified>(older.fileStates.at("u/a.bin").value).identity, std::nullopt)
        << "records written before the identity was kept still read";
}

TEST(DownloadJobStates, DocumentHasSortedKeysWholeSecondsBase64AndUnescapedSlashes) {
    const auto s = state();
    const std::string text = jobStateDocumentText(s);
    EXPECT_LT(text.find("\"artifactRootDevice\""), text.find("\"artifactRootInode\""));
    EXPECT_LT(text.find("\"runState\""), text.find("\"updatedAt\""));
    // The bytes 0, 1, 2 give "AAEC" and 250 gives "+g==". The plus sign shows the standard Base64
    // alphabet, not the URL-safe one, and the padding is kept.
    EXPECT_NE(text.find("\"destinationBookmark\": \"AAEC+g==\""), std::string::npos);
    EXPECT_NE(text.find("\"createdAt\": \"2026-03-01T09:30:00Z\""), std::string::npos);
    // This is 2^64 - 1 written in full, neither wrapped to -1 nor rounded to a floating-point
    // form.
    EXPECT_NE(text.find("\"artifactRootDevice\": 18446744073709551615"), std::string::npos);
    EXPECT_NE(text.find("\"u/b.bin\""), std::string::npos);
    // The text searched for is a backslash followed by a slash, the escaped form JSON also
    // permits.
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    EXPECT_EQ(DownloadJobState::decode(StrictReader::parse(text)), s);
    const auto json = nlohmann::json::parse(text);
    // dump() without arguments writes no spaces, so this compares the whole object. It also shows
    // that a verified state without an identity has no such key.
    EXPECT_EQ(json["fileStates"]["u/a.bin"].dump(),
              R"({"at":"2026-03-01T09:30:00Z","bytes":1048576,"kind":"verified"})");
    EXPECT_EQ(json["fileStates"]["index.json"].dump(), R"({"kind":"pending"})");
    EXPECT_EQ(json["fileStates"]["not/in/plan"].dump(),
              R"({"attempts":3,"kind":"failed","reason":"HTTP 503 for 'x' on attempt 3"})");
}

TEST(DownloadJobStates, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
    auto s = state();
    s.destinationBookmark.reset();
    s.artifactRootPath.reset();
    s.artifactRootDevice.reset();
    s.artifactRootInode.reset();
    s.runState.reset();
    nlohmann::json json = s;
    for (const char* key :
         {"destinationBookmark", "artifactRootPath", "artifactRootDevice", "artifactRootInode", "runState"}) {
        // Absent values must leave no key at all; writing them as null would fail here.
        EXPECT_FALSE(json.contains(key)) << key;
    }
    EXPECT_EQ(DownloadJobState::decode(StrictReader(json)), s);
    // A null is accepted on reading although it is never written for these fields, and the result
    // equals the record with the value absent.
    json["runState"] = nullptr;
    json["destinationBookmark"] = nullptr;
    EXPECT_EQ(DownloadJobState::decode(StrictReader(json)), s);
}

// One way to spoil a valid document: `damage` edits the JSON in place, and `name` becomes part of
// the test's name.
struct BadDocumentCase {
    std::string name;
    std::function<void(nlohmann::json&)> damage;
};
// GoogleTest prints a parameter with this operator, so a failure shows the case's name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const BadDocumentCase& c) { return out << c.name; }

class UndecodableJobDocuments : public ::testing::TestWithParam<BadDocumentCase> {};

TEST_P(UndecodableJobDocuments, FailWithTheTypedError) {
    // Starts from a document that decodes, so the single edit is what causes the failure.
    nlohmann::json json = state();
    GetParam().damage(json);
    // The exact type matters: an exception from the JSON library escaping the decoder would fail
    // the test.
    EXPECT_THROW(DownloadJobState::decode(StrictReader(json)), StrictReadError);
}

// Optional fields may be missing or null, but a wrong value is still refused. A date with half a
// second is rejected instead of rounded, and a device of -1 is rejected instead of wrapping to
// 2^64 - 1. The case names must be unique and alphanumeric because they become test names.
INSTANTIATE_TEST_SUITE_P(
    Documents, UndecodableJobDocuments,
    ::testing::Values(
        BadDocumentCase{"PartialWithoutBytes", [](auto& j) { j["fileStates"]["u/b.bin"].erase("bytes"); }},
        BadDocumentCase{"UnknownFileKind", [](auto& j) { j["fileStates"]["u/b.bin"]["kind"] = "resuming"; }},
        BadDocumentCase{"UnknownRunState", [](auto& j) { j["runState"] = "Paused"; }},
        BadDocumentCase{"FractionalDate", [](auto& j) { j["createdAt"] = "2026-03-01T09:30:00.5Z"; }},
        BadDocumentCase{"MissingUpdatedAt", [](auto& j) { j.erase("updatedAt"); }},
        BadDocumentCase{"BadBase64", [](auto& j) { j["destinationBookmark"] = "not base64!"; }},
        BadDocumentCase{"NegativeDevice", [](auto& j) { j["artifactRootDevice"] = -1; }},
        BadDocumentCase{"BareJobString", [](auto& j) { j["job"] = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"; }}),
    [](const ::testing::TestParamInfo<BadDocumentCase>& info) { return info.param.name; });

TEST(DownloadJobStates, PendingIgnoresExtraBytesAndBytesOnDisk) {
    // The stray "bytes" is ignored, so the pending state neither fails to decode nor counts 9
    // bytes on disk.
    const auto pending = FileState::decode(StrictReader::parse(R"({"kind":"pending","bytes":9})"));
    EXPECT_EQ(pending, FileState{FileState::Pending{}});
    EXPECT_EQ(pending.bytesOnDisk(), 0u);
    // The extra parentheses stop the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((FileState{FileState::Verified{7, jobStateNineThirty}}.bytesOnDisk()), 7u);
    EXPECT_EQ((FileState{FileState::Failed{"x", 1}}.bytesOnDisk()), 0u);
}

TEST(DownloadJobStates, RestoredRunStatesAndCreationOrder) {
    // A job that was running, finished or had no recorded state comes back paused, so none
    // restarts by itself; failed and cancelled are kept.
    EXPECT_EQ(restoredRunState(std::nullopt), JobState::paused);
    EXPECT_EQ(restoredRunState(JobState::finished), JobState::paused);
    EXPECT_EQ(restoredRunState(JobState::running), JobState::paused);
    EXPECT_EQ(restoredRunState(JobState::failed), JobState::failed);
    EXPECT_EQ(restoredRunState(JobState::cancelled), JobState::cancelled);
    auto first = state(), second = state(), third = state();
    // `second` becomes the oldest, while `first` and `third` share a creation time and are told
    // apart by their paths. The sorted order is second, first, third.
    second.createdAt -= std::chrono::seconds(10);
    third.destinationPath = "/third";
    std::vector<DownloadJobState> states{first, second, third};
    DownloadJobState::sortByCreation(states);
    EXPECT_EQ(states[0].createdAt, second.createdAt);
    EXPECT_EQ(states[1].destinationPath, first.destinationPath);
    EXPECT_EQ(states[2].destinationPath, "/third");
}

void jobStateWriteBytes(const std::string& path, std::size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A missing file also gives 0, so the tests compare against sizes above zero. stat follows links,
// which is why callers pass the real location of the file.
std::uint64_t sizeOf(const std::string& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 ? static_cast<std::uint64_t>(facts.st_size) : 0;
}

TEST(DerivedFileStates, FollowWhatLiesOnDiskAndNeverKeepTrailingBytes) {
    TemporaryFolder root;
    ::mkdir(root.file("u").c_str(), 0755);
    // Every file is planned at 10 bytes; the sizes written below fall under, on or over that.
    const auto plan = DownloadPlan::make(
        ModelID{"m"}, {"owner/name", jobStatePin},
        {jobStateFile("u/done.bin", 10), jobStateFile("u/short.bin", 10), jobStateFile("u/long.bin", 10),
         jobStateFile("u/empty.bin", 10), jobStateFile("u/link.bin", 10), jobStateFile("u/none.bin", 10),
         jobStateFile("u/both.bin", 10)},
        std::nullopt);
    jobStateWriteBytes(root.file("u/done.bin"), 10);
    // One byte short under the final name: this is not treated as a partial download, so the state
    // is Pending.
    jobStateWriteBytes(root.file("u/short.bin"), 9);
    jobStateWriteBytes(root.file("u/long.bin.corvane-part"), 15);
    jobStateWriteBytes(root.file("u/empty.bin.corvane-part"), 0);
    jobStateWriteBytes(root.file("target"), 10);
    // The target has exactly the planned 10 bytes, so following the link would wrongly report the
    // file as fetched.
    ASSERT_EQ(::symlink(root.file("target").c_str(), root.file("u/link.bin").c_str()), 0);
    // The final file has the wrong size, so the 4-byte part file decides and the state is Partial
    // with 4 bytes.
    jobStateWriteBytes(root.file("u/both.bin"), 3);
    jobStateWriteBytes(root.file("u/both.bin.corvane-part"), 4);
    const auto states = deriveFileStates(plan, root.path());
    // A matching size gives only Fetched, not Verified: the content has not been compared with the
    // digest.
    EXPECT_EQ(states.at("u/done.bin"), FileState{FileState::Fetched{10}});
    EXPECT_EQ(states.at("u/short.bin"), FileState{FileState::Pending{}});
    EXPECT_EQ(states.at("u/long.bin"), FileState{FileState::Partial{10}});
    // The 15-byte part file is cut to the planned 10 on disk, so the state and the file agree.
    EXPECT_EQ(sizeOf(root.file("u/long.bin.corvane-part")), 10u);
    // An empty part file holds no progress and counts as Pending.
    EXPECT_EQ(states.at("u/empty.bin"), FileState{FileState::Pending{}});
    EXPECT_EQ(states.at("u/link.bin"), FileState{FileState::Pending{}});
    EXPECT_EQ(states.at("u/none.bin"), FileState{FileState::Pending{}});
    EXPECT_EQ(states.at("u/both.bin"), FileState{FileState::Partial{4}});
}

TEST(DerivedFileStates, PathsOutsideTheFolderAreNeverTouched) {
    TemporaryFolder outer;
    ::mkdir(outer.file("root").c_str(), 0755);
    jobStateWriteBytes(outer.file("victim.corvane-part"), 20);
    DownloadPlan plan;
    // The part file beside the root has 20 bytes against 5 planned, so resolving "../" would cut
    // it to 5.
    plan.files = {RepoFile{"../victim", 5, FileDigest::sha256(std::string(64, 'a')), false}};
    const auto states = deriveFileStates(plan, outer.file("root"));
    // The path still gets an entry, so a caller can look up every planned file.
    EXPECT_EQ(states.at("../victim"), FileState{FileState::Pending{}});
    EXPECT_EQ(sizeOf(outer.file("victim.corvane-part")), 20u);
}

// A job folder whose "u" leads somewhere by a symbolic link: inside the folder, or outside it
// where a part file of 20 bytes and a final file of the planned size wait.
struct LinkedFolderCase {
    std::string name;
    bool outside = false;
};

class DerivedFileStatesThroughLinks : public ::testing::TestWithParam<LinkedFolderCase> {};

// Runs with the link leading inside and outside the folder; both must give Pending, so the link
// itself rules the path out, wherever it goes.
TEST_P(DerivedFileStatesThroughLinks, AreNeverFollowedNorCut) {
    TemporaryFolder outer;
    ::mkdir(outer.file("root").c_str(), 0755);
    ::mkdir(outer.file("outside").c_str(), 0755);
    ::mkdir(outer.file("root/real").c_str(), 0755);
    const std::string target = GetParam().outside ? outer.file("outside") : outer.file("root/real");
    // Following the link would be visible twice: the 20-byte part file would be cut to the planned
    // 5, and the 5-byte done.bin would count as fetched.
    jobStateWriteBytes(target + "/long.bin.corvane-part", 20);
    jobStateWriteBytes(target + "/done.bin", 5);
    // A relative link target is resolved from the folder holding the link, so "../outside" means
    // the sibling of root and "real" the folder within it.
    ASSERT_EQ(::symlink(GetParam().outside ? "../outside" : "real", outer.file("root/u").c_str()), 0);
    const auto plan = DownloadPlan::make(ModelID{"m"}, {"owner/name", jobStatePin},
                                         {jobStateFile("u/long.bin", 5), jobStateFile("u/done.bin", 5)}, std::nullopt);
    const auto states = deriveFileStates(plan, outer.file("root"));
    EXPECT_EQ(states.at("u/long.bin"), FileState{FileState::Pending{}});
    EXPECT_EQ(states.at("u/done.bin"), FileState{FileState::Pending{}});
    EXPECT_EQ(sizeOf(target + "/long.bin.corvane-part"), 20u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DerivedFileStatesThroughLinks,
                         ::testing::Values(LinkedFolderCase{"Inside", false}, LinkedFolderCase{"Outside", true}),
                         [](const ::testing::TestParamInfo<LinkedFolderCase>& info) { return info.param.name; });

// A bind mount looks like an ordinary folder to lstat, so a check for symbolic links alone would
// not notice it.
TEST(DerivedFileStates, BindMountedFolderInsideTheJobFolderIsNotTrusted) {
    TemporaryFolder outer;
    ::mkdir(outer.file("root").c_str(), 0755);
    ::mkdir(outer.file("root/u").c_str(), 0755);
    ::mkdir(outer.file("outside").c_str(), 0755);
    jobStateWriteBytes(outer.file("outside/long.bin.corvane-part"), 20);
    jobStateWriteBytes(outer.file("outside/done.bin"), 5);
    const auto plan = DownloadPlan::make(ModelID{"m"}, {"owner/name", jobStatePin},
                                         {jobStateFile("u/long.bin", 5), jobStateFile("u/done.bin", 5)}, std::nullopt);
    // The callback reports through its return value: 10 when the mount fails, 11 or 12 for the
    // file with the wrong state, 0 when both are pending.
    const auto result = runInPrivateMountNamespace([&] {
        if (!bindMount(outer.file("outside"), outer.file("root/u"))) return 10;
        const auto states = deriveFileStates(plan, outer.file("root"));
        if (states.at("u/long.bin") != FileState{FileState::Pending{}}) return 11;
        if (states.at("u/done.bin") != FileState{FileState::Pending{}}) return 12;
        return 0;
    });
    // An empty result means the namespace could not be set up, so the test is skipped before the
    // result is dereferenced.
    if (!result) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(*result, 0);
    // Read through the original path: a cut made through the mount would have changed this same
    // file.
    EXPECT_EQ(sizeOf(outer.file("outside/long.bin.corvane-part")), 20u);
}

}  // namespace
}  // namespace corvane
