/*
 * Checks what loading a routed-expert manifest accepts and which error it ends in otherwise. The
 * refusal table starts from a small valid unit in a temporary folder, edits its manifest in
 * memory, writes it back and compares the message. Other tests wrap the file opener to record
 * which paths are opened and in what order, or load in an isolated child when the manifest is
 * extremely deep, very large or no regular file. Edits touch the manifest and leave the container
 * as written, so a geometry conflict comes from the manifest's side.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/testing/SyntheticExpertUnit.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/testing/IsolatedCase.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// A unit of one layer's w1 container: 4 tiles of 2 experts of 64 rows over 4096 inputs.
struct ManifestUnit {
    TemporaryFolder folder{"corvane-experts-"};
    json manifest;
    ManifestUnit() {
        testing::SyntheticExpertUnitOptions options;
        options.projections = {ExpertProjection::w1};
        // 6 experts and 2 repeated slots fill 8 slots, which at the default 2 experts per tile
        // makes the 4 tiles the cases count on.
        options.experts = 6;
        options.repeatedSlots = 2;
        manifest = testing::writeSyntheticExpertUnit(folder.path(), options);
    }
    // Hands out a reference into manifest; an edit through it reaches the disk with the next
    // rewrite().
    json& container() { return manifest["containers"][0]; }
    void rewrite() { testing::writeExpertManifest(folder.path(), manifest); }
};

// Gives the detail text of the refusal, or "(accepted)", so a load that wrongly succeeds shows up
// as a text mismatch. Errors of other types pass through and fail the calling test, and a
// TinyK3Error of another case makes std::get throw.
std::string refusal(const std::string& directory) {
    try {
        (void)RoutedExpertContainers::load(directory);
    } catch (const TinyK3Error& error) {
        return std::get<TinyK3Error::Configuration>(error.errorCase()).detail;
    }
    return "(accepted)";
}

TEST(ContainersManifest, LoadsTheWrittenUnit) {
    ManifestUnit unit;
    const auto set = RoutedExpertContainers::load(unit.folder.path());
    EXPECT_EQ(set.directory(), unit.folder.path());
    const auto& entry = set.container(0, ExpertProjection::w1);
    EXPECT_EQ(entry.path(), unit.folder.file("layer0-w1.tile"));
    EXPECT_EQ(entry.expertsPerTile(), 2);
    EXPECT_EQ(entry.rowsPerExpert(), 64);
    EXPECT_EQ(entry.inFeatures(), 4096);
    EXPECT_EQ(entry.layout().tileCount, 4);
    EXPECT_EQ(entry.tileExperts()[3], unit.container()["tiles"][3]["experts"].get<std::vector<std::int64_t>>());
    // The unit has a single container, so the set's total is that one file's length.
    EXPECT_EQ(set.totalBytes(), static_cast<std::int64_t>(entry.layout().fileBytes()));
    EXPECT_EQ(entry.fileAccess().identityAssurance, ModelFileAccess::IdentityAssurance::pathReopen);
}

TEST(ContainersManifest, ALaterTileRecordReplacesAnEarlierOne) {
    ManifestUnit unit;
    // The record for tile 1 written by the generator stays in the list, ahead of this one. The
    // unit's own ids run from 0 to 5, so 40 and 41 can come from nowhere but the added record, and
    // the load also accepts ids beyond the unit's expert count.
    unit.container()["tiles"].push_back({{"tile", 1}, {"experts", {40, 41}}});
    unit.rewrite();
    const auto set = RoutedExpertContainers::load(unit.folder.path());
    EXPECT_EQ(set.container(0, ExpertProjection::w1).tileExperts()[1], (std::vector<std::int64_t>{40, 41}));
}

struct ManifestCase {
    std::string name;
    std::function<void(json& manifest)> edit;
    // The refusal, "<dir>" standing for the unit directory; a message ending in "..." is compared
    // up to there (the malformed-record messages go on with a rendering of the record).
    std::string expected;
};
// GoogleTest finds this by its name and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const ManifestCase& c, std::ostream* out) { *out << c.name; }

class ManifestRefusal : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestRefusal, IsRefusedWithItsMessage) {
    ManifestUnit unit;
    GetParam().edit(unit.manifest);
    unit.rewrite();
    std::string expected = GetParam().expected;
    // The folder differs from run to run, so its path is filled in here; 5 is the length of
    // "<dir>", and just the first occurrence is replaced.
    if (const auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, unit.folder.path());
    const std::string message = refusal(unit.folder.path());
    if (expected.ends_with("...")) {
        expected.resize(expected.size() - 3);
        // substr stops at the end of a shorter message, so a message that is too short compares
        // unequal instead of throwing.
        EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
    } else {
        EXPECT_EQ(message, expected);
    }
}

// The edits receive the bare manifest and not the unit, so they reach its one container record
// through this. It returns a reference, so assignments change the manifest itself.
json& first(json& manifest) { return manifest["containers"][0]; }

// The tiles are numbered 0 to 3, so TileAtCount uses the first number past the end, and erasing
// entry 2 leaves that tile without a list. Tile record messages begin with "experts" because the
// JSON library keeps object keys sorted and "experts" comes before "tile". In the geometry
// messages, 128x4096 is the header's rows by inputs, where 128 is 2 experts of 64 rows.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ManifestRefusal,
    ::testing::Values(
        ManifestCase{"EmptyContainers", [](json& m) { m["containers"] = json::array(); },
                     "<dir>/manifest.json lists no containers"},
        ManifestCase{"NoContainers",
                     [](json& m) {
                         // Replaces the whole document, so the key is absent. The next two cases
                         // cover a document that is no object and a key of the wrong type; all
                         // three share one message.
                         m = json::object({{"other", 1}});
                     },
                     "<dir>/manifest.json has no 'containers' list"},
        ManifestCase{"TopLevelArray", [](json& m) { m = json::array({1}); },
                     "<dir>/manifest.json has no 'containers' list"},
        ManifestCase{"ContainersNotArray", [](json& m) { m["containers"] = "x"; },
                     "<dir>/manifest.json has no 'containers' list"},
        ManifestCase{"UnknownProjection", [](json& m) { first(m)["projection"] = "w4"; },
                     "malformed container record: {..."},
        ManifestCase{"MissingInFeatures", [](json& m) { first(m).erase("in_features"); },
                     "malformed container record: {..."},
        ManifestCase{"FractionalLayer", [](json& m) { first(m)["layer"] = 1.5; }, "malformed container record: {..."},
        ManifestCase{"TileRecordNotObject", [](json& m) { first(m)["tiles"].push_back(3); },
                     "malformed container record: {..."},
        ManifestCase{"ParentFile", [](json& m) { first(m)["file"] = "../x"; }, "malformed container record: {..."},
        ManifestCase{"AbsoluteFile", [](json& m) { first(m)["file"] = "/etc/x"; }, "malformed container record: {..."},
        ManifestCase{"EmptyFile", [](json& m) { first(m)["file"] = ""; }, "malformed container record: {..."},
        ManifestCase{"TileAtCount", [](json& m) { first(m)["tiles"][0]["tile"] = 4; },
                     "malformed tile record in layer0-w1.tile: {\"experts\":..."},
        ManifestCase{"NegativeTile", [](json& m) { first(m)["tiles"][0]["tile"] = -1; },
                     "malformed tile record in layer0-w1.tile: {\"experts\":..."},
        ManifestCase{"ExpertsNotIntegers",
                     [](json& m) {
                         // Two plain strings make a JSON array here, not a key with its value, so
                         // the list has the right length and just its element type is wrong.
                         first(m)["tiles"][0]["experts"] = {"a", "b"};
                     },
                     "malformed tile record in layer0-w1.tile: {\"experts\":..."},
        ManifestCase{"UnlistedTile", [](json& m) { first(m)["tiles"].erase(2); },
                     "layer0-w1.tile: a tile does not list 2 experts"},
        ManifestCase{"ShortTileList", [](json& m) { first(m)["tiles"][1]["experts"] = {1}; },
                     "layer0-w1.tile: a tile does not list 2 experts"},
        ManifestCase{"InFeaturesContradictHeader", [](json& m) { first(m)["in_features"] = 4097; },
                     "layer0-w1.tile: header geometry 128x4096 contradicts the manifest's 2x64x4097"},
        ManifestCase{
            "OverflowingRows",
            [](json& m) {
                // The product, 2^80, does not fit 64 bits and would wrap to 0, so the refusal has
                // to come without a wrapped row count; its message shows the factors, 2^40 =
                // 1099511627776 each. The shift needs a 64-bit one because 40 exceeds the width of
                // an int.
                first(m)["experts_per_tile"] = std::int64_t{1} << 40;
                first(m)["out_features_per_expert"] = std::int64_t{1} << 40;
            },
            "layer0-w1.tile: header geometry 128x4096 contradicts the manifest's 1099511627776x1099511627776x4096"},
        ManifestCase{"RepeatedLayerProjection", [](json& m) { m["containers"].push_back(first(m)); },
                     "layer 0 repeats projection w1"}),
    [](const ::testing::TestParamInfo<ManifestCase>& info) { return info.param.name; });

// The malformed-record messages render the record; only their beginnings are compared above.
TEST(ContainersManifest, MalformedRecordMessagesRenderTheRecord) {
    ManifestUnit unit;
    first(unit.manifest)["projection"] = "w4";
    unit.rewrite();
    const std::string message = refusal(unit.folder.path());
    EXPECT_NE(message.find("\"projection\":\"w4\""), std::string::npos) << message;
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(message.rfind("malformed container record: {", 0), 0u) << message;
}

TEST(ContainersManifest, HostileFileNamesAreRefusedBeforeAnyOpen) {
    ManifestUnit unit;
    first(unit.manifest)["file"] = "../x";
    unit.rewrite();
    std::vector<std::string> opened;
    ModelFileAccess access = ModelFileAccess::defaultAccess();
    // Copies the default opener before it is replaced. The wrapper logs the path and passes it on,
    // so the load runs as usual; opened is captured by reference and has to outlive the load.
    const auto inner = access.opener;
    access.opener = [&opened, inner](const std::string& path) {
        opened.push_back(path);
        return inner(path);
    };
    EXPECT_THROW((void)RoutedExpertContainers::load(unit.folder.path(), access), TinyK3Error);
    // The manifest is the one path opened, which shows that the record was refused before its file
    // name was used.
    EXPECT_EQ(opened, std::vector<std::string>{unit.folder.file("manifest.json")});
}

TEST(ContainersManifest, OpensManifestAndContainersThroughTheGivenAccessAndKeepsIt) {
    ManifestUnit unit;
    std::vector<std::string> opened;
    ModelFileAccess access = ModelFileAccess::defaultAccess();
    // This value differs from the pathReopen that a load with default access reports, so finding
    // it on the entry below shows that the given access was kept.
    access.identityAssurance = ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
    const auto inner = access.opener;
    access.opener = [&opened, inner](const std::string& path) {
        opened.push_back(path);
        return inner(path);
    };
    const auto set = RoutedExpertContainers::load(unit.folder.path(), access);
    // Comparing the whole vector fixes the order and the count: the manifest first, then the
    // container, each opened once.
    EXPECT_EQ(opened,
              (std::vector<std::string>{unit.folder.file("manifest.json"), unit.folder.file("layer0-w1.tile")}));
    EXPECT_EQ(set.container(0, ExpertProjection::w1).fileAccess().identityAssurance,
              ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity);
}

TEST(ContainersManifest, FileAndJSONErrorsPassUnchanged) {
    TemporaryFolder folder;
    try {
        (void)RoutedExpertContainers::load(folder.path());
        FAIL();
    } catch (const StorageCoreError& error) {
        // The comparison covers the call's name, the path and the errno, so the system error must
        // arrive without being wrapped as a TinyK3Error.
        EXPECT_EQ(error.errorCase(),
                  StorageCoreError::Case(StorageCoreError::Posix{"open", folder.file("manifest.json"), ENOENT}));
    }
    // The list is never closed, so parsing itself fails and the reader's own error type must come
    // through.
    writeFileAtomically(folder.file("manifest.json"), std::string_view("{\"containers\": ["));
    EXPECT_THROW((void)RoutedExpertContainers::load(folder.path()), StrictReadError);
}

// A manifest.json that is not a manifest at all: each case loads in a forked child under an
// address-space limit and a watchdog, and names the error it must end in.
std::string containersManifestOutcome(const std::string& folder) {
    // The outcome is returned as text so that the test can compare it outside the child. Exception
    // types not listed here are not turned into an outcome.
    try {
        (void)RoutedExpertContainers::load(folder);
        return "loaded";
    } catch (const StrictReadError& error) {
        return std::string("StrictReadError: ") + error.what();
    } catch (const FileError& error) {
        // A fixed placeholder replaces the real path, which differs for each temporary folder, so
        // the expected texts can be constants.
        return "FileError: " + FileError::describe(error.reason(), "<path>");
    } catch (const TinyK3Error& error) {
        const std::string text = error.what();  // quotes a cut excerpt of the record, never all of it
        return text.size() < 512 ? "TinyK3Error under 512 bytes"
                                 : "TinyK3Error of " + std::to_string(text.size()) + " bytes";
    }
}

// make receives the path where the manifest belongs and puts something there. It runs in the
// test's own process, before the isolated load starts.
struct ContainersManifestHostileCase {
    const char* name;
    std::function<void(const std::string& manifestPath)> make;
    std::string expected;
};

TEST(ContainersManifest, HostileManifestsEndInTypedErrorsWithinMemoryAndTime) {
    const std::string notRegular =
        "FileError: not a regular file: '<path>' (a container manifest must be a regular file, this is ";
    // The first two cases are regular files with extreme content. The other three must be refused
    // for what they are: opening or reading a FIFO without a writer can block for good, and
    // /dev/zero never ends.
    const std::vector<ContainersManifestHostileCase> cases = {
        {"nested 100,000 levels deep",
         [](const std::string& path) {
             // Each level takes 5 bytes to open and 1 to close, so the file is just 600,001 bytes
             // long: depth is what is tested, not size.
             std::string deep;
             for (int i = 0; i < 100'000; ++i) deep += "{\"a\":";
             deep += "1" + std::string(100'000, '}');
             writeFileAtomically(path, std::string_view(deep));
         },
         "StrictReadError: $: not valid JSON (nested deeper than 512 levels)"},
        {"a malformed record of 20 MB",
         [](const std::string& path) {
             // The record is valid JSON of a little over 20,971,520 bytes, so it parses and is
             // then refused for its projection. A message that rendered all of it would miss the
             // 512-byte bound.
             const json record = {{"projection", "w4"}, {"padding", std::string(20u << 20, 'x')}};
             writeFileAtomically(path, std::string_view(json{{"containers", {record}}}.dump()));
         },
         "TinyK3Error under 512 bytes"},
        {"a FIFO with no writer", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         notRegular + "a FIFO)"},
        {"a symbolic link to /dev/zero",
         [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
         notRegular + "a character device)"},
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         notRegular + "a folder)"},
    };
    for (const ContainersManifestHostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case, because every case creates its own kind of file under the same
        // name.
        TemporaryFolder folder;
        c.make(folder.file("manifest.json"));
        // The child gets 256 MiB of address space and 60 seconds.
        const IsolatedOutcome outcome = runIsolatedCase([&] { return containersManifestOutcome(folder.path()); },
                                                        256ull << 20, std::chrono::seconds(60));
        EXPECT_TRUE(outcome.finished) << outcome.text;
        EXPECT_FALSE(outcome.crashed) << outcome.text;
        EXPECT_EQ(outcome.text, c.expected);
    }
}

TEST(ContainersManifest, ManifestsOverTheLimitAreRefusedUnread) {
    TemporaryFolder folder;
    const std::string path = folder.file("manifest.json");
    const int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0);
    // ftruncate gives the file its length without any data being written, and one byte over the
    // limit is the smallest size that must be refused. The content reads as zeros, which is not
    // JSON, so a load that parsed it would end in a different error.
    ASSERT_EQ(::ftruncate(descriptor, static_cast<off_t>(RoutedExpertContainers::manifestByteLimit + 1)), 0);
    ::close(descriptor);
    EXPECT_EQ(refusal(folder.path()), path + " is larger than 64 MiB");
}

TEST(ContainersManifest, TheWorkedGeometryIsAccepted) {
    TemporaryFolder folder;
    // One tile of 8 experts with 512 rows each gives the 4096 rows of the header, and 4096 x 7168
    // is 56 x 524288, so the regions fill whole pages.
    QuantizedTileContainer::writeSynthetic(folder.file("big.tile"),
                                           TileGeometry(4096, 7168, 32, 4, TileQuantMode::mxfp4), 1, 3, 1, false);
    json manifest = {{"containers",
                      {{{"layer", 0},
                        {"projection", "w1"},
                        {"file", "big.tile"},
                        {"experts_per_tile", 8},
                        {"out_features_per_expert", 512},
                        {"in_features", 7168},
                        {"tiles", {{{"tile", 0}, {"experts", {0, 1, 2, 3, 4, 5, 6, 7}}}}}}}}};
    testing::writeExpertManifest(folder.path(), manifest);
    EXPECT_NO_THROW((void)RoutedExpertContainers::load(folder.path()));
    // A single input more than the header states. Nothing else changes from the manifest just
    // accepted, so the refusal rests on this field.
    manifest["containers"][0]["in_features"] = 7169;
    testing::writeExpertManifest(folder.path(), manifest);
    EXPECT_EQ(refusal(folder.path()), "big.tile: header geometry 4096x7168 contradicts the manifest's 8x512x7169");
}

}  // namespace
}  // namespace corvane
