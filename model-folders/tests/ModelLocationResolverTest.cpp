/*
 * Exercises how a model folder's manifest.json is read, how the resulting report looks as text and
 * JSON, and how a picked folder is accepted, remembered and forgotten. The fixture gives a test
 * its own scratch directory, and files must be written there before readManifest or the handler
 * looks at them. The handler tests join the system coding, in-memory persistence and the location
 * store, then check the outcome, the stored keys and that no access grant stays open. Refused
 * access is produced by one FileFacts object handed to both the coding and the handler.
 */
#include "model-folders/ModelLocationResolver.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>

#include "platform/files/FileError.hpp"
#include "platform/files/FileFacts.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The model folder sits one level below root, so a test can put a file beside the folder, outside
// it, and still have TearDown remove it.
class ModelFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep concurrent runs apart. The name of a parameterized test
        // contains a slash, which adds a directory level; create_directories below makes that
        // level too.
        root = fs::temp_directory_path() / ("corvane-model-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers of an earlier process that had the same id; a path that does not exist
        // is no error here.
        fs::remove_all(root);
        fs::create_directories(root / "folder");
        folder = (root / "folder").string();
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const std::string& relative, const std::string& content) {
        // Lets the relative path name subfolders that do not exist yet, such as sub/b.bin.
        fs::create_directories((fs::path(folder) / relative).parent_path());
        // The temporary stream closes at the end of the statement, so the content is on file
        // before the next call reads it. An existing file is truncated.
        std::ofstream(fs::path(folder) / relative, std::ios::binary) << content;
    }
    fs::path root;
    std::string folder;
};

// A folder without a manifest is an ordinary answer, not a problem: the optional fields stay unset
// and their JSON keys are left out, while files remains as an empty array.
TEST_F(ModelFolder, NoManifest) {
    auto report = ModelLocationResolver::readManifest(folder);
    EXPECT_FALSE(report.layout.has_value());
    EXPECT_FALSE(report.manifestProblem.has_value());
    EXPECT_TRUE(report.files.empty());
    nlohmann::json json = report;
    EXPECT_FALSE(json.contains("layout"));
    EXPECT_FALSE(json.contains("manifestProblem"));
    EXPECT_FALSE(json.contains("builderReportsComplete"));
    EXPECT_TRUE(json["files"].is_array() && json["files"].empty());
    auto lines = report.renderText();
    EXPECT_EQ(lines.front(), "path: " + folder);
    EXPECT_EQ(lines.back(), "artifact: none (no manifest.json here)");
}

// The rows fix how malformed parts are treated. An entry without a file name is skipped, but a
// containers list holding a non-object, such as the 3, is passed over in favour of units. When
// both lists are usable, containers win. A unit's directory is put before its file names, so d and
// u.bin give d/u.bin, and a files value that is an array adds nothing.
TEST_F(ModelFolder, ManifestShapes) {
    struct Case {
        const char* manifest;
        std::optional<ArtifactLayoutKind> layout;
        // Only the beginning is compared, because a reason from the parser follows the colon in
        // some messages.
        std::optional<std::string> problemPrefix;
        std::vector<std::string> paths;
        // Expected only when a units manifest carries a real boolean: the text "yes" gives no
        // flag, and neither does complete:true beside a containers list that was chosen.
        std::optional<bool> complete;
    };
    using K = ArtifactLayoutKind;
    const std::string neither = "manifest.json has neither a 'containers' nor a 'units' list";
    const Case cases[] = {
        {"not json", K::unrecognized, "manifest.json could not be read: ", {}, std::nullopt},
        {"[1,2]", K::unrecognized, "manifest.json could not be read: ", {}, std::nullopt},
        {R"({"containers":[{"file":"a.bin"},{"nofile":1},{"file":"b.bin"}]})",
         K::tinyContainerSet,
         std::nullopt,
         {"a.bin", "b.bin"},
         std::nullopt},
        {R"({"containers":[{"file":"a.bin"}],"units":[{"files":{"x":"u.bin"}}],"complete":true})",
         K::tinyContainerSet,
         std::nullopt,
         {"a.bin"},
         std::nullopt},
        {R"({"containers":[{"file":"a.bin"},3],"units":[{"directory":"d","files":{"x":"u.bin","y":7}}],"complete":false})",
         K::fullArtifactBundle,
         std::nullopt,
         {"d/u.bin"},
         false},
        {R"({"units":[{"files":{"x":"bare.bin"}},{"files":["array.bin"]}],"complete":"yes"})",
         K::fullArtifactBundle,
         std::nullopt,
         {"bare.bin"},
         std::nullopt},
        {R"({"units":[]})", K::fullArtifactBundle, "manifest.json names no files", {}, std::nullopt},
        {R"({"other":1})", K::unrecognized, neither, {}, std::nullopt},
    };
    // All rows share one folder; each write replaces the manifest of the row before.
    for (const auto& c : cases) {
        write("manifest.json", c.manifest);
        auto report = ModelLocationResolver::readManifest(folder);
        EXPECT_EQ(report.layout, c.layout) << c.manifest;
        if (c.problemPrefix) {
            ASSERT_TRUE(report.manifestProblem.has_value()) << c.manifest;
            // rfind with start position 0 can match only at the beginning, so this is a
            // starts-with test.
            EXPECT_EQ(report.manifestProblem->rfind(*c.problemPrefix, 0), 0u) << *report.manifestProblem;
        } else {
            EXPECT_FALSE(report.manifestProblem.has_value()) << c.manifest;
        }
        std::vector<std::string> paths;
        for (const auto& file : report.files) paths.push_back(file.relativePath);
        // Comparing vectors checks the order as well: files are reported in the order the manifest
        // names them.
        EXPECT_EQ(paths, c.paths) << c.manifest;
        EXPECT_EQ(report.builderReportsComplete, c.complete) << c.manifest;
        nlohmann::json json = report;
        // Decoding the encoded report must give an equal one, so an unset optional has to come
        // back unset.
        EXPECT_EQ(json.get<ModelLocationReport>(), report) << c.manifest;
    }
}

// Being present takes more than a file on disk. The entries that climb out with "..", use an
// absolute path or double the slash all lead to existing files, yet they are reported like the one
// that is really missing.
TEST_F(ModelFolder, PresenceSizesAndPathsOutsideTheFolder) {
    // Lands in root, next to the model folder.
    write("../outside.bin", "outside");
    write("a.bin", "12345");
    write("sub/b.bin", "123");
    write("manifest.json", R"({"containers":[{"file":"a.bin"},{"file":"sub/b.bin"},{"file":"a.bin"},
        {"file":"../outside.bin"},{"file":")" +
                               (fs::path(root) / "outside.bin").string() + R"("},
        {"file":"missing.bin"},{"file":"sub//b.bin"}]})");
    auto report = ModelLocationResolver::readManifest(folder);
    ASSERT_EQ(report.files.size(), 7u);
    EXPECT_TRUE(report.files[0].exists);
    EXPECT_EQ(report.files[0].sizeBytes, 5u);
    EXPECT_EQ(report.files[1].sizeBytes, 3u);
    EXPECT_TRUE(report.files[2].exists);  // named twice, counted twice
    for (int i : {3, 4, 5, 6}) EXPECT_FALSE(report.files[i].exists) << report.files[i].relativePath;
    // a.bin, sub/b.bin and a.bin again give 5 + 3 + 5 = 13; the 7 bytes of outside.bin are not
    // counted.
    EXPECT_EQ(report.presentBytes, 13u);
    EXPECT_FALSE(report.isComplete());
    EXPECT_EQ(report.missingFiles().size(), 4u);
}

// The status line names at most three missing files; with five missing, m3 and m4 are replaced by
// an ellipsis while the count still says 5.
TEST_F(ModelFolder, StatusLines) {
    struct Case {
        int present;
        int missing;
        std::string status;
    };
    const Case cases[] = {
        {2, 0, "status: complete"},
        {1, 3, "status: 3 file(s) missing \u2014 m0.bin, m1.bin, m2.bin"},
        {0, 5, "status: 5 file(s) missing \u2014 m0.bin, m1.bin, m2.bin, \u2026"},
    };
    for (const auto& c : cases) {
        // Starts from an empty folder, so no file of the previous row can count as present.
        fs::remove_all(folder);
        fs::create_directories(folder);
        nlohmann::json containers = nlohmann::json::array();
        for (int i = 0; i < c.present; ++i) {
            write("p" + std::to_string(i) + ".bin", "x");
            // The outer braces form one value and the inner pair becomes its key and value, so the
            // array receives an object such as {"file":"p0.bin"}.
            containers.push_back({{"file", "p" + std::to_string(i) + ".bin"}});
        }
        for (int i = 0; i < c.missing; ++i) containers.push_back({{"file", "m" + std::to_string(i) + ".bin"}});
        write("manifest.json", nlohmann::json{{"containers", containers}}.dump());
        auto lines = ModelLocationResolver::readManifest(folder).renderText();
        // Searches for the whole line at any position, so the test does not depend on the volume
        // lines, which vary with the machine.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.status), lines.end()) << c.status;
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "artifact: tinyContainerSet, " + std::to_string(c.present + c.missing) + " files named"),
                  lines.end());
    }
}

// The report is filled by hand, so the volume lines can be checked exactly, along with the order
// of all lines. With no files named, the status is not "complete" even though nothing is missing.
TEST(ModelLocationReportTest, RenderedVolumeAndNoteLines) {
    ModelLocationReport report;
    report.directoryPath = "/m";
    report.layout = ArtifactLayoutKind::fullArtifactBundle;
    report.manifestProblem = "manifest.json names no files";
    report.builderReportsComplete = true;
    report.storage.volumeName = "Models";
    report.storage.filesystemType = "exfat";
    report.storage.volumeIsRemovable = true;
    // A negative amount is shown as 0 B.
    report.storage.volumeAvailableBytes = -5;
    report.storage.volumeTotalBytes = 2048;
    const std::vector<std::string> expected{
        "path: /m",
        "volume: Models (exfat), removable",
        "free: 0 B of 2.0 KiB",
        "artifact: fullArtifactBundle, 0 files named",
        "on disk: 0 B",
        "status: 0 file(s) missing",
        "builder flag: complete=true",
        "note: manifest.json names no files",
    };
    EXPECT_EQ(report.renderText(), expected);
    // Without the available amount the line gives up the total too, although 2048 is still set.
    report.storage.volumeAvailableBytes.reset();
    EXPECT_EQ(report.renderText()[2], "free: unavailable");
}

// An unknown layout name must fail to decode; it is not turned into unrecognized.
TEST(ModelLocationReportTest, DecodingRefusesUnknownLayouts) {
    nlohmann::json json = ModelLocationReport{};
    json["layout"] = "somethingElse";
    EXPECT_THROW(json.get<ModelLocationReport>(), std::invalid_argument);
}

// Follows one handler from nothing stored, through a refused pick and an accepted one, to
// forgetting. The order matters, since each check relies on what the steps before it left in the
// store.
TEST_F(ModelFolder, PickedFolderHandler) {
    auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
    auto persistence = std::make_shared<InMemoryBookmarkPersistence>();
    auto store = std::make_shared<SecurityScopedLocationStore>(coding, persistence);
    PickedLocationHandler handler(store);
    EXPECT_FALSE(handler.currentReport().has_value());

    write("file.txt", "x");
    const std::string file = folder + "/file.txt";
    try {
        handler.accept(file);
        // Reached only when accept returns normally, which would mean a plain file passed as a
        // folder.
        FAIL();
    } catch (const LocationPickError& error) {
        EXPECT_EQ(std::string(error.what()), "'" + file + "' is not a directory");
    }
    // A refused pick leaves no trace: no key is stored and no grant is open.
    EXPECT_TRUE(persistence->storedKeys().empty());
    EXPECT_EQ(coding->openGrants(file), 0);

    write("manifest.json", R"({"containers":[{"file":"file.txt"}]})");
    auto accepted = handler.accept(folder);
    EXPECT_TRUE(accepted.isComplete());
    EXPECT_EQ(persistence->storedKeys(), std::vector<std::string>{"modelDirectory"});
    // accept ends its own grant before returning; the remembered bookmark is what stays.
    EXPECT_EQ(coding->openGrants(folder), 0);
    auto current = handler.currentReport();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->files, accepted.files);
    handler.forget();
    // The folder is still on disk here, so the absent report comes from the forgotten key alone.
    EXPECT_FALSE(handler.currentReport().has_value());
}

// The kernel's answers, except for the paths named here, which are refused. Tests run as root,
// where chmod refuses nothing, so refused access is produced through this seam.
class RefusingFiles final : public FileFacts {
public:
    // Full paths compared as plain text, so an entry must be spelled just as the code under test
    // asks for it.
    std::set<std::string> unreadable;
    std::set<std::string> unsearchable;

    // Refused paths keep their real status, so a refused folder still looks like an existing
    // directory and fails on access alone.
    FileStatus status(const std::string& path) const override { return systemFileFacts().status(path); }
    bool isReadable(const std::string& path) const override {
        return unreadable.count(path) == 0 && systemFileFacts().isReadable(path);
    }
    bool isWritable(const std::string& path) const override { return systemFileFacts().isWritable(path); }
    bool isSearchable(const std::string& path) const override {
        return unsearchable.count(path) == 0 && systemFileFacts().isSearchable(path);
    }
};

// Which item of the model folder is refused, and what the picked-folder handler then does.
struct RefusedAccessCase {
    // Also becomes part of the test's name, where googletest accepts only letters, digits and
    // underscores.
    std::string name;
    std::string unreadable;    // relative to the folder; "." is the folder itself
    std::string unsearchable;  // the same
    // When set, accept must throw and manifestProblem is not looked at.
    bool accessRefused = false;
    std::optional<std::string> manifestProblem;
};

// googletest finds this operator through the type's namespace and prints the case with it when a
// test fails.
std::ostream& operator<<(std::ostream& out, const RefusedAccessCase& c) {
    return out << c.name << " (unreadable '" << c.unreadable << "', unsearchable '" << c.unsearchable << "')";
}

class RefusedAccess : public ModelFolder, public ::testing::WithParamInterface<RefusedAccessCase> {};

// A refused folder is an error and nothing is stored. A refused manifest is milder: the folder is
// accepted and remembered, and the report carries the problem.
TEST_P(RefusedAccess, IsReportedNotTrusted) {
    const RefusedAccessCase& c = GetParam();
    write("manifest.json", R"({"containers":[{"file":"file.txt"}]})");
    write("file.txt", "x");
    // The coding keeps a reference to this object, so it is declared first and outlives the
    // coding.
    RefusingFiles files;
    auto in = [&](const std::string& relative) { return relative == "." ? folder : folder + "/" + relative; };
    if (!c.unreadable.empty()) files.unreadable.insert(in(c.unreadable));
    if (!c.unsearchable.empty()) files.unsearchable.insert(in(c.unsearchable));
    // The coding consults files before granting the folder; the handler gets the same object
    // below, so that a refused manifest shows up in its report.
    auto coding = std::make_shared<SystemSecurityScopedURLCoding>(systemVolumeIdentityProbe(), files);
    auto persistence = std::make_shared<InMemoryBookmarkPersistence>();
    auto store = std::make_shared<SecurityScopedLocationStore>(coding, persistence);
    PickedLocationHandler handler(store, "modelDirectory", files);
    if (c.accessRefused) {
        try {
            handler.accept(folder);
            FAIL() << "access was granted";
        } catch (const SecurityScopedBookmarkError& error) {
            EXPECT_EQ(error, SecurityScopedBookmarkError::accessRefused(folder));
        }
        EXPECT_TRUE(persistence->storedKeys().empty());
    } else {
        const ModelLocationReport report = handler.accept(folder);
        EXPECT_EQ(report.manifestProblem, c.manifestProblem);
        EXPECT_EQ(persistence->storedKeys(), std::vector<std::string>{"modelDirectory"});
    }
    // Holds on both branches: a refused start was never counted, and an accepted one has been
    // ended.
    EXPECT_EQ(coding->openGrants(folder), 0);
}

// The folder needs both permissions, so losing either one refuses access. The last argument names
// each test after its case.
INSTANTIATE_TEST_SUITE_P(Locations, RefusedAccess,
                         ::testing::Values(RefusedAccessCase{"NothingRefused", "", "", false, std::nullopt},
                                           RefusedAccessCase{"FolderUnreadable", ".", "", true, std::nullopt},
                                           RefusedAccessCase{"FolderNotSearchable", "", ".", true, std::nullopt},
                                           RefusedAccessCase{
                                               "ManifestUnreadable", "manifest.json", "", false,
                                               "manifest.json could not be read: " + systemErrorText(EACCES)}),
                         [](const ::testing::TestParamInfo<RefusedAccessCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
