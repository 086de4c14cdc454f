// The global unit: the generated unit opens and matches the configuration, vectors and row windows
// read back the generator's bytes, the row window's bounds (including a first row whose sum with
// the count overflows), the manifest rules with their texts, and row buffers made arrays once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deepseek-v41/artifact/DeepSeekV41GlobalArtifact.hpp"
#include "deepseek-v41/artifact/testing/V41UnitFileOpening.hpp"
#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"

namespace corvane {
namespace {

using namespace v41testing;
using nlohmann::json;

// The most rows one loadRows call may ask for in these tests, passed when the unit is opened.
constexpr std::int64_t rowWindow = 4;

// The manifest comes in as text while the payload files are those of the good artifact, so a test
// can alter the one and leave the other. The plan supplies the repository and revision the
// manifest has to match.
std::shared_ptr<DeepSeekV41GlobalArtifact> openGlobal(const std::string& text, const std::string& unit = "global00",
                                                      std::int64_t window = rowWindow) {
    return DeepSeekV41GlobalArtifact::openRooted(text, unit, rootedAccess(goodArtifact()), goodPlan().sourceRepository,
                                                 goodPlan().sourceRevision, window);
}

// Returns a reference into the plan, without a copy. The name must be a planned plain tensor,
// since the pointer found is dereferenced directly.
const std::vector<std::uint8_t>& plannedBytes(const std::string& name) {
    return goodPlan().unit("global00").plain(name)->bytes;
}

TEST(V41GlobalUnit, OpensAndMatchesTheConfiguration) {
    const int before = openDescriptorCount();
    const auto unit = openGlobal(manifestText(goodArtifact(), "global00"));
    // The unit is still alive here, so the equal count also shows that it keeps no descriptor
    // between reads.
    EXPECT_EQ(openDescriptorCount(), before);
    const DeepSeekV41Config config = DeepSeekV41Config::fromDirectory(goodArtifact().string());
    EXPECT_NO_THROW(unit->validateAgainstConfiguration(config));
    EXPECT_EQ(unit->additionalTensorNames().size(), 5u);
    EXPECT_EQ(unit->tensorNames().front(), "embed.weight");
    EXPECT_EQ(unit->tensorLayout(DeepSeekV41GlobalTensor::head).second, (std::vector<std::int64_t>{256, 128}));

    // Each refusal starts from a copy of the good configuration with one field changed, so the
    // text can only come from that field.
    DeepSeekV41Config threeVisionLayers = config;
    threeVisionLayers.visionLayerCount = 3;
    EXPECT_EQ(v41Refusal([&] { unit->validateAgainstConfiguration(threeVisionLayers); }),
              "artifact: global00 publishes 2 vision blocks; the configuration says 3");
    DeepSeekV41Config wider = config;
    wider.hiddenSize = 256;
    // The hidden size is the second dimension, so 256 is expected where the file has 128. The
    // first dimension, the 256 rows, agrees in both shapes.
    EXPECT_EQ(v41Refusal([&] { unit->validateAgainstConfiguration(wider); }),
              "artifact: embed.weight is BF16[256, 128], expected BF16[256, 256]");
}

TEST(V41GlobalUnit, ReadsEqualTheGeneratedBytes) {
    const auto unit = openGlobal(manifestText(goodArtifact(), "global00"));
    for (DeepSeekV41GlobalTensor tensor : {DeepSeekV41GlobalTensor::finalNorm, DeepSeekV41GlobalTensor::imageStart,
                                           DeepSeekV41GlobalTensor::imageEnd, DeepSeekV41GlobalTensor::imageNewline}) {
        EXPECT_EQ(arrayBytes(unit->loadVector(tensor)), plannedBytes(std::string(rawValue(tensor))));
    }
    const std::vector<std::uint8_t>& embed = plannedBytes("embed.weight");
    // 128 columns of two-byte BF16 values: 256 bytes a row.
    const std::size_t rowBytes = 128 * 2;
    // The first window, one from the middle, and the last that fits, as 252 + 4 = 256 rows.
    for (const std::int64_t first : {std::int64_t{0}, std::int64_t{17}, std::int64_t{252}}) {
        const tensor::array rows = v41::loadRowArray(*unit, DeepSeekV41GlobalTensor::embed, first, rowWindow);
        EXPECT_EQ(rows.shape(), (tensor::Shape{4, 128}));
        // Starting at row 17, the window covers bytes 17 * 256 = 4352 ..< 21 * 256 = 5376 of the
        // table.
        EXPECT_EQ(arrayBytes(rows), std::vector<std::uint8_t>(embed.begin() + first * rowBytes,
                                                              embed.begin() + (first + rowWindow) * rowBytes));
    }
    const std::vector<std::uint8_t>& head = plannedBytes("head.weight");
    // A window may be shorter than the limit: this one is the last row alone, the final 256 bytes.
    EXPECT_EQ(arrayBytes(v41::loadRowArray(*unit, DeepSeekV41GlobalTensor::head, 255, 1)),
              std::vector<std::uint8_t>(head.end() - rowBytes, head.end()));
    // A single row keeps its row dimension and does not become a vector.
    EXPECT_EQ(v41::loadEmbeddingRow(*unit, 3).shape(), (tensor::Shape{1, 128}));
}

TEST(V41GlobalUnit, RowWindowBounds) {
    const auto unit = openGlobal(manifestText(goodArtifact(), "global00"));
    const std::string window = " rows, or exceed the 4-row read window";
    struct Case {
        const char* name;
        DeepSeekV41GlobalTensor tensor;
        std::int64_t first, count;
        std::string expected;
    };
    // A window needs at least one row, at most four, and must lie inside the table. The end in the
    // text is first + count, held at the limits of 64 bits: INT64_MAX + 2 prints as INT64_MAX, and
    // INT64_MIN - 1 as INT64_MIN. A sum that wrapped round could look like a valid end, so these
    // two cases guard the comparison as well as the text.
    const Case cases[] = {
        {"last row", DeepSeekV41GlobalTensor::embed, 255, 1, "no refusal"},
        {"whole window", DeepSeekV41GlobalTensor::embed, 0, 4, "no refusal"},
        {"one more than the window", DeepSeekV41GlobalTensor::embed, 0, 5,
         "artifact: rows 0..<5 are outside embed.weight's 256" + window},
        {"no rows", DeepSeekV41GlobalTensor::embed, 3, 0,
         "artifact: rows 3..<3 are outside embed.weight's 256" + window},
        {"past the end", DeepSeekV41GlobalTensor::head, 254, 3,
         "artifact: rows 254..<257 are outside head.weight's 256" + window},
        {"negative first", DeepSeekV41GlobalTensor::head, -1, 1,
         "artifact: rows -1..<0 are outside head.weight's 256" + window},
        {"sum overflows", DeepSeekV41GlobalTensor::embed, INT64_MAX, 2,
         "artifact: rows 9223372036854775807..<9223372036854775807 are outside embed.weight's 256" + window},
        {"negative sum underflows", DeepSeekV41GlobalTensor::embed, INT64_MIN, -1,
         "artifact: rows -9223372036854775808..<-9223372036854775808 are outside embed.weight's 256" + window},
        {"a vector as rows", DeepSeekV41GlobalTensor::finalNorm, 0, 1,
         "artifact: norm.weight is not a row table; read it with loadVector(_:)"},
    };
    for (const Case& c : cases) {
        // The accepted cases expect "no refusal", the text for a call that threw nothing, so both
        // kinds go through the same comparison.
        EXPECT_EQ(v41Refusal([&] { (void)unit->loadRows(c.tensor, c.first, c.count); }), c.expected) << c.name;
    }
    // The reverse of the last case: a row table is refused by the vector call, which would
    // otherwise read all of it past the window's limit.
    EXPECT_EQ(v41Refusal([&] { (void)unit->loadVector(DeepSeekV41GlobalTensor::head); }),
              "artifact: head.weight is a row table; read it with loadRows(_:first:count:)");
}

TEST(V41GlobalUnit, ARowBufferBecomesAnArrayOnce) {
    const auto unit = openGlobal(manifestText(goodArtifact(), "global00"));
    const std::unique_ptr<RowBytes> rows = unit->loadRows(DeepSeekV41GlobalTensor::embed, 1, 2);
    EXPECT_TRUE(rows->owned());
    // Two rows of 128 two-byte values, 512 bytes.
    EXPECT_EQ(rows->byteCount(), 2 * 128 * 2);
    // Making the array hands the buffer over: afterwards the row object owns nothing, and a second
    // array over the same memory is refused.
    const tensor::array first = rows->array();
    EXPECT_FALSE(rows->owned());
    EXPECT_EQ(v41Refusal([&] { (void)rows->array(); }), "artifact: a row window was made an array twice");
    // Row 1 starts at byte 256 and two rows end at 768. Both calls return the same vector, so the
    // two iterators belong together.
    EXPECT_EQ(arrayBytes(first), std::vector<std::uint8_t>(plannedBytes("embed.weight").begin() + 256,
                                                           plannedBytes("embed.weight").begin() + 768));
    const std::unique_ptr<RowBytes> released = unit->loadRows(DeepSeekV41GlobalTensor::embed, 1, 2);
    // Releasing gives up the buffer without making an array. The state afterwards is the same as
    // after a hand-over, and so is the refusal.
    released->release();
    EXPECT_EQ(v41Refusal([&] { (void)released->array(); }), "artifact: a row window was made an array twice");
}

// Parsed anew on each call, so a case can change its manifest without touching the next one's.
json globalManifest() { return json::parse(manifestText(goodArtifact(), "global00")); }

// Returns a reference into the manifest passed in, so that an assignment through it edits that
// manifest. Adding to or removing from the file list would invalidate it.
json& globalEntry(json& manifest, const std::string& name) {
    for (json& file : manifest["files"]) {
        if (file["name"] == name) return file;
    }
    // A name that is not there throws, so a mistyped file cannot turn a case into an unchanged
    // manifest.
    throw std::invalid_argument(name);
}

TEST(V41GlobalUnit, ManifestRulesRefuseWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string expected;
        // Defaults for the two arguments of openGlobal, so only the cases about the unit's name or
        // the window have to give them.
        std::string unit = "global00";
        std::int64_t window = rowWindow;
    };
    // Each case breaks one thing in a valid opening. The sizes in the texts follow from the good
    // unit: globals.bin holds four vectors of 128 BF16 values, 256 bytes each, so the second must
    // start at 256 and three of them describe 768 of 1024 bytes. As F32 the same 128 values would
    // need 512. The head is 256 * 128 * 2 = 65536 bytes, so 65537 disagrees with the file itself.
    const std::vector<Case> cases = {
        {"other unit", [](json& m) { m["unit"] = "global01"; },
         "artifact: manifest unit 'global01' does not name rooted global unit 'global00'"},
        {"not a global name", [](json&) {},
         "artifact: manifest unit 'global00' does not name rooted global unit 'layers00'", "layers00"},
        {"expert order",
         [](json& m) {
             // Two numbers in braces become a JSON array; for the global unit the presence of an
             // order is enough to refuse.
             m["expert_order"] = {0, 1};
         },
         "artifact: global00 declares an expert_order; the global unit has no routed experts"},
        {"repository case", [](json& m) { m["source_repo"] = "Corvane-tests/deepseek-v41-tiny"; },
         "artifact: source repository 'Corvane-tests/deepseek-v41-tiny' does not match the artifact index"},
        {"empty repository", [](json& m) { m["source_repo"] = ""; },
         "artifact: manifest source repository and revision must be non-empty"},
        {"no row window", [](json&) {}, "artifact: the row read window must be positive", "global00", 0},
        {"repeated name", [](json& m) { globalEntry(m, "head.bin")["name"] = "embed.bin"; },
         "artifact: manifest contains an unsafe or repeated file name 'embed.bin'"},
        {"dot dot", [](json& m) { globalEntry(m, "head.bin")["name"] = ".."; },
         "artifact: manifest contains an unsafe or repeated file name '..'"},
        {"expert container", [](json& m) { globalEntry(m, "head.bin")["kind"] = "tile-container"; },
         "artifact: head.bin uses payload kind 'tile-container'; the global unit is plain blobs only"},
        {"63-character digest", [](json& m) { globalEntry(m, "head.bin")["sha256"] = std::string(63, 'a'); },
         "artifact: head.bin has a non-canonical SHA-256"},
        {"upper-case digest", [](json& m) { globalEntry(m, "head.bin")["sha256"] = std::string(64, 'F'); },
         "artifact: head.bin has a non-canonical SHA-256"},
        {"one byte gap", [](json& m) { globalEntry(m, "globals.bin")["members"][1]["offset"] = 257; },
         "artifact: globals.bin members are not a gapless partition at byte 256"},
        {"members short of the file", [](json& m) { globalEntry(m, "globals.bin")["members"].erase(3); },
         "artifact: globals.bin members describe 768 of 1024 bytes"},
        {"empty member table", [](json& m) { globalEntry(m, "globals.bin")["members"] = json::array(); },
         "artifact: globals.bin members describe 0 of 1024 bytes"},
        {"numeric members", [](json& m) { globalEntry(m, "globals.bin")["members"] = 4; },
         "artifact: globals.bin has neither a member table nor standalone tensor metadata"},
        {"a name in two files", [](json& m) { globalEntry(m, "head.bin")["source_tensor"] = "embed.weight"; },
         "artifact: tensor 'embed.weight' appears more than once"},
        {"no image newline",
         [](json& m) { globalEntry(m, "globals.bin")["members"][3]["source_tensor"] = "image_newline_extra"; },
         "artifact: global00 has no required global tensor 'image_newline'"},
        {"unusable name", [](json& m) { globalEntry(m, "head.bin")["source_tensor"] = ""; },
         "artifact: tensor '' has an unusable name"},
        {"F32 norm of BF16 size", [](json& m) { globalEntry(m, "globals.bin")["members"][0]["dtype"] = "F32"; },
         "artifact: norm.weight F32[128] requires 512 bytes, manifest says 256"},
        {"zero bytes", [](json& m) { globalEntry(m, "head.bin")["bytes"] = 0; },
         "artifact: head.bin has a zero byte length"},
        {"wrong length", [](json& m) { globalEntry(m, "head.bin")["bytes"] = 65537; },
         "artifact: head.bin is 65536 bytes; manifest says 65537"},
    };
    for (const Case& c : cases) {
        json manifest = globalManifest();
        c.change(manifest);
        const int before = openDescriptorCount();
        EXPECT_EQ(v41Refusal([&] { (void)openGlobal(manifest.dump(), c.unit, c.window); }), c.expected) << c.name;
        // A refusal must leave no descriptor behind either, including one that comes only after a
        // payload file's length has been looked at.
        EXPECT_EQ(openDescriptorCount(), before) << c.name;
    }
}

TEST(V41GlobalUnit, OpensFromItsManifestFile) {
    // Opens from a path alone, with no expected repository or revision and a window of 8 rows.
    const auto unit = v41::openGlobalUnitFile((goodArtifact() / "global00" / "manifest.json").string(), std::nullopt,
                                              std::nullopt, 8);
    EXPECT_EQ(unit->unitID(), "global00");
    // Opened this way, a record's reference is the payload's full path, built from the folder the
    // manifest lies in.
    EXPECT_EQ(unit->record("head.weight").reference, (goodArtifact() / "global00" / "head.bin").string());
    EXPECT_EQ(v41Refusal([&] { (void)unit->record("missing"); }), "artifact: global00 has no tensor 'missing'");
    // The two lookups differ only for a missing name: record refuses with the unit and the name,
    // and this one returns null for the caller to test.
    EXPECT_EQ(unit->recordIfPresent("missing"), nullptr);
}

}  // namespace
}  // namespace corvane
