// The artifact index: the refusals of each rule with their exact texts, the ordering of units and
// the names the index admits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using v41testing::v41Refusal;

// Builds an index document that is valid when `units` is, keeping their order and repeats, with 3
// files and 100 bytes for each. The total stays 300 however many units are listed, so a test that
// loads one unit also shows that the total need not equal the units' sum.
json indexWith(const std::vector<std::string>& units) {
    // Starting from an explicit array makes an empty unit list serialize as [] rather than null,
    // so the "no units" case reaches the index's own rule instead of failing to decode.
    json list = json::array();
    for (const std::string& unit : units) list.push_back({{"unit", unit}, {"files", 3}, {"bytes", 100}});
    return json{{"source_repo", "org/model"},
                {"source_revision", "abc"},
                {"relationship", "quantized"},
                {"units", list},
                {"total_bytes", 300},
                {"configuration", {{"file", "config.json"}}},
                {"tokenizer", {{"file", "tokenizer.json"}}},
                {"arguments", {{"file", "inference-config.json"}}}};
}

// Passes the document to the loader as serialized text, so a case exercises decoding as well as
// the rules that follow it.
std::string refusalOf(const json& document) {
    return v41Refusal([&] { (void)DeepSeekV41ArtifactIndex::load(document.dump()); });
}

// Each case departs from a loadable document in one respect, so the text it expects can be tied to
// one rule. The documents edited by hand come first; the table then pairs them, and unit lists
// built in place, with their refusals.
TEST(V41ArtifactIndex, RefusesEachRuleWithItsText) {
    struct Case {
        const char* name;
        json document;
        std::string expected;
    };
    json noRevision = indexWith({"global00"});
    noRevision["source_revision"] = "";
    json noRepository = indexWith({"global00"});
    noRepository["source_repo"] = "";
    json subPath = indexWith({"global00"});
    subPath["configuration"]["file"] = "sub/config.json";
    json negativeTotal = indexWith({"global00"});
    negativeTotal["total_bytes"] = -1;
    json missingTotal = indexWith({"global00"});
    missingTotal.erase("total_bytes");
    // The negative and fractional numbers here, like the missing total, are refused while
    // decoding, before any rule about units is applied.
    json negativeBytes = indexWith({"global00"});
    negativeBytes["units"][0]["bytes"] = -5;
    json fractionFiles = indexWith({"global00"});
    fractionFiles["units"][0]["files"] = 2.5;
    const std::string undecodable = "artifact: index.json could not be decoded: ";
    // The range in a gap message comes from the number of units: layers00 and layers02 are two, so
    // 0 and 1 are required, and mtp01 alone is one, so only 0 would do. Names fail in two ways:
    // "layers/00", ".." and "layers 0" are not safe components, whereas "layers7" and "layers007"
    // are safe but have one and three digits instead of two. The Arabic-Indic digits spell 01, yet
    // only ASCII digits make a known unit.
    const Case cases[] = {
        {"no units", indexWith({}), "artifact: index.json names no global00 unit"},
        {"layer gap", indexWith({"global00", "layers00", "layers02"}),
         "artifact: index.json's layer units are not 0..<2 without gaps"},
        {"mtp gap", indexWith({"global00", "mtp01"}), "artifact: index.json's mtp units are not 0..<1 without gaps"},
        {"mtp twice", indexWith({"global00", "mtp00", "mtp00"}), "artifact: index.json names mtp00 twice"},
        {"global twice", indexWith({"global00", "global00"}), "artifact: index.json names global00 twice"},
        {"layers7", indexWith({"global00", "layers7"}),
         "artifact: index.json names a unit this adapter does not know: layers7"},
        {"layers007", indexWith({"global00", "layers007"}),
         "artifact: index.json names a unit this adapter does not know: layers007"},
        {"capital L", indexWith({"global00", "Layers00"}),
         "artifact: index.json names a unit this adapter does not know: Layers00"},
        {"layers0a", indexWith({"global00", "layers0a"}),
         "artifact: index.json names a unit this adapter does not know: layers0a"},
        {"global01", indexWith({"global00", "global01"}),
         "artifact: index.json names a unit this adapter does not know: global01"},
        {"Arabic-Indic digits", indexWith({"global00", "layers\xd9\xa0\xd9\xa1"}),
         "artifact: index.json names a unit this adapter does not know: layers\xd9\xa0\xd9\xa1"},
        {"slash", indexWith({"global00", "layers/00"}),
         "artifact: index.json names a unit that is not one safe path component: layers/00"},
        {"dot dot", indexWith({"global00", ".."}),
         "artifact: index.json names a unit that is not one safe path component: .."},
        {"space", indexWith({"global00", "layers 0"}),
         "artifact: index.json names a unit that is not one safe path component: layers 0"},
        {"empty revision", noRevision, "artifact: index.json names no source revision"},
        {"empty repository", noRepository, "artifact: index.json names no source revision"},
        {"sub-path configuration", subPath,
         "artifact: index.json names a metadata file that is not one safe component: sub/config.json"},
        {"negative total", negativeTotal, undecodable},
        {"missing total", missingTotal, undecodable},
        {"negative unit bytes", negativeBytes, undecodable},
        {"fractional files", fractionFiles, undecodable},
    };
    for (const Case& c : cases) {
        const std::string refusal = refusalOf(c.document);
        // `undecodable` doubles as a marker: it is only a prefix, because the reader's own wording
        // follows it, so these cases compare the beginning and the others the whole text.
        if (c.expected == undecodable) {
            EXPECT_TRUE(refusal.starts_with(undecodable)) << c.name << ": " << refusal;
        } else {
            EXPECT_EQ(refusal, c.expected) << c.name;
        }
    }
}

// The units are listed out of order and mixed in kind, so the checks show that they are sorted
// into layer, draft and global units and that layers00 precedes layers01 despite being listed
// last.
TEST(V41ArtifactIndex, OrdersUnitsByNumberAndIgnoresExtraKeys) {
    json document = indexWith({"layers01", "mtp00", "global00", "layers00"});
    document["extra"] = {1, 2, 3};
    const DeepSeekV41ArtifactIndex index = DeepSeekV41ArtifactIndex::load(document.dump());
    // The size checks are assertions that end the test, since the lines after them index into the
    // vectors and would read past the end if units were missing.
    ASSERT_EQ(index.blockUnits.size(), 2u);
    EXPECT_EQ(index.blockUnits[0], (DeepSeekV41ArtifactIndex::Unit{"layers00", 3, 100}));
    EXPECT_EQ(index.blockUnits[1].id, "layers01");
    ASSERT_EQ(index.draftUnits.size(), 1u);
    EXPECT_EQ(index.draftUnits[0].id, "mtp00");
    EXPECT_EQ(index.globalUnit.id, "global00");
    EXPECT_EQ(index.totalBytes, 300u);
    EXPECT_EQ(index.configurationFile, "config.json");
    EXPECT_EQ(index.argumentsFile, "inference-config.json");
    EXPECT_EQ(index.tokenizerFile, "tokenizer.json");
    EXPECT_EQ(index.relationship, "quantized");
}

// The counterpart of the "no units" case: the global unit is required, while zero layer units and
// zero mtp units count as having no gaps.
TEST(V41ArtifactIndex, GlobalUnitAloneLoads) {
    const DeepSeekV41ArtifactIndex index = DeepSeekV41ArtifactIndex::load(indexWith({"global00"}).dump());
    EXPECT_TRUE(index.blockUnits.empty());
    EXPECT_TRUE(index.draftUnits.empty());
}

// Non-ASCII names are written as UTF-8 bytes: \xc3\xa9 is one accented letter, and \xcc\x81 is an
// accent that combines with the "e" before it.
TEST(V41ArtifactIndex, SafeComponentsAreUnicodeLettersMarksAndDigits) {
    EXPECT_TRUE(isIndexSafeComponent("caf\xc3\xa9-model_1.json"));
    EXPECT_TRUE(isIndexSafeComponent("e\xcc\x81"));  // a combining mark
    EXPECT_FALSE(isIndexSafeComponent("a\\b"));
    EXPECT_FALSE(isIndexSafeComponent("."));
    EXPECT_FALSE(isIndexSafeComponent(""));
    EXPECT_FALSE(isIndexSafeComponent("a+b"));
    // A lone \xc3 begins a two-byte UTF-8 sequence that never ends, so malformed text is refused
    // even after valid letters.
    EXPECT_FALSE(isIndexSafeComponent("layers\xc3"));
    // The explicit length of 3 keeps the embedded NUL and the "b"; built from the literal alone,
    // the string would stop at "a" and the NUL would go untested.
    EXPECT_FALSE(isIndexSafeComponent(std::string("a\0b", 3)));
}

// Loads the index of the generated fixture artifact instead of a hand-built document. The count of
// 5 must follow the fixture's block units, while the repository is compared with the fixture's
// plan and so follows it by itself.
TEST(V41ArtifactIndex, TheGeneratedIndexLoads) {
    const DeepSeekV41ArtifactIndex index =
        DeepSeekV41ArtifactIndex::load(v41testing::fileText(v41testing::goodArtifact() / "index.json"));
    EXPECT_EQ(index.blockUnits.size(), 5u);
    EXPECT_EQ(index.sourceRepository, v41testing::goodPlan().sourceRepository);
}

}  // namespace
}  // namespace corvane
