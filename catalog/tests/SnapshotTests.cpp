/*
 * Checks four things about the catalog: the text form of a snapshot, lookup of a model by id, the
 * differences one snapshot reports against another, and the sentences of the catalog errors. The
 * text tests pair catalogSnapshotFileText with ModelCatalogSnapshot::decode, so what the writer
 * emits must be accepted by the reader. The divergence tests call divergences on the served
 * snapshot with the bundled one as its argument, and compare whole vectors, so the order of
 * entries counts as much as their content. Documents that must be refused and error sentences are
 * tables of named cases run through parameterized suites.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "catalog/snapshot/CatalogError.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "catalog/tests/CatalogTestValues.hpp"

namespace corvane {
namespace {

using testing_values::hubDescriptor;
using testing_values::snapshotOf;

TEST(CatalogSnapshots, FileTextHasSortedKeysWholeSecondsAndUnescapedSlashes) {
    const auto snapshot = snapshotOf({hubDescriptor()}, ModelCatalogSnapshot::Origin::live);
    const std::string text = catalogSnapshotFileText(snapshot);
    EXPECT_LT(text.find("\"generatedAt\""), text.find("\"models\""));
    EXPECT_LT(text.find("\"models\""), text.find("\"origin\""));
    EXPECT_LT(text.find("\"origin\""), text.find("\"schemaVersion\""));
    // The space after the colon, with the newline looked for below, pins the indented form of the
    // text; a compact dump would fail here.
    EXPECT_NE(text.find("\"generatedAt\": \"2026-01-31T09:30:00Z\""), std::string::npos);
    EXPECT_NE(text.find("selvarek/Model-A-corvane"), std::string::npos);
    // JSON allows a slash to be written with a backslash before it; repository ids must appear
    // plainly, so that a search of the file for one finds it.
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    // What a snapshot retains is not part of the file, and decode fills it in by itself.
    EXPECT_EQ(text.find("retained"), std::string::npos);
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_EQ(ModelCatalogSnapshot::decode(text), snapshot);
}

// Writer and reader treat fractions differently: 09:30:00.5 is written as 09:30:00, the half
// second dropped and not carried into the next second, while a text that spells out the fraction
// is an error.
TEST(CatalogSnapshots, FractionalTimesAreStoredWholeAndRefusedOnReading) {
    auto snapshot = snapshotOf({});
    snapshot.generatedAt += std::chrono::milliseconds(500);
    const auto readBack = ModelCatalogSnapshot::decode(catalogSnapshotFileText(snapshot));
    EXPECT_EQ(readBack.generatedAt, testing_values::wholeSecondTime());
    EXPECT_THROW(ModelCatalogSnapshot::decode(
                     R"({"schemaVersion":1,"generatedAt":"2026-01-31T09:30:00.5Z","origin":"live","models":[]})"),
                 StrictReadError);
}

TEST(CatalogSnapshots, ReadingKeepsOriginAndVersionAndIgnoresRetained) {
    // The version is kept as read and not compared with a supported one: 7 decodes without an
    // error, so a caller that cares must look at schemaVersion itself.
    const auto snapshot = ModelCatalogSnapshot::decode(
        R"({"schemaVersion":7,"generatedAt":"2026-01-31T09:30:00Z","origin":"live","models":[],"retained":[1]})");
    EXPECT_EQ(snapshot.schemaVersion, 7);
    EXPECT_EQ(snapshot.origin, ModelCatalogSnapshot::Origin::live);
    // The document's [1] has no effect, not even as a type error; the result is the same as for a
    // text without the key.
    EXPECT_EQ(snapshot.retained, RetainedPublications::all());
}

// The name becomes the suffix of the test's name, so it must be unique within the table and hold
// only characters GoogleTest accepts there.
struct BadSnapshotCase {
    std::string name;
    std::string text;
};
// GoogleTest prints a parameter through this operator, which it finds because it stands in the
// same namespace as the type; a failure then shows the short name.
std::ostream& operator<<(std::ostream& out, const BadSnapshotCase& c) { return out << c.name; }

class UndecodableSnapshots : public ::testing::TestWithParam<BadSnapshotCase> {};

// One wrong field is enough to lose the whole snapshot. The exception must be StrictReadError; a
// JSON parser's own exception escaping from decode would fail the test as well.
TEST_P(UndecodableSnapshots, FailTheWholeDecoding) {
    EXPECT_THROW(ModelCatalogSnapshot::decode(GetParam().text), StrictReadError);
}

// Apart from the empty text, each document departs from a readable one in a single place, so a
// failure points at one rule. LocalDate, for example, differs only in ending its time with +01:00
// where Z is required, and VersionAsText only in quoting the 1.
INSTANTIATE_TEST_SUITE_P(
    Documents, UndecodableSnapshots,
    ::testing::Values(
        BadSnapshotCase{"Empty", ""},
        BadSnapshotCase{"MissingOrigin", R"({"schemaVersion":1,"generatedAt":"2026-01-31T09:30:00Z","models":[]})"},
        BadSnapshotCase{"MissingModels", R"({"schemaVersion":1,"generatedAt":"2026-01-31T09:30:00Z","origin":"live"})"},
        BadSnapshotCase{"UnknownOrigin",
                        R"({"schemaVersion":1,"generatedAt":"2026-01-31T09:30:00Z","origin":"web","models":[]})"},
        BadSnapshotCase{"LocalDate",
                        R"({"schemaVersion":1,"generatedAt":"2026-01-31T09:30:00+01:00","origin":"live","models":[]})"},
        BadSnapshotCase{"VersionAsText",
                        R"({"schemaVersion":"1","generatedAt":"2026-01-31T09:30:00Z","origin":"live","models":[]})"},
        BadSnapshotCase{"BadDescriptor",
                        R"({"schemaVersion":1,"generatedAt":"2026-01-31T09:30:00Z","origin":"live","models":[{}]})"}),
    [](const ::testing::TestParamInfo<BadSnapshotCase>& info) { return info.param.name; });

TEST(CatalogSnapshots, DescriptorLookupIsExact) {
    const auto snapshot = snapshotOf({hubDescriptor("a"), hubDescriptor("b"), hubDescriptor("a", "x/y")});
    // Two descriptors carry the id "a"; the first in the list is the one returned, not the later
    // one made with "x/y".
    EXPECT_EQ(snapshot.descriptor(ModelID{"a"})->sourceRepoID(), "selvarek/Model-A-corvane");
    EXPECT_FALSE(snapshot.descriptor(ModelID{"A"}));
}

// Each entry gives model, field, bundled value and live value. "new" is only in the served list
// and comes first, "old" is only in the bundled one and comes last, and "kept" is equal in both
// and yields nothing.
TEST(CatalogDivergences, PresenceAddedFirstAndMissingLast) {
    const auto bundled =
        snapshotOf({hubDescriptor("old"), hubDescriptor("kept")}, ModelCatalogSnapshot::Origin::bundled);
    const auto served = snapshotOf({hubDescriptor("new"), hubDescriptor("kept")});
    EXPECT_EQ(served.divergences(bundled),
              (std::vector<CatalogDivergence>{{ModelID{"new"}, "presence", "absent", "present"},
                                              {ModelID{"old"}, "presence", "present", "absent"}}));
    EXPECT_TRUE(bundled.divergences(bundled).empty());
}

TEST(CatalogDivergences, FiguresLayoutAndSourceInOrder) {
    auto base = hubDescriptor("m");
    auto live = base;
    live.payloadBytes = 1001;
    live.metadataFileCount = 3;
    live.layout = ArtifactLayout::unrecognized;
    live.source = ModelSource::huggingFaceRepo({"Selvarek/Model-A-corvane", std::string(40, 'c')});
    // The new display name and the emptied notes have no entry in the expected list: descriptive
    // text may change without counting as a divergence.
    live.displayName = "Renamed";
    live.notes.clear();
    const auto got = snapshotOf({live}).divergences(snapshotOf({base}));
    EXPECT_EQ(got, (std::vector<CatalogDivergence>{
                       {ModelID{"m"}, "payloadBytes", "1000", "1001"},
                       {ModelID{"m"}, "metadataFileCount", "2", "3"},
                       {ModelID{"m"}, "layout", "v41FlashUnitBundle", "unrecognized"},
                       {ModelID{"m"}, "revision", std::string(40, 'a'), std::string(40, 'c')},
                       {ModelID{"m"}, "repoID", "selvarek/Model-A-corvane", "Selvarek/Model-A-corvane"},
                   }));
    EXPECT_EQ(got[0].identity(), "m.payloadBytes");
}

// With the revision left at forty 'a's, a repository id that differs only in letter case still
// gives an entry, so ids are compared exactly. A locally built source gives no revision or repoID
// entry even though the other side names a repository.
TEST(CatalogDivergences, LetterCaseOfRepositoryOnlyAndLocallyBuiltSources) {
    auto base = hubDescriptor("m");
    auto live = base;
    live.source = ModelSource::huggingFaceRepo({"SELVAREK/model-a-corvane", std::string(40, 'a')});
    EXPECT_EQ(snapshotOf({live}).divergences(snapshotOf({base})),
              (std::vector<CatalogDivergence>{
                  {ModelID{"m"}, "repoID", "selvarek/Model-A-corvane", "SELVAREK/model-a-corvane"}}));
    live.source = ModelSource::locallyBuilt("tool");
    EXPECT_TRUE(snapshotOf({live}).divergences(snapshotOf({base})).empty());
}

TEST(CatalogDivergences, JSONKeys) {
    // The braces fill model, field, bundled and live in that order, while the dump sorts its keys,
    // so "a" lands under "bundled" at the front.
    EXPECT_EQ(nlohmann::json(CatalogDivergence{ModelID{"m"}, "layout", "a", "b"}).dump(),
              R"({"bundled":"a","field":"layout","live":"b","model":"m"})");
}

struct ErrorTextCase {
    std::string name;
    CatalogError::Case error;
    std::string text;
};
std::ostream& operator<<(std::ostream& out, const ErrorTextCase& c) { return out << c.name; }

class CatalogErrorTexts : public ::testing::TestWithParam<ErrorTextCase> {};

// The whole sentence is compared, so a change of wording or punctuation in an error must be made
// in the table too.
TEST_P(CatalogErrorTexts, AreTheFixedSentences) {
    EXPECT_EQ(std::string(CatalogError(GetParam().error).what()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogErrorTexts,
    ::testing::Values(ErrorTextCase{"Transport", CatalogError::Transport{404, "https://hub.test/x"},
                                    "HTTP 404 from https://hub.test/x"},
                      ErrorTextCase{"Malformed", CatalogError::MalformedResponse{"the tree is empty."},
                                    "malformed response: the tree is empty."},
                      ErrorTextCase{"Unpinned", CatalogError::UnpinnedRevision{"a/b", "main"},
                                    "a/b is pinned to 'main', which is not a 40-hex commit"},
                      ErrorTextCase{"UnknownModel", CatalogError::UnknownModel{ModelID::kimiK3},
                                    "no model 'kimi-k3' in this catalog"},
                      ErrorTextCase{"UnrecognizedLayout", CatalogError::UnrecognizedLayout{ModelID{"m"}},
                                    "m uses a layout this build does not know how to lay out"},
                      ErrorTextCase{"NotDownloadable", CatalogError::NotDownloadable{ModelID{"m"}, "packer"},
                                    "m has no published repository; it is built by packer"}),
    [](const ::testing::TestParamInfo<ErrorTextCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
