/*
 * Builds a publication-like tree from a coded container folder on disk and a listing of the raw
 * repository, then serves that tree through an HTTP transport wrapper. The first half works on
 * real files: a valid folder is prepared, a test alters one thing, and the build either returns
 * the tree or refuses with an exact sentence. The second half registers a tree with the wrapper
 * and reads it back over the hub's routes. An in-process transport underneath records each request
 * it gets, which shows what the wrapper answered by itself and what it passed on.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <ostream>

#include "catalog/identity/HubReferenceRules.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "hub/testing/InProcessTransport.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"
#include "verification/unpublished/UnpublishedCodedK3Tree.hpp"
#include "verification/unpublished/UnpublishedTreeTransport.hpp"

namespace corvane {
namespace {

using Tree = UnpublishedCodedK3Tree;
using testing::InProcessTransport;

// Neither value is a hash of any bytes written here. The build can only report them if it takes
// them from the index.
const std::string kDecodedDigest(64, 'd');
const std::string kTransportDigest(64, 'e');

// The default sizes agree with the fixture: 4000 is what the raw listing gives for the decoded
// file and 1000 is the length of the stored file. The texts are inserted without JSON escaping, so
// they must not contain quotes or backslashes.
std::string codedRecord(const std::string& path, const std::string& decodedFile, std::uint64_t decodedBytes = 4000,
                        std::uint64_t transportBytes = 1000) {
    return R"({"path":")" + path + R"(","decoded_file":")" + decodedFile + R"(","decoded_bytes":)" +
           std::to_string(decodedBytes) + R"(,"decoded_sha256":")" + kDecodedDigest + R"(","transport_bytes":)" +
           std::to_string(transportBytes) + R"(,"transport_sha256":")" + kTransportDigest + R"("})";
}

// Takes the records as ready JSON text; a caller with several joins them with commas.
std::string codedIndex(const std::string& records) {
    return R"({"format_version":2,"coding":{"codec":"zstd-frames","magic":"CRVNCOD1","version":1,)"
           R"("chunk_bytes":131072,"alignment":16384},"coded_files":[)" +
           records + "]}";
}

// A locally built coded container: one coded payload, a manifest the raw repository does not
// publish, a configuration it does, a hidden file; and the raw repository's listing.
struct ContainerFolder {
    TemporaryFolder container{"corvane-unpublished-"};
    // Depends on container, which therefore has to be declared first.
    std::string root = container.path();
    // The listing differs from the folder on purpose. It gives config.json 321 bytes while the
    // local file has 19, and its index.json is not the container's. The decoded digest is in
    // capitals here and in small letters in the index, so the two must match regardless of case.
    std::vector<RepoFile> raw{
        {"config.json", 321, FileDigest::gitBlobSHA1(std::string(40, 'c')), false},
        {"layers/0/experts.bin", 4000, FileDigest::sha256(std::string(64, 'D')), true},
        {"index.json", 5, FileDigest::gitBlobSHA1(std::string(40, 'f')), false},
    };

    // Creates or replaces a file below the root, making its parent folders first. The stream is a
    // temporary that closes at the end of its statement, so the bytes are written out before the
    // caller goes on.
    void write(const std::string& relative, const std::string& bytes) const {
        const std::string path = root + "/" + relative;
        // The search begins just after the separator that follows the root, so the root's own
        // folders are left alone. For layers/0/experts.bin.coded it makes layers and then
        // layers/0. The result of mkdir is ignored because the folder often exists already.
        for (std::size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            ::mkdir(path.substr(0, slash).c_str(), 0755);
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // Every test starts from this valid container. The two hidden files must be passed over: a
    // coded file without a record in the index would otherwise be refused.
    ContainerFolder() {
        write("index.json", codedIndex(codedRecord("layers/0/experts.bin.coded", "experts.bin")));
        write("layers/0/experts.bin.coded", std::string(1000, 'z'));
        write("layers/manifest.json", R"({"layer":0})");
        write("config.json", "local configuration");
        write(".DS_Store", "x");
        write("layers/.hidden/whatever.coded", "x");
    }

    // Returns a fixed word when the build succeeds, so a row expecting a refusal fails with a
    // readable difference.
    std::string refusal() const {
        try {
            Tree::build(root, raw);
            return "built";
        } catch (const Tree::Refusal& refusal) {
            return refusal.what();
        }
    }
};

// The folder is a separate base so that the table test below can also create one as a local object
// and hand it to a function.
class UnpublishedFolder : public ::testing::Test, public ContainerFolder {};

TEST_F(UnpublishedFolder, BuildsATreeOfTiedPayloadsPublishedAndSelfAttestedMetadata) {
    // The result shows three sources of truth. config.json is taken from the raw listing as it
    // stands, the coded payload gets its digest from the index, and the remaining metadata is
    // hashed from the local bytes and listed as self-attested.
    const Tree::Built built = Tree::build(root, raw);
    EXPECT_EQ(built.repository.repoID, "unpublished/Kimi-K3-coded-corvane");
    EXPECT_TRUE(isFortyHexCommit(built.repository.revision));
    // Rebuilds the exact bytes the constructor wrote, since both the size and the digest of
    // index.json are compared.
    const std::string index = codedIndex(codedRecord("layers/0/experts.bin.coded", "experts.bin"));
    // In path order, without the hidden files. The 11 is the length of the small manifest text.
    const std::vector<RepoFile> expected{
        raw[0],
        {"index.json", index.size(), FileDigest::gitBlobSHA1(gitBlobSHA1Hex(index)), false},
        {"layers/0/experts.bin.coded", 1000, FileDigest::sha256(kTransportDigest), true},
        {"layers/manifest.json", 11, FileDigest::gitBlobSHA1(gitBlobSHA1Hex(std::string(R"({"layer":0})"))), false},
    };
    EXPECT_EQ(built.files, expected);
    EXPECT_EQ(built.selfAttested, (std::vector<std::string>{"index.json", "layers/manifest.json"}));
    EXPECT_EQ(built.repository.revision, Tree::treeIdentity(expected));
}

TEST_F(UnpublishedFolder, AnyFormOfTheFolderPathBuildsTheSameTree) {
    // The path goes down into layers and back up with a trailing slash. Neither the files nor the
    // revision may depend on how the folder was spelled.
    EXPECT_EQ(Tree::build(root + "/layers/../", raw), Tree::build(root, raw));
}

TEST_F(UnpublishedFolder, TheRevisionFollowsEverySizeDigestAndFlag) {
    const std::string first = Tree::build(root, raw).repository.revision;
    // Building twice from the same input has to give the same revision before a difference can
    // mean anything.
    EXPECT_EQ(Tree::build(root, raw).repository.revision, first);
    // Only the listing changes, not the file on disk, because the tree takes this entry from the
    // listing.
    raw[0].sizeBytes = 322;
    EXPECT_NE(Tree::build(root, raw).repository.revision, first);
    std::vector<RepoFile> files = Tree::build(root, raw).files;
    const std::string base = Tree::treeIdentity(files);
    files[0].isPayload = true;
    EXPECT_NE(Tree::treeIdentity(files), base);
    // Restored first so that the digest is the only difference from the base in the next check.
    files[0].isPayload = false;
    files[0].digest = FileDigest::gitBlobSHA1(std::string(40, '0'));
    EXPECT_NE(Tree::treeIdentity(files), base);
}

// One way to spoil a valid container, with the refusal it must cause. The function gets the whole
// fixture and may change the disk, the raw listing or both.
struct RefusalCase {
    std::string name;
    std::function<void(ContainerFolder&)> arrange;
    std::string expected;  // "{root}" stands for the folder path
};
std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class UnpublishedRefusalTable : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UnpublishedRefusalTable, NameTheFileAndTheRule) {
    // Made anew for each row, so no damage carries over from another.
    ContainerFolder fixture;
    GetParam().arrange(fixture);
    std::string expected = GetParam().expected;
    // Replaces the first occurrence only; 6 is the length of the placeholder.
    if (const auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, fixture.root);
    EXPECT_EQ(fixture.refusal(), expected);
}

// A missing, linked, piped or oversized index all give the same sentence. Opening a pipe for
// reading normally waits for a writer, so the build must turn it away without waiting or that row
// would hang. The oversized files are made with truncate, which extends them without writing data.
// A decoded file name is taken relative to the folder of its coded file, so experts.bin becomes
// layers/0/experts.bin.
INSTANTIATE_TEST_SUITE_P(
    Folders, UnpublishedRefusalTable,
    ::testing::Values(
        RefusalCase{"NoIndex", [](auto& f) { ::unlink((f.root + "/index.json").c_str()); },
                    "{root} has no readable index.json"},
        RefusalCase{"IndexIsALink",
                    [](auto& f) {
                        ::rename((f.root + "/index.json").c_str(), (f.root + "/real.json").c_str());
                        ::symlink("real.json", (f.root + "/index.json").c_str());
                    },
                    "{root} has no readable index.json"},
        RefusalCase{"IndexIsAPipe",
                    [](auto& f) {
                        ::unlink((f.root + "/index.json").c_str());
                        ::mkfifo((f.root + "/index.json").c_str(), 0600);
                    },
                    "{root} has no readable index.json"},
        RefusalCase{"IndexOverTheCap",
                    [](auto& f) {
                        ::truncate((f.root + "/index.json").c_str(),
                                   static_cast<off_t>(Tree::maximumMetadataBytes + 1));
                    },
                    "{root} has no readable index.json"},
        RefusalCase{"IndexWithoutCodingBlock", [](auto& f) { f.write("index.json", R"({"format_version":2})"); },
                    "index.json: index.json has no coding block"},
        RefusalCase{"UncodedPayload", [](auto& f) { f.write("layers/0.safetensors", "w"); },
                    "layers/0.safetensors is a payload of a coded container but is not coded"},
        RefusalCase{"TopLevelCodedFile", [](auto& f) { f.write("x.coded", "w"); },
                    "x.coded is on disk but index.json records no digests for it"},
        RefusalCase{"OtherStoredSize", [](auto& f) { f.write("layers/0/experts.bin.coded", std::string(999, 'z')); },
                    "layers/0/experts.bin.coded is 999 B on disk, index.json records 1000"},
        RefusalCase{"DecodedFileNotListed", [](auto& f) { f.raw.erase(f.raw.begin() + 1); },
                    "layers/0/experts.bin.coded decodes to layers/0/experts.bin, which the raw publication does not "
                    "list"},
        RefusalCase{"RawCounterpartWithAGitBlobDigest",
                    [](auto& f) { f.raw[1].digest = FileDigest::gitBlobSHA1(std::string(40, 'a')); },
                    "layers/0/experts.bin.coded records a decoded file of 4000 B with SHA-256 " + kDecodedDigest +
                        "; the raw publication lists layers/0/experts.bin as 4000 B, " + std::string(40, 'a')},
        RefusalCase{"RecordsNotOnDiskNameTheSmallest",
                    [](auto& f) {
                        // The two absent files are recorded as z first and m second. The refusal
                        // names m, so it goes by path order and not by the order of the records.
                        f.write("index.json", codedIndex(codedRecord("layers/0/experts.bin.coded", "experts.bin") +
                                                         "," + codedRecord("z/b.bin.coded", "b.bin") + "," +
                                                         codedRecord("m/a.bin.coded", "a.bin")));
                    },
                    "index.json records m/a.bin.coded, which is not on disk"},
        RefusalCase{"MetadataOverTheCap",
                    [](auto& f) {
                        // Created empty first because truncate needs an existing file. It is then
                        // stretched to one byte past the limit, 67108864 + 1 = 67108865, the size
                        // in the expected sentence.
                        f.write("notes.json", "");
                        ::truncate((f.root + "/notes.json").c_str(),
                                   static_cast<off_t>(Tree::maximumMetadataBytes + 1));
                    },
                    "notes.json is 67108865 B, larger than any metadata file"}),
    [](const auto& info) { return info.param.name; });

TEST_F(UnpublishedFolder, AMetadataFileOfExactlyTheCapIsReadAndHashed) {
    write("notes.txt", "");
    // Exactly the limit is still accepted; the table above refuses one byte more.
    ASSERT_EQ(::truncate((root + "/notes.txt").c_str(), static_cast<off_t>(Tree::maximumMetadataBytes)), 0);
    const Tree::Built built = Tree::build(root, raw);
    const auto notes =
        std::find_if(built.files.begin(), built.files.end(), [](const RepoFile& f) { return f.path == "notes.txt"; });
    ASSERT_NE(notes, built.files.end());
    EXPECT_EQ(notes->sizeBytes, Tree::maximumMetadataBytes);
    // The digest is computed separately from the file on disk, so a build that read only part of
    // it would not match.
    EXPECT_EQ(notes->digest, FileDigest::gitBlobSHA1(FileDigestComputer::gitBlobSHA1Hex(root + "/notes.txt", {})));
}

// The tree served through the transport seam: the hub tree client reads it as a publication.
class UnpublishedTransport : public UnpublishedFolder {
protected:
    // Answers every request with success. A 404 seen by a test therefore comes from the wrapper,
    // and each request that gets this far is recorded.
    std::shared_ptr<InProcessTransport> base = std::make_shared<InProcessTransport>(
        [](const HTTPRequest&) { return testing::jsonResponse(R"({"passed":true})"); });
    std::shared_ptr<UnpublishedTreeTransport> transport = std::make_shared<UnpublishedTreeTransport>(base);
    // No connection is made to this address, as everything below is answered in process. It only
    // supplies a base for resolving paths.
    URL endpoint = *URL::parse("http://127.0.0.1:9");

    HTTPRequest request(const std::string& path) const {
        HTTPRequest made;
        made.url = *endpoint.resolving(path);
        return made;
    }
    HTTPResponse get(const std::string& path) { return transport->send(request(path)); }
};

TEST_F(UnpublishedTransport, TheTreeClientReadsARegisteredTreeAsPublished) {
    const Tree::Built built = Tree::build(root, raw);
    transport->registerTree(built.repository, built.files);
    // The real client is used so that the served JSON must satisfy the same parsing as a published
    // tree, digests and payload flags included.
    const HuggingFaceTreeClient client(transport, endpoint);
    const RepositoryTree tree = client.fetchTree(built.repository.repoID, built.repository.revision);
    EXPECT_EQ(tree.files, built.files);
    EXPECT_TRUE(base->requests().empty()) << "a registered tree reached the wrapped transport";
}

TEST_F(UnpublishedTransport, RoutesAnswerRegisteredRevisionsOnly) {
    // Registered as Unpublished/X and asked for below as unpublished/X and UNPUBLISHED/x, so the
    // repository id is matched without regard to case. The two files cover both digest kinds.
    transport->registerTree({"Unpublished/X", "rev"}, {{"a", 1, FileDigest::gitBlobSHA1("aa"), false},
                                                       {"b/c", 2, FileDigest::sha256("bb"), true}});
    const HTTPResponse revision = get("/api/models/unpublished/X/revision/rev");
    ASSERT_EQ(revision.statusCode, 200);
    EXPECT_TRUE(revision.headers.empty());
    // Compared as parsed JSON, so key order does not matter here.
    EXPECT_EQ(nlohmann::json::parse(*revision.body),
              nlohmann::json::parse(R"({"sha":"rev","siblings":[{"rfilename":"a"},{"rfilename":"b/c"}]})"));
    const HTTPResponse tree = get("/api/models/UNPUBLISHED/x/tree/rev?recursive=true");
    ASSERT_EQ(tree.statusCode, 200);
    // Compared byte for byte, so key order and spacing do matter. A git blob digest becomes a
    // plain oid, while a SHA-256 digest goes into an lfs object that repeats the size.
    EXPECT_EQ(std::string(tree.body->begin(), tree.body->end()),
              R"([{"oid":"aa","path":"a","size":1,"type":"file"},)"
              R"({"lfs":{"oid":"bb","size":2},"path":"b/c","size":2,"type":"file"}])");
    // In turn an unknown revision, an extra path segment, another route and an unregistered
    // repository. Each has to end in a 404 without a body and must not be passed on.
    for (const std::string path : {"/api/models/unpublished/X/tree/other", "/api/models/unpublished/X/tree/rev/more",
                                   "/api/models/unpublished/X/resolve/rev", "/api/models/unpublished/Y/tree/rev"}) {
        const HTTPResponse answer = get(path);
        EXPECT_EQ(answer.statusCode, 404) << path;
        EXPECT_FALSE(answer.body) << path;
    }
    // Checked before the next two requests, which are meant to reach the wrapped transport. One
    // names no revision and the other belongs to an ordinary owner, which accounts for the count
    // of 2.
    EXPECT_TRUE(base->requests().empty());
    EXPECT_EQ(get("/api/models/unpublished/X").statusCode, 200);
    EXPECT_EQ(get("/api/models/owner/name/tree/rev").statusCode, 200);
    EXPECT_EQ(base->requests().size(), 2u);
}

TEST_F(UnpublishedTransport, OnlyUnpublishedIdsRegister) {
    EXPECT_THROW(
        {
            try {
                transport->registerTree({"owner/x", "rev"}, {});
            } catch (const Tree::Refusal& refusal) {
                // Checks the sentence and then rethrows, because EXPECT_THROW must still see the
                // exception to confirm its type.
                EXPECT_EQ(std::string(refusal.what()),
                          "owner/x is not an unpublished stand-in and is fetched from the Hub");
                throw;
            }
        },
        Tree::Refusal);
}

TEST_F(UnpublishedTransport, DownloadsOfUnpublishedFilesNeverReachTheWrappedTransport) {
    TemporaryFolder scratch{"corvane-unpublished-sink-"};
    const int fd = ::open((scratch.path() + "/part").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const OwnedDescriptor owned(fd);
    // Returns the refusal's sentence or a fixed word. Each attempt has its own sink, but all write
    // to the same descriptor, so one size check at the end covers them.
    const auto refused = [&](const std::string& path) {
        HTTPDownloadSink sink(fd, request(path), 1, {}, {}, {});
        try {
            transport->download(request(path), sink);
            return std::string("downloaded");
        } catch (const Tree::Refusal& refusal) {
            return std::string(refusal.what());
        }
    };
    // No tree is registered in this test, so the refusal rests on the path alone. In this path
    // unpublished is the second segment, and in the next one it is the owner after the API prefix.
    EXPECT_EQ(refused("/selvarek/unpublished/resolve/main/a.bin"),
              "an unpublished container is never downloaded: /selvarek/unpublished/resolve/main/a.bin");
    EXPECT_EQ(refused("/api/models/unpublished/X/tree/rev"),
              "an unpublished container is never downloaded: /api/models/unpublished/X/tree/rev");
    EXPECT_TRUE(base->requests().empty());
    // Asks the open descriptor for its size, so bytes written before a refusal would be noticed
    // too.
    struct stat facts {};
    ASSERT_EQ(::fstat(fd, &facts), 0);
    EXPECT_EQ(facts.st_size, 0) << "the sink was written";
}

}  // namespace
}  // namespace corvane
