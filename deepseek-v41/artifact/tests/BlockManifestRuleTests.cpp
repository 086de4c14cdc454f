// The block unit manifest's rules, one changed manifest each, opened over the good artifact's
// files: the exact text and case of each refusal, and no descriptor left open.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include "deepseek-v41/artifact/testing/V41UnitFileOpening.hpp"
#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"

#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "deepseek-v41/artifact/DeepSeekV41GlobalArtifact.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using namespace v41testing;
using nlohmann::json;

// Changes one thing in a manifest the good artifact really publishes and opens the result over
// that artifact's unchanged files, so the manifest is the only side that can be at fault. Cases
// get their JSON from manifestOf, edit it through entry or erase, and pass the dumped text to
// openRefusal, which returns the refusal as a string. Later tests open manifests by path instead,
// to cover the size cap and a manifest that is not a regular file, and feed deeply nested text to
// the index, block and global loaders. Where descriptors are counted, the count is taken just
// before the open and must be the same after the refusal.
json manifestOf(const std::string& unit) { return json::parse(manifestText(goodArtifact(), unit)); }

// Returns a reference into the manifest, so assigning through it edits the manifest itself. The
// first entry with the name is taken. The reference does not outlive a replacement of the files
// array, such as erase makes.
json& entry(json& manifest, const std::string& name) {
    for (json& file : manifest["files"]) {
        if (file["name"] == name) return file;
    }
    // A case with a misspelt file name ends here. The change runs outside v41Refusal, so this
    // exception fails the test and cannot pass for a refusal by the loader.
    throw std::invalid_argument(name);
}

// Builds a new array without the named file and puts it in place of the old one, which avoids
// erasing while iterating. A name that is not there changes nothing and gives no error.
void erase(json& manifest, const std::string& name) {
    json kept = json::array();
    for (const json& file : manifest["files"]) {
        if (file["name"] != name) kept.push_back(file);
    }
    manifest["files"] = kept;
}

// Passes the repository and revision of the good plan as the expected source, which is what the
// cases with another repository or revision run into. When the unit opens, the returned text is
// "no refusal".
std::string openRefusal(const std::string& text, const std::string& unit) {
    return v41Refusal([&] {
        (void)DeepSeekV41BlockArtifact::openManifestData(text, unit, rootedAccess(goodArtifact()),
                                                         goodPlan().sourceRepository, goodPlan().sourceRevision);
    });
}

using Change = std::function<void(json&)>;

TEST(V41BlockManifest, EachRuleRefusesWithItsText) {
    struct Case {
        const char* name;
        // Engram cases need layers01, where part 1 starts at row 210. The 32768 bytes of part 0
        // fit its 210 rows: at 62 rows a page they need 4 pages of 4096 bytes, 16384 in all, after
        // 16384 bytes in front of the first page. The 24576 bytes in the changed manifest would be
        // two pages short.
        const char* unit;
        Change change;
        std::string expected;
    };
    // Only the start of this text is fixed. What follows depends on the decoding error, so these
    // cases are compared by prefix.
    const std::string undecodable = "artifact: manifest.json could not be decoded: ";
    // Several changes keep everything else plausible, so that one rule alone can object. The
    // expert orders {0, 0, 2, ...} and {1, ..., 8} both have the right length of 8; one misses
    // expert 1, the other names expert 8 outside 0..<8. Containers must satisfy members = tiles *
    // members per tile: 4 * 2 = 8 holds, while 7 members, or 4 * 1 = 4, do not. A shape of {64} in
    // BF16 needs 64 * 2 = 128 bytes against the 256 declared.
    const std::vector<Case> cases = {
        {"member without offset", "layers00", [](json& m) { entry(m, "dense.bin")["members"][0].erase("offset"); },
         "artifact: dense.bin has neither a member table nor standalone tensor metadata"},
        {"tile without group", "layers00", [](json& m) { entry(m, "attn.wkv.weight.fp8tile").erase("group"); },
         "artifact: attn.wkv.weight.fp8tile manifest geometry disagrees with its container header"},
        {"repeated expert", "layers00", [](json& m) { m["expert_order"] = {0, 0, 2, 3, 4, 5, 6, 7}; },
         "experts: expert_order is not a permutation of 0..<8"},
        {"shifted experts", "layers00", [](json& m) { m["expert_order"] = {1, 2, 3, 4, 5, 6, 7, 8}; },
         "experts: expert_order is not a permutation of 0..<8"},
        {"empty expert order", "layers00", [](json& m) { m["expert_order"] = json::array(); },
         "experts: layers00 declares no expert_order; a tile is an expert pair and nothing else says which "
         "expert is which half"},
        {"no expert order", "mtp00", [](json& m) { m.erase("expert_order"); },
         "experts: mtp00 declares no expert_order; a tile is an expert pair and nothing else says which "
         "expert is which half"},
        {"dot", "layers00", [](json& m) { entry(m, "dense.bin")["name"] = "."; },
         "artifact: manifest contains an unsafe or repeated file name '.'"},
        {"dot dot", "layers00", [](json& m) { entry(m, "dense.bin")["name"] = ".."; },
         "artifact: manifest contains an unsafe or repeated file name '..'"},
        {"slash", "layers00", [](json& m) { entry(m, "dense.bin")["name"] = "a/dense.bin"; },
         "artifact: manifest contains an unsafe or repeated file name 'a/dense.bin'"},
        {"backslash", "layers00", [](json& m) { entry(m, "dense.bin")["name"] = "a\\dense.bin"; },
         "artifact: manifest contains an unsafe or repeated file name 'a\\dense.bin'"},
        {"empty name", "layers00", [](json& m) { entry(m, "dense.bin")["name"] = ""; },
         "artifact: manifest contains an unsafe or repeated file name ''"},
        {"repeated name of another kind", "layers00",
         [](json& m) { entry(m, "ffn_norm.weight.bin")["name"] = "attn.wkv.weight.fp8tile"; },
         "artifact: manifest contains an unsafe or repeated file name 'attn.wkv.weight.fp8tile'"},
        {"tensor outside the unit", "layers00",
         [](json& m) { entry(m, "attn.wq_a.weight.fp8tile")["source_tensor"] = "layers.00.attn.wq_a.weight"; },
         "artifact: tensor 'layers.00.attn.wq_a.weight' is outside this unit or appears more than once"},
        {"tensor twice", "layers00",
         [](json& m) { entry(m, "attn.wkv.weight.fp8tile")["source_tensor"] = "layers.0.attn.wq_a.weight"; },
         "artifact: tensor 'layers.0.attn.wq_a.weight' is outside this unit or appears more than once"},
        {"unknown FP8 tensor", "layers00",
         [](json& m) { entry(m, "attn.wq_a.weight.fp8tile")["source_tensor"] = "layers.0.attn.other"; },
         "artifact: attn.wq_a.weight.fp8tile names FP8 tensor 'layers.0.attn.other', which this adapter does not "
         "know"},
        {"block rows 16", "layers00", [](json& m) { entry(m, "attn.wq_a.weight.fp8tile")["block_rows"] = 16; },
         "artifact: attn.wq_a.weight.fp8tile is not a single checkpoint-derived FP8 [32, 32] matrix"},
        {"members short of the file", "layers00",
         [](json& m) {
             // Taking out one member leaves the declared file length at 2640, so the 32 bytes of
             // that member are described by nothing: 2640 - 32 = 2608.
             json& members = entry(m, "dense.bin")["members"];
             members.erase(members.size() - 1);
         },
         "artifact: dense.bin members describe 2608 of 2640 bytes"},
        {"upper-case digest", "layers00",
         [](json& m) { entry(m, "ffn_norm.weight.bin")["sha256"] = std::string(64, 'A'); },
         "artifact: ffn_norm.weight.bin has a non-canonical SHA-256"},
        {"63-character digest", "layers00",
         [](json& m) { entry(m, "ffn_norm.weight.bin")["sha256"] = std::string(63, 'a'); },
         "artifact: ffn_norm.weight.bin has a non-canonical SHA-256"},
        {"matrices without plain tensors", "layers00",
         [](json& m) {
             // Drops every entry of kind "blob" and keeps the tile containers, so the file list is
             // not empty and the rule about needing both sorts of tensor is the one that answers.
             json kept = json::array();
             for (const json& file : m["files"]) {
                 if (file["kind"] != "blob") kept.push_back(file);
             }
             m["files"] = kept;
         },
         "artifact: a model block must contain both FP8 matrices and plain tensors"},
        {"zero bytes", "layers00", [](json& m) { entry(m, "dense.bin")["bytes"] = 0; },
         "artifact: dense.bin has a zero byte length"},
        {"unknown kind", "layers00", [](json& m) { entry(m, "dense.bin")["kind"] = "weird"; },
         "artifact: dense.bin uses unsupported payload kind 'weird'"},
        {"other repository", "layers00", [](json& m) { m["source_repo"] = "Corvane-Tests/deepseek-v41-tiny"; },
         "artifact: source repository 'Corvane-Tests/deepseek-v41-tiny' does not match the artifact index"},
        {"other revision", "layers00", [](json& m) { m["source_revision"] = "seed-12"; },
         "artifact: source revision 'seed-12' does not match the artifact index"},
        {"empty revision", "layers00", [](json& m) { m["source_revision"] = ""; },
         "artifact: manifest source repository and revision must be non-empty"},
        {"no files", "layers00", [](json& m) { m["files"] = json::array(); },
         "artifact: manifest contains no payload files"},
        {"negative rows", "layers00", [](json& m) { entry(m, "attn.wkv.weight.fp8tile")["rows"] = -64; }, undecodable},
        {"fractional cols", "layers00", [](json& m) { entry(m, "attn.wkv.weight.fp8tile")["cols"] = 128.5; },
         undecodable},
        {"whole float cols", "layers00", [](json& m) { entry(m, "attn.wkv.weight.fp8tile")["cols"] = 128.0; },
         undecodable},
        {"string bytes", "layers00", [](json& m) { entry(m, "dense.bin")["bytes"] = "2640"; }, undecodable},
        {"expert container without member geometry", "layers00",
         [](json& m) { entry(m, "experts-w1.mxfp4tile").erase("rows_per_member"); },
         "experts: experts-w1.mxfp4tile is a routed-expert container without a member geometry"},
        {"expert container of seven", "layers00", [](json& m) { entry(m, "experts-w2.mxfp4tile")["members"] = 7; },
         "experts: experts-w2.mxfp4tile does not divide 8 experts into 4 whole tiles of 2"},
        {"expert container of single members", "layers00",
         [](json& m) { entry(m, "experts-w2.mxfp4tile")["members_per_tile"] = 1; },
         "experts: experts-w2.mxfp4tile does not divide 8 experts into 4 whole tiles of 1"},
        {"missing up projection", "layers00", [](json& m) { erase(m, "experts-w3.mxfp4tile"); },
         "experts: layers00 does not publish all three routed-expert projections"},
        {"container without projection", "layers00",
         [](json& m) { entry(m, "experts-w3.mxfp4tile")["name"] = "expertsw3.mxfp4tile"; }, "other: "},
        {"unknown plain dtype", "layers00", [](json& m) { entry(m, "ffn_norm.weight.bin")["dtype"] = "bf16"; },
         "artifact: layers.0.ffn_norm.weight has unsupported plain dtype 'bf16'"},
        {"zero dimension", "layers00",
         [](json& m) {
             // The first dimension is valid, so the zero has to be found by looking at each
             // dimension and not just the first.
             entry(m, "ffn_norm.weight.bin")["shape"] = {128, 0};
         },
         "artifact: layers.0.ffn_norm.weight has invalid shape [128, 0]"},
        {"shape of too few bytes", "layers00", [](json& m) { entry(m, "ffn_norm.weight.bin")["shape"] = {64}; },
         "artifact: layers.0.ffn_norm.weight BF16[64] requires 128 bytes, manifest says 256"},
        {"shape overflowing", "layers00",
         [](json& m) {
             // Each dimension fits in 64 bits, but their product is 2^80, so the overflow has to
             // be caught while multiplying. The operand is a 64-bit 1 because shifting a 32-bit
             // int by 40 is undefined.
             entry(m, "ffn_norm.weight.bin")["shape"] = {std::int64_t{1} << 40, std::int64_t{1} << 40};
         },
         "artifact: layers.0.ffn_norm.weight shape overflows UInt64"},
        {"mixed member and standalone metadata", "layers00", [](json& m) { entry(m, "dense.bin")["dtype"] = "BF16"; },
         "artifact: dense.bin mixes bundled and standalone tensor metadata"},
        {"unknown plain tensor", "layers00",
         [](json& m) { entry(m, "ffn_norm.weight.bin")["source_tensor"] = "layers.0.ffn_norm.bias"; },
         "artifact: ffn_norm.weight.bin names plain tensor 'layers.0.ffn_norm.bias', which this adapter does not "
         "know"},
        {"engram part row base", "layers01", [](json& m) { entry(m, "engram-part1.crvneng")["row_base"] = 51; },
         "engram: engram-part1.crvneng declares row_base 51; its header says 210"},
        {"engram part without group", "layers01", [](json& m) { entry(m, "engram-part0.crvneng").erase("group"); },
         "engram: engram-part0.crvneng does not declare group"},
        {"engram part length", "layers01", [](json& m) { entry(m, "engram-part0.crvneng")["bytes"] = 24576; },
         "engram: engram-part0.crvneng is 32768 bytes by its header; manifest says 24576"},
        {"engram part pad", "layers01", [](json& m) { entry(m, "engram-part0.crvneng")["pad_bytes_per_page"] = 0; },
         "engram: engram-part0.crvneng declares pad_bytes_per_page 0; its header says 4"},
        {"engram value tensors disagree", "layers01",
         [](json& m) { entry(m, "engram-part0.crvneng")["source_tensor"] = "layers.1.engram.other"; },
         "engram: layers01 engram parts do not name exactly one value tensor and one scale tensor of this block"},
    };
    for (const Case& c : cases) {
        // Parsed anew for each case, so no change carries over to the next one.
        json manifest = manifestOf(c.unit);
        c.change(manifest);
        // Taken after the manifest has been read and changed, so the difference covers the open
        // alone. A refusal may come after payload files were opened, and those must be closed
        // again on the way out.
        const int before = openDescriptorCount();
        const std::string refusal = openRefusal(manifest.dump(), c.unit);
        EXPECT_EQ(openDescriptorCount(), before) << c.name;
        // An expected text equal to one of these two prefixes selects comparison by prefix; any
        // other is compared in full. A new case that adds words after either prefix would
        // therefore need the exact text.
        if (c.expected == undecodable || c.expected == "other: ") {
            EXPECT_TRUE(refusal.starts_with(c.expected)) << c.name << ": " << refusal;
        } else {
            EXPECT_EQ(refusal, c.expected) << c.name;
        }
    }
}

// The tolerated side of the rules above. A digest may be absent, though one that is present must
// be canonical. An integer under "members" does not count as a member table, so the standalone
// tensor is not taken for a mixed entry. A null optional key is accepted, and so is a key the
// loader does not know.
TEST(V41BlockManifest, AcceptedVariants) {
    struct Case {
        const char* name;
        Change change;
    };
    const Case cases[] = {
        {"no digest", [](json& m) { entry(m, "ffn_norm.weight.bin").erase("sha256"); }},
        {"integer members beside a standalone tensor", [](json& m) { entry(m, "ffn_norm.weight.bin")["members"] = 3; }},
        {"null optional keys", [](json& m) { entry(m, "ffn_norm.weight.bin")["rows"] = nullptr; }},
        {"unknown keys", [](json& m) { m["comment"] = "ignored"; }},
    };
    for (const Case& c : cases) {
        json manifest = manifestOf("layers00");
        c.change(manifest);
        // v41Refusal gives this text when nothing was thrown, so a failure here prints the
        // unexpected refusal itself.
        EXPECT_EQ(openRefusal(manifest.dump(), "layers00"), "no refusal") << c.name;
    }
}

TEST(V41BlockManifest, UnitNameMustBeTheFolders) {
    const std::string text = manifestText(goodArtifact(), "layers00");
    // The manifest is consistent in itself; only the unit name asked for differs from the one it
    // declares.
    EXPECT_EQ(openRefusal(text, "layers07"),
              "artifact: manifest unit 'layers00' does not name rooted block unit 'layers07'");
    // The requested name is compared as a whole string. A path that ends in the right folder name
    // does not match.
    EXPECT_EQ(openRefusal(text, "../layers00"),
              "artifact: manifest unit 'layers00' does not name rooted block unit '../layers00'");
    json manifest = manifestOf("layers00");
    // Here the declared and the requested name agree, and the unit is still refused: agreement is
    // not enough, the name must also be that of a block unit.
    manifest["unit"] = "global00";
    EXPECT_EQ(openRefusal(manifest.dump(), "global00"),
              "artifact: manifest unit 'global00' does not name rooted block unit 'global00'");
}

// An expert's slot is its position in expert_order, and the slot gives its place in the
// containers: tile = slot / 2, half = slot % 2. Swapping the first two entries leaves a valid
// permutation, so the unit opens, but those two experts trade halves of tile 0.
TEST(V41BlockManifest, AnotherSlotOrderStillOpensAndMovesTheExperts) {
    json manifest = manifestOf("layers00");
    std::vector<std::int64_t> order = manifest["expert_order"].get<std::vector<std::int64_t>>();
    std::swap(order[0], order[1]);
    manifest["expert_order"] = order;
    // The expected repository and revision are left out here, which the call allows.
    const auto unit =
        DeepSeekV41BlockArtifact::openManifestData(manifest.dump(), "layers00", rootedAccess(goodArtifact()));
    // The lookup goes from expert to slot. After the swap order[0] is the expert that used to be
    // second, and it must now be in slot 0.
    EXPECT_EQ(unit->expertSlots().at(order[0]), 0);
    // order[1] has slot 1, so 1 / 2 = tile 0 and 1 % 2 = half 1.
    EXPECT_EQ(unit->tileAndHalf(order[1]), std::make_pair(std::int64_t{0}, std::int64_t{1}));
}

TEST(V41BlockManifest, OpensFromTheManifestFileWithinItsCap) {
    const auto unit =
        v41::openBlockUnitFile((goodArtifact() / "layers02" / "manifest.json").string(), goodPlan().sourceRepository);
    EXPECT_EQ(unit->unitID(), "layers02");
    // A unit opened by the path of its manifest reports the weaker way of identifying its files,
    // by reopening a path, and its references are full paths in the manifest's folder.
    EXPECT_EQ(unit->fileAccess().identityAssurance, ModelFileAccess::IdentityAssurance::pathReopen);
    EXPECT_EQ(unit->matrixRecord(DeepSeekV41BlockMatrix::attentionKeyValue).reference,
              (goodArtifact() / "layers02" / "attn.wkv.weight.fp8tile").string());

    const TemporaryFolder scratch("v41-manifest-");
    // The folder carries a valid block unit name, so the name gives no reason to refuse.
    const std::filesystem::path folder = std::filesystem::path(scratch.path()) / "layers00";
    std::filesystem::create_directories(folder);
    {
        std::FILE* file = std::fopen((folder / "manifest.json").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // With the two bytes of "{}" in front, the file is two bytes over the cap. Trailing spaces
        // are legal JSON, so the size is the only thing wrong with the text as JSON.
        const std::string padding(v41::maximumManifestBytes, ' ');
        std::fwrite("{}", 1, 2, file);
        std::fwrite(padding.data(), 1, padding.size(), file);
        // Closing writes out the buffered bytes and gives the descriptor back before the count
        // below is taken.
        std::fclose(file);
    }
    const int before = openDescriptorCount();
    const std::string refusal = v41Refusal([&] { (void)v41::openBlockUnitFile((folder / "manifest.json").string()); });
    EXPECT_NE(refusal.find("other: "), std::string::npos);
    // A decoding error would mean the text had reached the parser; the refusal has to come from
    // the size instead.
    EXPECT_EQ(refusal.find("could not be decoded"), std::string::npos) << refusal;
    EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

using namespace v41testing;

// Nesting this deep could use up the stack of anything that recurses once per level, and that
// would end the whole test program. It has to come back as an ordinary decoding refusal from all
// three loaders.
TEST(V41HostileDocuments, DeepNestingIsRefusedAsUndecodable) {
    // Every bracket is closed, so the text is well-formed JSON and depth is what sets it apart.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // Puts the same depth inside a known key of an object, so the top level has the form a
    // manifest should have.
    const std::string nestedUnit = "{\"unit\":" + deep + "}";
    EXPECT_TRUE(v41Refusal([&] {
                    (void)DeepSeekV41ArtifactIndex::load(deep);
                }).starts_with("artifact: index.json could not be decoded: "));
    for (const std::string& text : {deep, nestedUnit}) {
        EXPECT_TRUE(v41Refusal([&] {
                        (void)DeepSeekV41BlockArtifact::openManifestData(text, "layers00",
                                                                         rootedAccess(goodArtifact()));
                    }).starts_with("artifact: manifest.json could not be decoded: "));
        // The global loader takes the same two texts and must refuse them with the same prefix as
        // the block loader.
        EXPECT_TRUE(v41Refusal([&] {
                        (void)DeepSeekV41GlobalArtifact::openRooted(text, "global00", rootedAccess(goodArtifact()),
                                                                    std::nullopt, std::nullopt, 4);
                    }).starts_with("artifact: manifest.json could not be decoded: "));
    }
}

// The same cap for the global unit, this time exceeded by exactly one byte.
TEST(V41HostileDocuments, AGlobalManifestOverTheCapIsRefusedUnread) {
    const TemporaryFolder scratch("v41-global-cap-");
    const std::filesystem::path folder = std::filesystem::path(scratch.path()) / "global00";
    std::filesystem::create_directories(folder);
    // resize_file needs an existing file, so the lambda creates an empty one and returns its path.
    // Growing it fills the new range with zero bytes, without building a buffer of that size.
    std::filesystem::resize_file(
        [&] {
            std::FILE* file = std::fopen((folder / "manifest.json").c_str(), "wb");
            // Closed before the resize and before the descriptor count, so the test's own handle
            // is not part of the difference.
            std::fclose(file);
            return folder / "manifest.json";
        }(),
        v41::maximumManifestBytes + 1);
    const int before = openDescriptorCount();
    const std::string refusal = v41Refusal(
        [&] { (void)v41::openGlobalUnitFile((folder / "manifest.json").string(), std::nullopt, std::nullopt, 4); });
    EXPECT_TRUE(refusal.starts_with("other: ")) << refusal;
    // Zero bytes are not JSON, so reading the file through to the parser would give a decoding
    // error. Its absence shows that the length was checked first.
    EXPECT_EQ(refusal.find("could not be decoded"), std::string::npos) << refusal;
    EXPECT_EQ(openDescriptorCount(), before);
}

// A blocking open of a FIFO for reading waits until someone opens it for writing, and nobody does
// here. A loader that opened the manifest that way would never return, so a regression shows up as
// a hanging test and not as a failed comparison.
TEST(V41HostileDocuments, AManifestThatIsAFifoDoesNotHang) {
    const TemporaryFolder scratch("v41-fifo-");
    const std::filesystem::path folder = std::filesystem::path(scratch.path()) / "layers00";
    std::filesystem::create_directories(folder);
    // The owner may read and write, so permissions are no reason for the refusal. The assertion
    // matters: without the FIFO the open would meet a missing file, and that could pass for the
    // refusal wanted here.
    ASSERT_EQ(::mkfifo((folder / "manifest.json").c_str(), 0600), 0);
    const int before = openDescriptorCount();
    EXPECT_TRUE(
        v41Refusal([&] { (void)v41::openBlockUnitFile((folder / "manifest.json").string()); }).starts_with("other: "));
    // The FIFO may have been opened to find out what it is; that descriptor must be closed as
    // well.
    EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace corvane
