// A unit manifest read under each bundle's rules: the keys it decodes, the numbers each rule takes
// or refuses, "members" as a table or a count, and when the expert order is read.
#include "model-weights/units/UnitManifest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using ExpertOrder = UnitManifestRules::ExpertOrder;

// The default rules: the expert order is not read, a float with a whole value passes as an
// integer, and the packed and paged keys are ignored.
const UnitManifestRules lenientRules{};
// These rules take whole numbers only when written as integers, read the packed and paged keys,
// and read the expert order if it is there.
const UnitManifestRules strictRules{
    .expertOrder = ExpertOrder::optional, .wholeIntegersOnly = true, .packedAndPagedKeys = true};

// A document that both rule sets accept; the tests change one copy at a time. The first file has
// no "members" and the second has a table whose ranges fill the blob: 2 x 4 bf16 elements take
// bytes 0 to 16, and 2 f32 elements take 16 to 24, the file's whole length.
json sampleManifest() {
    return json{{"unit", "layers03"},
                {"source_repo", "org/model"},
                {"source_revision", "abc"},
                {"expert_order", {1, 0}},
                {"files",
                 {{{"name", "w.tile"},
                   {"kind", "tile"},
                   {"bytes", 4096},
                   {"rows", 64},
                   {"cols", 32},
                   {"element_bits", 4},
                   {"layout", "rows"},
                   {"rows_per_member", 8},
                   {"page_bytes", 512},
                   {"first_page_offset", 64}},
                  {{"name", "dense.bin"},
                   {"kind", "blob"},
                   {"bytes", 24},
                   {"sha256", nullptr},
                   {"members",
                    {{{"source_tensor", "a"}, {"dtype", "bf16"}, {"shape", {2, 4}}, {"offset", 0}, {"bytes", 16}},
                     {{"source_tensor", "b"}, {"dtype", "f32"}, {"shape", {2}}, {"offset", 16}, {"bytes", 8}}}}}}}};
}

TEST(UnitManifest, DecodesTheIdentityAndEachFilesKeys) {
    json document = sampleManifest();
    // A number under "members" is read as a count, which only the strict rules allow. The blob
    // keeps its table, so one decoding shows both forms.
    document["files"][0]["members"] = 2;
    const UnitManifest manifest = UnitManifest::decode(document.dump(), strictRules);
    EXPECT_EQ(manifest.unit, "layers03");
    EXPECT_EQ(manifest.sourceRepository, "org/model");
    EXPECT_EQ(manifest.sourceRevision, "abc");
    EXPECT_EQ(manifest.expertOrder, (std::vector<std::int64_t>{1, 0}));
    ASSERT_EQ(manifest.files.size(), 2u);
    const UnitManifestFile& tile = manifest.files[0];
    EXPECT_EQ(tile.name, "w.tile");
    EXPECT_EQ(tile.bytes, 4096u);
    // The same "rows" key fills both a signed and an unsigned field under the strict rules.
    EXPECT_EQ(tile.rows, 64);
    EXPECT_EQ(tile.rowsUnsigned, 64u);
    EXPECT_EQ(tile.elementBits, 4);
    EXPECT_EQ(tile.layout, "rows");
    EXPECT_EQ(tile.rowsPerMember, 8);
    EXPECT_EQ(tile.memberCount, 2);
    // A count fills memberCount and leaves members empty; for the blob's table it is the other way
    // round.
    EXPECT_FALSE(tile.members);
    EXPECT_EQ(tile.pageBytes, 512);
    EXPECT_EQ(tile.firstPageOffset, 64u);
    EXPECT_FALSE(tile.group);
    const UnitManifestFile& blob = manifest.files[1];
    // The document gives "sha256" as null, which decodes as absent instead of being refused.
    EXPECT_FALSE(blob.sha256);
    EXPECT_FALSE(blob.memberCount);
    ASSERT_TRUE(blob.members);
    ASSERT_EQ(blob.members->size(), 2u);
    EXPECT_EQ((*blob.members)[1].sourceTensor, "b");
    EXPECT_EQ((*blob.members)[1].shape, (std::vector<std::int64_t>{2}));
    EXPECT_EQ((*blob.members)[1].offset, 16u);
}

TEST(UnitManifest, WithoutThePackedAndPagedKeysNoneOfThemIsRead) {
    json document = sampleManifest();
    document["files"][0]["pages"] = "many";  // would refuse under the strict rules
    const UnitManifest manifest = UnitManifest::decode(document.dump(), lenientRules);
    const UnitManifestFile& tile = manifest.files[0];
    EXPECT_EQ(tile.rows, 64);
    EXPECT_FALSE(tile.rowsUnsigned);
    EXPECT_FALSE(tile.rowsPerMember);
    EXPECT_FALSE(tile.pageBytes);
    EXPECT_FALSE(tile.pages);
    EXPECT_FALSE(manifest.expertOrder);
    // The same text that decoded above now throws, which shows that "pages" was skipped before and
    // not merely tolerated.
    EXPECT_THROW(UnitManifest::decode(document.dump(), strictRules), StrictReadError);
}

// Each case edits a fresh sample and says separately whether the lenient and the strict rules
// refuse the result.
struct RuleCase {
    const char* name;
    std::function<void(json&)> change;
    bool lenientRefuses;
    bool strictRefuses;
};

TEST(UnitManifest, EachRuleTakesOrRefusesTheSameDocument) {
    // Strict does not mean stricter everywhere. An integer or a broken table under "members" is
    // refused by the lenient rules, which need a proper table, yet passes the strict ones.
    // Negative rows pass the lenient rules as a signed number, while the strict ones also fill an
    // unsigned field that cannot hold -1. The string expert order passes the lenient rules because
    // they never read it. A null source revision is refused by both, unlike a null "sha256".
    const std::vector<RuleCase> cases{
        {"unchanged", [](json&) {}, false, false},
        {"a whole float", [](json& m) { m["files"][0]["cols"] = 32.0; }, false, true},
        {"a whole float in a file's bytes", [](json& m) { m["files"][1]["bytes"] = 24.0; }, false, true},
        {"a fraction", [](json& m) { m["files"][0]["cols"] = 32.5; }, true, true},
        {"an integer member count", [](json& m) { m["files"][1]["members"] = 3; }, true, false},
        {"a member table missing an offset", [](json& m) { m["files"][1]["members"][0].erase("offset"); }, true, false},
        {"negative rows", [](json& m) { m["files"][0]["rows"] = -1; }, false, true},
        {"a string expert order", [](json& m) { m["expert_order"] = "1,0"; }, false, true},
        {"no files", [](json& m) { m.erase("files"); }, true, true},
        {"a numeric unit", [](json& m) { m["unit"] = 3; }, true, true},
        {"a null source revision", [](json& m) { m["source_revision"] = nullptr; }, true, true},
    };
    for (const RuleCase& c : cases) {
        json document = sampleManifest();
        c.change(document);
        const std::string bytes = document.dump();
        // Only StrictReadError counts as a refusal; another exception leaves the lambda and fails
        // the test.
        const auto refuses = [&](const UnitManifestRules& rules) {
            try {
                UnitManifest::decode(bytes, rules);
                return false;
            } catch (const StrictReadError&) {
                return true;
            }
        };
        EXPECT_EQ(refuses(lenientRules), c.lenientRefuses) << c.name;
        EXPECT_EQ(refuses(strictRules), c.strictRefuses) << c.name;
    }
}

TEST(UnitManifest, AFailedMemberReadingUnderTheStrictRulesLeavesBothReadingsAbsent) {
    json text = sampleManifest();
    // Text is neither a table nor a count, so both readings fail, and decode still returns with
    // both fields empty. A caller under the strict rules must therefore check for absence itself.
    text["files"][1]["members"] = "three";
    const UnitManifest fromText = UnitManifest::decode(text.dump(), strictRules);
    EXPECT_FALSE(fromText.files[1].members);
    EXPECT_FALSE(fromText.files[1].memberCount);

    json wholeFloat = sampleManifest();
    // dump writes this as 2.0, so it is read back as a float. One such number makes the strict
    // rules drop the whole table, while the lenient rules read it as 2.
    wholeFloat["files"][1]["members"][0]["shape"][0] = 2.0;
    EXPECT_FALSE(UnitManifest::decode(wholeFloat.dump(), strictRules).files[1].members);
    EXPECT_EQ(UnitManifest::decode(wholeFloat.dump(), lenientRules).files[1].members->at(0).shape,
              (std::vector<std::int64_t>{2, 4}));
}

TEST(UnitManifest, TheExpertOrderIsReadOnlyWhenAskedAndRequiredOnlyWhenSaid) {
    json noOrder = sampleManifest();
    noOrder.erase("expert_order");
    const UnitManifestRules required{.expertOrder = ExpertOrder::required};
    // The three modes differ when the key is missing: required throws, optional leaves the field
    // empty, and the lenient default leaves it empty whether or not the key exists.
    const UnitManifestRules optional{.expertOrder = ExpertOrder::optional};
    EXPECT_EQ(UnitManifest::decode(sampleManifest().dump(), required).expertOrder, (std::vector<std::int64_t>{1, 0}));
    EXPECT_FALSE(UnitManifest::decode(noOrder.dump(), optional).expertOrder);
    EXPECT_FALSE(UnitManifest::decode(noOrder.dump(), lenientRules).expertOrder);
    EXPECT_THROW(UnitManifest::decode(noOrder.dump(), required), StrictReadError);
}

TEST(UnitManifest, TheRequiredOrderIsReadAfterTheFilesAndTheOptionalOneBefore) {
    // Two faults are planted at once, and the one reported shows which key was read first. Reading
    // the order at another point would change the error users see for such a manifest.
    json document = sampleManifest();
    document["expert_order"] = "x";
    document["files"][0]["kind"] = 1;
    const auto firstFault = [&](const UnitManifestRules& rules) -> std::string {
        try {
            UnitManifest::decode(document.dump(), rules);
        } catch (const StrictReadError& error) {
            return error.what();
        }
        // Reached only if decode accepts the document; neither key is found in an empty text, so
        // the expectations below then fail.
        return "";
    };
    EXPECT_NE(firstFault({.expertOrder = ExpertOrder::required}).find("kind"), std::string::npos);
    EXPECT_NE(firstFault({.expertOrder = ExpertOrder::optional}).find("expert_order"), std::string::npos);
}

TEST(UnitManifest, AShapeIsPrintedAsRefusalsShowIt) {
    EXPECT_EQ(shapeText(std::vector<std::int64_t>{}), "[]");
    EXPECT_EQ(shapeText(std::vector<std::int64_t>{7168}), "[7168]");
    EXPECT_EQ(shapeText(std::vector<std::int64_t>{4, -1, 0}), "[4, -1, 0]");
}

}  // namespace
}  // namespace corvane
