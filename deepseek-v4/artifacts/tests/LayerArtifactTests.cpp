/*
 * Tests how a layer unit is opened, priced and checked against what a model needs, using a small
 * generated unit that each test damages through its in-memory manifest. An open takes manifest
 * text, an expected unit id and options, compares the declarations with the files on disk, and
 * either returns a unit or throws the exact message a test expects. Tests wrap the file opener to
 * count or redirect opens, and compare descriptor counts to show that none stays open. The census
 * gets the same byte totals from manifest text alone, while contracts are checked on a unit that
 * is already open.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/artifacts/testing/LayerUnitFixture.hpp"
#include "deepseek-v4/artifacts/testing/V4UnitFileOpening.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/files/FileError.hpp"
#include "platform/paths/SafePathComponent.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing_v4::LayerUnitFixture;
using Options = DeepSeekV4LayerArtifact::OpenOptions;

// Counts entries of the process's descriptor listing. The number includes "." and ".." and the
// descriptor of the listing itself, so it is too high by a constant and only the difference
// between two calls means anything.
int openDescriptorCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Sets only the folder, so the opener, the digest policy and the index source keep their defaults
// until a test changes them.
Options folderOptions(const LayerUnitFixture& fixture) {
    Options options;
    options.unitFolder = fixture.folder().string();
    return options;
}

using testing_v4::artifactMessage;

// Returns a reference into the fixture's manifest, so an edit shows up in the next manifestText().
// The entry is found by its current name, which matters once a case renames it. An unknown name
// throws, so that a mistyped case fails instead of testing an undamaged manifest.
json& file(LayerUnitFixture& fixture, const std::string& name) {
    for (json& entry : fixture.manifest["files"]) {
        if (entry["name"] == name) {
            return entry;
        }
    }
    throw std::runtime_error("no entry " + name);
}

TEST(SafePathComponent, RefusesEmptyDotsSlashesAndNul) {
    EXPECT_TRUE(isSafePathComponent("wq_a.tiles"));
    // Only one or two dots have a meaning in a path; three dots are an ordinary name.
    EXPECT_TRUE(isSafePathComponent("..."));
    // The last string is built with an explicit length of 3. Without it the text would end at the
    // NUL and become "a", which is an acceptable name.
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("a\\b"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(isSafePathComponent(bad)) << bad;
    }
}

TEST(LayerArtifactOpen, AdmitsTheFixtureWithoutReadingPayloadsAndClosesEveryDescriptor) {
    LayerUnitFixture fixture;
    // Compared right after the open while the unit is still alive, so the unit may not hold its
    // files open between uses.
    const int before = openDescriptorCount();
    int opens = 0;
    Options options = folderOptions(fixture);
    // Kept as a separate access object, so the counting lambda can forward to it without calling
    // itself.
    const auto plainAccess = ModelFileAccess::defaultAccess();
    options.fileAccess.opener = [&](const std::string& path) {
        ++opens;
        return plainAccess.open(path);
    };
    const auto unit = DeepSeekV4LayerArtifact::open(fixture.manifestText(), "layers03", options);
    EXPECT_EQ(openDescriptorCount(), before);
    // Five opens for the five payload files of the manifest: the files are opened to be measured,
    // and none needs a second open.
    EXPECT_EQ(opens, 5);
    // The number comes from the unit id, where "03" is read as 3.
    EXPECT_EQ(unit->layer(), 3);
    EXPECT_EQ(unit->manifestFileCount(), 5);
    EXPECT_EQ(unit->sourceRepository(), "corvane/tiny-v4");
    // ASSERT stops the test here if the count is off. The expert container is not among the
    // matrices, so the five files yield a single one.
    ASSERT_EQ(unit->matrices().size(), 1u);
    EXPECT_EQ(unit->plain().size(), 4u);
    // This tensor is the second member of a bundled blob: it starts at byte 8, is 16 bytes long
    // and so ends at byte 24, the blob's full length. offset and bytes describe the member, while
    // fileBytes and reference describe the file around it.
    const auto& member = unit->plain().at("layers.3.hc_attn_base");
    EXPECT_EQ(member.offset, 8u);
    EXPECT_EQ(member.bytes, 16u);
    EXPECT_EQ(member.fileBytes, 24u);
    EXPECT_EQ(member.reference, (fixture.folder() / "packed.bin").string());
    // Without a policy in the options, tile digests are verified.
    EXPECT_TRUE(unit->verifiesTileDigests());
}

TEST(LayerArtifactOpen, WithoutAFolderNamesFilesByUnitRelativePaths) {
    LayerUnitFixture fixture;
    // unitFolder stays unset, so the opener gets names relative to the artifact's root and has to
    // know where that root is.
    Options options;
    const auto folderParent = fixture.folder().parent_path();
    const auto plainAccess = ModelFileAccess::defaultAccess();
    std::vector<std::string> paths;
    options.fileAccess.opener = [&](const std::string& path) {
        paths.push_back(path);
        // Joins the unit-relative name to the folder above the unit, because the name already
        // begins with "layers03/".
        return plainAccess.open((folderParent / path).string());
    };
    const auto unit = DeepSeekV4LayerArtifact::open(fixture.manifestText(), "layers03", options);
    // The files are visited in manifest order, and the tile container is the first entry.
    EXPECT_EQ(paths.front(), "layers03/wq_a.tiles");
    // The stored reference keeps the relative form too, so later reads go through an opener that
    // understands it.
    EXPECT_EQ(unit->matrices().at("layers.3.attn.wq_a.weight").reference, "layers03/wq_a.tiles");
}

TEST(LayerArtifactOpen, OpensFromTheManifestFile) {
    LayerUnitFixture fixture;
    const auto unit = testing_v4::openLayerUnitFile((fixture.folder() / "manifest.json").string(), "corvane/tiny-v4");
    EXPECT_EQ(unit->unitID(), "layers03");
    EXPECT_TRUE(unit->diagnostics().validateFiniteness);
    // The second argument is compared with the source repository named in the manifest; the same
    // file that was just accepted is refused for another repository.
    EXPECT_EQ(artifactMessage(
                  [&] { testing_v4::openLayerUnitFile((fixture.folder() / "manifest.json").string(), "other/repo"); }),
              "source repository 'corvane/tiny-v4' does not match the artifact index");
}

TEST(LayerArtifactOpen, RefusesAnOversizedManifestFileWithoutReadingIt) {
    LayerUnitFixture fixture;
    const auto path = fixture.folder() / "manifest.json";
    // Extends the file to 1 GiB by filling it up with zero bytes, while the original text stays at
    // the start. Had the content been decoded, those zero bytes would have given a decoding error;
    // the expected FileError speaks for a refusal by size.
    std::filesystem::resize_file(path, 1ull << 30);
    const int before = openDescriptorCount();
    EXPECT_THROW(testing_v4::openLayerUnitFile(path.string()), FileError);
    EXPECT_EQ(openDescriptorCount(), before);
}

// One row of the refusal table: what to break, which unit to ask for and the full message that
// must come back.
struct RefusalCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and use
    // only characters GoogleTest accepts there, namely letters, digits and underscores.
    const char* name;
    // Edits the manifest only. The payload files stay as the fixture wrote them, which is how a
    // declared size can be made to disagree with the real one.
    std::function<void(LayerUnitFixture&)> damage;
    // The id the caller expects. It has to follow along when a case renames the unit in the
    // manifest, or the simple mismatch would hide the rule under test.
    std::string unitID;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure output;
// without it the struct would appear as raw bytes.
void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }

class LayerArtifactRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each case gets its own fixture, so the edits of one cannot reach another.
TEST_P(LayerArtifactRefusal, RefusesWithTheRule) {
    LayerUnitFixture fixture;
    GetParam().damage(fixture);
    // Some refusals come after one or more payload files were opened, such as a wrong size in the
    // third entry, so the count has to return to this value on those paths too.
    const int before = openDescriptorCount();
    const std::string message = artifactMessage(
        [&] { DeepSeekV4LayerArtifact::open(fixture.manifestText(), GetParam().unitID, folderOptions(fixture)); });
    EXPECT_EQ(message, GetParam().message);
    EXPECT_EQ(openDescriptorCount(), before);
}

// Stands in for an edit where the manifest is fine and just the expected id is at fault.
const auto unchanged = [](LayerUnitFixture&) {};

// Ids are compared as text, so "layers3" does not match "layers03" although both mean layer 3.
// When both names are equal, the refusal comes from the number: none, a letter, or twenty nines,
// too large for 64 bits. "layers.30.attn" is refused in layer 3, so the prefix test has to include
// the dot after the number. A BF16 shape of [7168] needs 7168 * 2 = 14336 bytes, against the 512
// declared.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayerArtifactRefusal,
    ::testing::Values(
        RefusalCase{"NotJSON", [](LayerUnitFixture& f) { f.manifest = "x"; }, "layers03",
                    "manifest.json could not be decoded: $: expected object"},
        RefusalCase{"NegativeBytes", [](LayerUnitFixture& f) { file(f, "norm.bin")["bytes"] = -512; }, "layers03",
                    "manifest.json could not be decoded: $.files[2].bytes: expected unsigned integer"},
        RefusalCase{"FractionalRows", [](LayerUnitFixture& f) { file(f, "wq_a.tiles")["rows"] = 127.5; }, "layers03",
                    "manifest.json could not be decoded: $.files[0].rows: expected integer"},
        RefusalCase{"PaddedExpectedID", unchanged, "layers3",
                    "manifest unit 'layers03' does not name rooted unit 'layers3'"},
        RefusalCase{"BarePrefix", [](LayerUnitFixture& f) { f.manifest["unit"] = "layers"; }, "layers",
                    "manifest unit 'layers' does not name rooted unit 'layers'"},
        RefusalCase{"LetterAfterPrefix", [](LayerUnitFixture& f) { f.manifest["unit"] = "layersx"; }, "layersx",
                    "manifest unit 'layersx' does not name rooted unit 'layersx'"},
        RefusalCase{"TwentyDigitID", [](LayerUnitFixture& f) { f.manifest["unit"] = "layers99999999999999999999"; },
                    "layers99999999999999999999",
                    "manifest unit 'layers99999999999999999999' does not name rooted unit "
                    "'layers99999999999999999999'"},
        RefusalCase{"EmptyRevision", [](LayerUnitFixture& f) { f.manifest["source_revision"] = ""; }, "layers03",
                    "manifest source repository and revision must be non-empty"},
        RefusalCase{"NoFiles", [](LayerUnitFixture& f) { f.manifest["files"] = json::array(); }, "layers03",
                    "manifest contains no payload files"},
        RefusalCase{"RepeatedName", [](LayerUnitFixture& f) { file(f, "packed.bin")["name"] = "norm.bin"; },
                    "layers03", "manifest contains an unsafe or repeated file name 'norm.bin'"},
        RefusalCase{"DotDotName", [](LayerUnitFixture& f) { file(f, "norm.bin")["name"] = ".."; }, "layers03",
                    "manifest contains an unsafe or repeated file name '..'"},
        RefusalCase{"SlashName", [](LayerUnitFixture& f) { file(f, "norm.bin")["name"] = "../layers03/norm.bin"; },
                    "layers03", "manifest contains an unsafe or repeated file name '../layers03/norm.bin'"},
        RefusalCase{"ZeroBytes", [](LayerUnitFixture& f) { file(f, "norm.bin")["bytes"] = 0; }, "layers03",
                    "norm.bin has a zero byte length"},
        RefusalCase{"TotalOverflow",
                    [](LayerUnitFixture& f) {
                        // This is the largest 64-bit value, so adding the size of any other file
                        // passes the limit. The message concerns the total and not the real length
                        // of 512, so the sum is checked before this file is measured.
                        file(f, "norm.bin")["bytes"] = 18446744073709551615ull;
                    },
                    "layers03", "manifest payload byte total exceeds UInt64.max"},
        RefusalCase{"UnknownKind", [](LayerUnitFixture& f) { file(f, "wq_a.tiles")["kind"] = "zip"; }, "layers03",
                    "wq_a.tiles uses unsupported payload kind 'zip'"},
        RefusalCase{"ContainerSize", [](LayerUnitFixture& f) { file(f, "wq_a.tiles")["bytes"] = 40000; }, "layers03",
                    "wq_a.tiles byte length disagrees with its header or manifest"},
        RefusalCase{"ContainerGeometry", [](LayerUnitFixture& f) { file(f, "wq_a.tiles")["cols"] = 128; },
                    "layers03", "wq_a.tiles manifest geometry disagrees with its container header"},
        RefusalCase{"ContainerLayoutName", [](LayerUnitFixture& f) { file(f, "experts.w1.tiles")["layout"] = "MXFP4"; },
                    "layers03", "experts.w1.tiles manifest geometry disagrees with its container header"},
        RefusalCase{"BlockRows", [](LayerUnitFixture& f) { file(f, "experts.w1.tiles")["block_rows"] = 128; },
                    "layers03", "experts.w1.tiles block_rows disagrees with its container header"},
        RefusalCase{"MatrixWithoutBlockRows", [](LayerUnitFixture& f) { file(f, "wq_a.tiles").erase("block_rows"); },
                    "layers03", "wq_a.tiles is not a single checkpoint-derived FP8 [128, 128] matrix"},
        RefusalCase{"ExpertContainerAsMatrix",
                    [](LayerUnitFixture& f) { file(f, "experts.w1.tiles")["source_tensor"] = "layers.3.ffn.w1"; },
                    "layers03", "experts.w1.tiles is not a single checkpoint-derived FP8 [128, 128] matrix"},
        RefusalCase{"TensorOfAnotherLayer",
                    [](LayerUnitFixture& f) { file(f, "wq_a.tiles")["source_tensor"] = "layers.30.attn.wq_a.weight"; },
                    "layers03", "tensor 'layers.30.attn.wq_a.weight' is outside this layer or appears more than once"},
        RefusalCase{"MatrixAndMemberShareAName",
                    [](LayerUnitFixture& f) {
                        // Matrices and plain tensors share one set of names: a member that takes
                        // the matrix's name counts as a repeat, although the two live in different
                        // files.
                        file(f, "packed.bin")["members"][0]["source_tensor"] = "layers.3.attn.wq_a.weight";
                    },
                    "layers03", "tensor 'layers.3.attn.wq_a.weight' is outside this layer or appears more than once"},
        RefusalCase{"UpperCaseDigest", [](LayerUnitFixture& f) { file(f, "norm.bin")["sha256"] = std::string(64, 'A'); },
                    "layers03", "norm.bin has no canonical lowercase SHA-256"},
        RefusalCase{"ShortDigest", [](LayerUnitFixture& f) { file(f, "norm.bin")["sha256"] = std::string(63, 'a'); },
                    "layers03", "norm.bin has no canonical lowercase SHA-256"},
        RefusalCase{"BlobSize", [](LayerUnitFixture& f) { file(f, "norm.bin")["bytes"] = 100; }, "layers03",
                    "norm.bin is 512 bytes; manifest says 100"},
        RefusalCase{"NoTensorMetadata", [](LayerUnitFixture& f) { file(f, "norm.bin").erase("dtype"); }, "layers03",
                    "norm.bin has neither a member table nor standalone tensor metadata"},
        RefusalCase{"EmptyMembers", [](LayerUnitFixture& f) { file(f, "packed.bin")["members"] = json::array(); },
                    "layers03", "packed.bin mixes bundled and standalone tensor metadata"},
        RefusalCase{"MemberGap", [](LayerUnitFixture& f) { file(f, "packed.bin")["members"][1]["offset"] = 12; },
                    "layers03", "packed.bin members are not a gapless partition at byte 8"},
        RefusalCase{"MembersShort",
                    [](LayerUnitFixture& f) {
                        auto& member = file(f, "packed.bin")["members"][1];
                        // Shape and byte length shrink together: two F32 values are 8 bytes. The
                        // member is consistent in itself, and what fails is the sum, 8 + 8 = 16 of
                        // the blob's 24 bytes.
                        member["shape"] = json::array({2});
                        member["bytes"] = 8;
                    },
                    "layers03", "packed.bin members describe 16 of 24 bytes"},
        RefusalCase{"MemberPastEnd",
                    [](LayerUnitFixture& f) {
                        auto& member = file(f, "packed.bin")["members"][1];
                        // Six F32 values are 24 bytes, so the member again agrees with its own
                        // shape. Starting at byte 8 it would end at 32, past the 24-byte blob.
                        member["shape"] = json::array({2, 3});
                        member["bytes"] = 24;
                    },
                    "layers03", "layers.3.hc_attn_base range runs past its 24-byte blob"},
        RefusalCase{"UnsupportedDType", [](LayerUnitFixture& f) { file(f, "norm.bin")["dtype"] = "F16"; }, "layers03",
                    "layers.3.attn_norm.weight has unsupported plain dtype 'F16'"},
        RefusalCase{"ZeroDimension", [](LayerUnitFixture& f) { file(f, "norm.bin")["shape"] = json::array({256, 0}); },
                    "layers03", "layers.3.attn_norm.weight has invalid shape [256, 0]"},
        RefusalCase{"ShapeOverflow",
                    [](LayerUnitFixture& f) {
                        // Each dimension is valid alone, but 2^32 * 2^32 is 2^64, one more than 64
                        // bits can hold. Unchecked, the product would wrap to 0.
                        file(f, "norm.bin")["shape"] = json::array({4294967296LL, 4294967296LL});
                    },
                    "layers03", "layers.3.attn_norm.weight shape overflows UInt64"},
        RefusalCase{"BytesDisagreeWithShape",
                    [](LayerUnitFixture& f) { file(f, "norm.bin")["shape"] = json::array({7168}); }, "layers03",
                    "layers.3.attn_norm.weight BF16[7168] requires 14336 bytes, manifest says 512"},
        RefusalCase{"NoMatrices",
                    [](LayerUnitFixture& f) {
                        auto& files = f.manifest["files"];
                        // Removes the first entry, the only non-expert matrix. The expert
                        // container is still there, so the refusal shows that it does not count as
                        // one.
                        files.erase(files.begin());
                    },
                    "layers03", "a model layer must contain both non-expert FP8 matrices and plain tensors"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(LayerArtifactOpen, IndexSourceMustMatch) {
    LayerUnitFixture fixture;
    Options options = folderOptions(fixture);
    // The repository agrees with the manifest, so the refusal can only come from the revision, and
    // the message names just that.
    options.indexSourceRepository = "corvane/tiny-v4";
    options.indexSourceRevision = "def456";
    EXPECT_EQ(artifactMessage([&] { DeepSeekV4LayerArtifact::open(fixture.manifestText(), "layers03", options); }),
              "source revision 'abc123' does not match the artifact index");
}

// Walks through the conditions for skipping tile digests, one at a time: each step satisfies the
// rule that refused before and breaks the next, until the last open succeeds.
TEST(LayerArtifactOpen, HeldAuthorityRules) {
    LayerUnitFixture fixture;
    // The file count equals the fixture's five files, but 1000 is not its real payload total: a
    // 128 by 256 matrix of one-byte values alone takes 32768 bytes. The accepted open at the end
    // therefore shows that the total is not compared with the manifest.
    HeldVerificationAuthority authority{.sourceRepository = "corvane/tiny-v4",
                                        .sourceRevision = "abc123",
                                        .verifiedFileCount = 5,
                                        .verifiedBytes = 1000,
                                        .holder = nullptr};
    int opens = 0;
    const auto plainAccess = ModelFileAccess::defaultAccess();
    Options options = folderOptions(fixture);
    options.fileAccess.opener = [&](const std::string& path) {
        ++opens;
        return plainAccess.open(path);
    };
    // The policy is built anew after each change to authority, so that the next open sees the
    // changed values.
    options.tileDigestPolicy = TileDigestPolicy::trustHeldAuthority(authority);
    EXPECT_EQ(artifactMessage([&] { DeepSeekV4LayerArtifact::open(fixture.manifestText(), "layers03", options); }),
              "held verification authority requires a rooted file access that rechecks descriptor identity on every "
              "open");
    // The refusal comes before any payload is opened, because the demand on the file access can be
    // judged from the options alone.
    EXPECT_EQ(opens, 0);

    // Changes the declared assurance and leaves the opener as it is, so the refusals from here on
    // come from the authority's own values.
    options.fileAccess.identityAssurance = ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
    authority.verifiedBytes = 0;
    options.tileDigestPolicy = TileDigestPolicy::trustHeldAuthority(authority);
    EXPECT_EQ(artifactMessage([&] { DeepSeekV4LayerArtifact::open(fixture.manifestText(), "layers03", options); }),
              "held verification authority states no verified files or bytes");

    // Goes back to a valid total first. With 0 still in place, the earlier rule would answer and
    // the revision would not be reached.
    authority.verifiedBytes = 1000;
    authority.sourceRevision = "zzz";
    options.tileDigestPolicy = TileDigestPolicy::trustHeldAuthority(authority);
    EXPECT_EQ(artifactMessage([&] { DeepSeekV4LayerArtifact::open(fixture.manifestText(), "layers03", options); }),
              "held verification authority covers corvane/tiny-v4@zzz, not corvane/tiny-v4@abc123");

    authority.sourceRevision = "abc123";
    options.tileDigestPolicy = TileDigestPolicy::trustHeldAuthority(authority);
    const auto unit = DeepSeekV4LayerArtifact::open(fixture.manifestText(), "layers03", options);
    // All conditions hold now, and the unit reports that it leaves out tile digests, the opposite
    // of the default open.
    EXPECT_FALSE(unit->verifiesTileDigests());
}

// Compares totals from manifest text with those of a unit opened against real files; a caller may
// plan with the census only if the two agree.
TEST(LayerArtifactCensus, ManifestCensusEqualsTheMeasuredCensus) {
    LayerUnitFixture fixture;
    const auto unit = DeepSeekV4LayerArtifact::open(fixture.manifestText(), "layers03", folderOptions(fixture));
    const auto census = DeepSeekV4LayerArtifact::manifestCensus(fixture.manifestText(), "layers03");
    // The expected figures are derived from the fixture's own layout for a 128 by 256 matrix, so
    // they follow if the tile stride changes.
    const auto matrix = LayerUnitFixture::matrixLayout(128, 256);
    const auto stride = static_cast<std::uint64_t>(matrix.tileStride);
    EXPECT_EQ(census.layer, 3);
    // One pass reads the matrix tile, the 512-byte norm and the 24-byte bundle. Neither the
    // container's header nor the expert tiles are part of this figure.
    EXPECT_EQ(census.deterministicReadBytesPerPass, stride + 512 + 24);
    // Keeping the layer in memory costs 128 * 8 = 1024 bytes more than reading it; the other terms
    // are the same as in the line above.
    EXPECT_EQ(census.pinnedResidentBytes, stride + 128 * 8 + 512 + 24);
    EXPECT_EQ(census.widestExpertTileStrideBytes,
              static_cast<std::uint64_t>(LayerUnitFixture::expertLayout().tileStride));
    // The unit must arrive at the same two figures from the files it has measured.
    EXPECT_EQ(unit->deterministicReadBytesPerPass(), census.deterministicReadBytesPerPass);
    EXPECT_EQ(unit->pinnedResidentBytes(), census.pinnedResidentBytes);
}

TEST(LayerArtifactCensus, EdgeCases) {
    // Wraps a file list in the few fields the census needs. The entries below have no digests and
    // no files behind them, so nothing but the declared numbers can decide the result.
    const auto manifestWith = [](json files) {
        return json{{"unit", "layers1"}, {"source_repo", "r"}, {"source_revision", "v"}, {"files", files}}.dump();
    };
    // Without a source tensor this container counts as experts. Its stride is what remains after
    // the 16384-byte header, divided by the tile count: 3000 / 3 = 1000.
    const json expert{{"name", "e"}, {"kind", "tile-container"}, {"bytes", 16384 + 3 * 1000}, {"count", 3}};
    // An I64 blob is left out of the bytes a pass reads.
    const json i64{{"name", "t"}, {"kind", "blob"}, {"bytes", 8}, {"dtype", "I64"}};
    // A blob with no dtype is counted in full. It is the only one of the three entries that adds
    // to the pass total, which therefore comes to 10.
    const json untyped{{"name", "u"}, {"kind", "blob"}, {"bytes", 10}};
    const auto census = DeepSeekV4LayerArtifact::manifestCensus(manifestWith({expert, i64, untyped}), "layers1");
    EXPECT_EQ(census.widestExpertTileStrideBytes, 1000u);
    EXPECT_EQ(census.deterministicReadBytesPerPass, 10u);

    json headerOnly = expert;
    // The header takes up the whole file, so the three declared tiles would share 0 bytes.
    headerOnly["bytes"] = 16384;
    EXPECT_EQ(artifactMessage([&] { DeepSeekV4LayerArtifact::manifestCensus(manifestWith({headerOnly}), "layers1"); }),
              "e declares no tile count or no payload beyond its header");
    // With only the I64 entry the total for a pass is 0, which is refused instead of being
    // returned as a price of nothing.
    EXPECT_EQ(artifactMessage([&] { DeepSeekV4LayerArtifact::manifestCensus(manifestWith({i64}), "layers1"); }),
              "layers1 declares no deterministic bytes for a pass to read");
    json namedWithoutGeometry = expert;
    // A source tensor makes the container a matrix, and a matrix cannot be priced without its
    // declared geometry.
    namedWithoutGeometry["source_tensor"] = "layers.1.x";
    EXPECT_EQ(artifactMessage(
                  [&] { DeepSeekV4LayerArtifact::manifestCensus(manifestWith({namedWithoutGeometry}), "layers1"); }),
              "e names a source tensor without a declared geometry");
    json saturating = untyped;
    // The largest 64-bit value plus the other blob's 10 bytes would wrap to 9; the total has to
    // stay at the maximum.
    saturating["bytes"] = 18446744073709551615ull;
    const auto big = DeepSeekV4LayerArtifact::manifestCensus(manifestWith({saturating, untyped}), "layers1");
    EXPECT_EQ(big.deterministicReadBytesPerPass, 18446744073709551615ull);
}

TEST(LayerArtifactContract, ReportsTheFirstUnmetRequirement) {
    LayerUnitFixture fixture;
    const auto unit = DeepSeekV4LayerArtifact::open(fixture.manifestText(), "layers03", folderOptions(fixture));
    using PlainDType = DeepSeekV4LayerArtifact::PlainDType;
    // The expected shapes are stated by the caller. The good contract names one matrix and one of
    // the four plain tensors, so a unit may hold more than a contract asks for.
    const std::map<std::string, std::vector<std::int64_t>> matrices{{"layers.3.attn.wq_a.weight", {128, 256}}};
    const std::map<std::string, DeepSeekV4LayerArtifact::PlainTensorExpectation> plain{
        {"layers.3.attn_norm.weight", {PlainDType::bfloat16, {256}}}};
    EXPECT_NO_THROW(unit->executableContract(matrices, plain));

    // An empty matrix list is refused even though the plain list is good: both halves of a
    // contract must name something.
    EXPECT_EQ(artifactMessage([&] { unit->executableContract({}, plain); }),
              "an executable layer contract must name matrices and plain tensors");
    EXPECT_EQ(artifactMessage([&] {
                  // The transposed shape has the same number of values, so the comparison has to
                  // go dimension by dimension.
                  unit->executableContract({{"layers.3.attn.wq_a.weight", {256, 128}}}, plain);
              }),
              "layers.3.attn.wq_a.weight is [128, 256], expected [256, 128]");
    EXPECT_EQ(artifactMessage([&] {
                  // An expectation that is not two-dimensional is answered as an unmet tensor, not
                  // as a shape mismatch, although the name exists in the unit.
                  unit->executableContract({{"layers.3.attn.wq_a.weight", {128}}}, plain);
              }),
              "manifest has no required FP8 tensor 'layers.3.attn.wq_a.weight'");
    EXPECT_EQ(artifactMessage([&] {
                  // The shape agrees here and only the dtype differs; the message prints both
                  // sides in full.
                  unit->executableContract(matrices, {{"layers.3.hc_attn_scale", {PlainDType::bfloat16, {2}}}});
              }),
              "layers.3.hc_attn_scale is F32[2], expected BF16[2]");
    EXPECT_EQ(artifactMessage([&] {
                  unit->executableContract(matrices, {{"layers.3.absent", {PlainDType::float32, {2}}}});
              }),
              "manifest has no required plain tensor 'layers.3.absent'");
    EXPECT_EQ(artifactMessage([&] {
                  // Both names are absent and the matrix is reported, so matrices are checked
                  // before plain tensors.
                  unit->executableContract({{"layers.3.absent", {1, 1}}},
                                           {{"layers.3.also.absent", {PlainDType::float32, {2}}}});
              }),
              "manifest has no required FP8 tensor 'layers.3.absent'");
}

// The unit remembers which contracts were admitted under a key, so that a costly check need not
// run again, and holds on to the objects handed in with the key.
TEST(LayerArtifactContract, MemoChecksOncePerKeyAndKeepsItsObjectsAlive) {
    LayerUnitFixture fixture;
    const auto unit = DeepSeekV4LayerArtifact::open(fixture.manifestText(), "layers03", folderOptions(fixture));
    auto kept = std::make_shared<int>(5);
    // Watches the object without owning it, so that the unit's reference can be told apart from
    // the test's.
    std::weak_ptr<int> watch = kept;
    int checks = 0;
    // A check that fails records nothing: the key is checked again.
    EXPECT_THROW(unit->admitContract("k", {kept},
                                     [&] {
                                         ++checks;
                                         throw std::runtime_error("refused");
                                     }),
                 std::runtime_error);
    EXPECT_FALSE(unit->hasAdmittedContract("k"));
    // The return value is true when this call did the admitting. The earlier failure left the key
    // free, so the second check runs.
    EXPECT_TRUE(unit->admitContract("k", {kept}, [&] { ++checks; }));
    // Drops the test's own reference; from here on only the unit can keep the integer alive.
    kept.reset();
    EXPECT_TRUE(unit->hasAdmittedContract("k"));
    EXPECT_FALSE(watch.expired());
    // Admitted once: neither a later check nor an absent one runs.
    EXPECT_FALSE(unit->admitContract("k", {}, [&] { ++checks; }));
    // The two runs are the refused check and the one that succeeded; the repeated call did not add
    // a third.
    EXPECT_EQ(checks, 2);
    // An empty function counts as nothing to check, and the key is admitted at once. Calling an
    // empty std::function would throw, so the unit has to test for it first.
    EXPECT_TRUE(unit->admitContract("no check", {}, {}));
    EXPECT_TRUE(unit->hasAdmittedContract("no check"));
}

}  // namespace
}  // namespace corvane
