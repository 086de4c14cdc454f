/*
 * Checks how a discovery report merges the artifacts of several scanned locations, and how an
 * artifact derives its completion from its totals. The folding tests build locations with small
 * helpers, ask the report for one model, and compare the surviving copies as text. A single
 * location scan does no merging, which a separate test pins down. The completion tests fill in one
 * artifact from a table row and compare three derived values.
 */
#include <gtest/gtest.h>

#include <limits>

#include "storage-locations/discovery/DiscoveryReport.hpp"

namespace corvane {
namespace {

const ModelID discoveryK3{"kimi-k3"};
const ModelID v41{"deepseek-v4.1"};

// The defaults describe the least preferred verdict, so a case names a verdict only where
// verification should decide. An empty model stands for an artifact that was not recognized.
DiscoveredArtifact discoveryArtifact(std::string root, std::string location, std::optional<ModelID> model,
                                     ArtifactVerification verdict = ArtifactVerification::unverified) {
    DiscoveredArtifact found;
    found.rootPath = std::move(root);
    found.locationPath = std::move(location);
    found.model = std::move(model);
    found.displayName = found.rootPath;
    found.verification = verdict;
    return found;
}

LocationScan location(std::string root, bool mounted, std::vector<DiscoveredArtifact> artifacts) {
    LocationScan scan;
    scan.rootPath = std::move(root);
    scan.displayName = scan.rootPath;
    scan.isMounted = mounted;
    scan.artifacts = std::move(artifacts);
    return scan;
}

// Puts the location before the artifact root because competing copies share a root: "/n /m/B" says
// that the copy of /m/B found through location /n was kept. Order is preserved, so comparisons
// also check positions.
std::vector<std::string> located(const std::vector<DiscoveredArtifact>& artifacts) {
    std::vector<std::string> out;
    for (const auto& found : artifacts) out.push_back(found.locationPath + " " + found.rootPath);
    return out;
}

using V = ArtifactVerification;

// forK3 is the expected result over all locations, and mountedForK3 the result when just mounted
// copies count; both are in the form that located() gives.
struct FoldCase {
    std::string name;
    std::vector<LocationScan> locations;
    std::vector<std::string> forK3;
    std::vector<std::string> mountedForK3;
};
std::ostream& operator<<(std::ostream& out, const FoldCase& c) { return out << c.name; }

class Folding : public ::testing::TestWithParam<FoldCase> {};

// Copies of one artifact root fold into one entry, which sits where the root was first met even
// when a later copy wins. The two has... questions must agree with whether the matching list is
// empty.
TEST_P(Folding, KeepsThePreferredCopyAtTheFirstPosition) {
    const DiscoveryReport report{GetParam().locations, SystemTime{}};
    EXPECT_EQ(located(report.artifactsFor(discoveryK3)), GetParam().forK3);
    EXPECT_EQ(located(report.mountedArtifactsFor(discoveryK3)), GetParam().mountedForK3);
    EXPECT_EQ(report.hasArtifactsFor(discoveryK3), !GetParam().forK3.empty());
    EXPECT_EQ(report.hasMountedArtifactsFor(discoveryK3), !GetParam().mountedForK3.empty());
}

// The cases fix the order of preference: mounted, then more verified, then the shorter location
// path, then text order, then first visited. An unverified mounted copy beats a fully verified
// unmounted one. Among /mm/b, /mm and /ma, length drops the first and text order picks /ma. Roots
// are compared in normal form, so /private/var equals /var and /m/./A equals /m/A. When /u/B is
// met again on mounted /m, the new copy takes the second place, after /u/A.
INSTANTIATE_TEST_SUITE_P(
    Reports, Folding,
    ::testing::Values(
        FoldCase{"Empty", {}, {}, {}},
        FoldCase{
            "PrivateVarIsVar",
            {location("/var/folders/x", true, {discoveryArtifact("/var/folders/x/A", "/var/folders/x", discoveryK3)}),
             location("/private/var/folders", true,
                      {discoveryArtifact("/private/var/folders/x/A", "/private/var/folders", discoveryK3)})},
            {"/var/folders/x /var/folders/x/A"},
            {"/var/folders/x /var/folders/x/A"}},
        FoldCase{"MountedBeatsUnmounted",
                 {location("/a", false, {discoveryArtifact("/m/A", "/a", discoveryK3, V::fullyVerified)}),
                  location("/m", true, {discoveryArtifact("/m/A", "/m", discoveryK3)})},
                 {"/m /m/A"},
                 {"/m /m/A"}},
        FoldCase{"MoreVerifiedWins",
                 {location("/m", true, {discoveryArtifact("/m/x/A", "/m", discoveryK3, V::spotChecked)}),
                  location("/m/x", true, {discoveryArtifact("/m/x/A", "/m/x", discoveryK3, V::fullyVerified)})},
                 {"/m/x /m/x/A"},
                 {"/m/x /m/x/A"}},
        FoldCase{"ShorterLocationPathThenTextOrder",
                 {location("/mm/b", true, {discoveryArtifact("/mm/b/A", "/mm/b", discoveryK3)}),
                  location("/mm", true, {discoveryArtifact("/mm/b/A", "/mm", discoveryK3)}),
                  location("/ma", true, {discoveryArtifact("/mm/b/A", "/ma", discoveryK3)})},
                 {"/ma /mm/b/A"},
                 {"/ma /mm/b/A"}},
        FoldCase{
            "ExactTiesKeepTheFirstVisited",
            {location("/m", true,
                      {discoveryArtifact("/m/A", "/m", discoveryK3), discoveryArtifact("/m/./A", "/m", discoveryK3)})},
            {"/m /m/A"},
            {"/m /m/A"}},
        FoldCase{
            "ALaterPreferredCopyTakesTheFirstPosition",
            {location("/u", false,
                      {discoveryArtifact("/u/A", "/u", discoveryK3), discoveryArtifact("/u/B", "/u", discoveryK3)}),
             location("/m", true, {discoveryArtifact("/u/B", "/m", discoveryK3)})},
            {"/u /u/A", "/m /u/B"},
            {"/m /u/B"}},
        FoldCase{"UnmountedOnlyCopyIsNeverMounted",
                 {location("/u", false, {discoveryArtifact("/u/A", "/u", discoveryK3)})},
                 {"/u /u/A"},
                 {}},
        FoldCase{"OtherModelsAndUnrecognizedAreLeftOut",
                 {location("/m", true,
                           {discoveryArtifact("/m/A", "/m", v41), discoveryArtifact("/m/B", "/m", std::nullopt)})},
                 {},
                 {}}),
    [](const auto& info) { return info.param.name; });

// Artifacts without a model fold by root as well. /m/B is seen first through /m and then, spot
// checked, through /n; the second copy wins but stays between A and C.
TEST(DiscoveryReports, AllAndUnrecognizedArtifacts) {
    const DiscoveryReport report{
        {location("/m", true,
                  {discoveryArtifact("/m/A", "/m", v41), discoveryArtifact("/m/B", "/m", std::nullopt),
                   discoveryArtifact("/m/C", "/m", discoveryK3)}),
         location("/n", true, {discoveryArtifact("/m/B", "/n", std::nullopt, V::spotChecked)})},
        SystemTime{}};
    EXPECT_EQ(located(report.allArtifacts()), (std::vector<std::string>{"/m /m/A", "/n /m/B", "/m /m/C"}));
    EXPECT_EQ(located(report.unrecognizedArtifacts()), (std::vector<std::string>{"/n /m/B"}));
    // Asks the location scan itself, which filters by model without going through the report.
    EXPECT_EQ(report.locations[0].artifactsFor(v41).size(), 1u);
}

// Folding belongs to the report. A scan returns both entries for the same root, so its counts may
// be higher than the report's.
TEST(DiscoveryReports, LocationScansKeepDuplicates) {
    const auto scan = location(
        "/m", true, {discoveryArtifact("/m/A", "/m", discoveryK3), discoveryArtifact("/m/A", "/m", discoveryK3)});
    EXPECT_EQ(scan.artifactsFor(discoveryK3).size(), 2u);
}

// The empty report carries the earliest time that can be represented, so a report from any real
// scan compares as later.
TEST(DiscoveryReports, TheEmptyReportHasNothingAndTheEarliestTime) {
    const auto& empty = DiscoveryReport::empty();
    EXPECT_TRUE(empty.locations.empty());
    EXPECT_EQ(empty.scannedAt, SystemTime::min());
    EXPECT_TRUE(empty.allArtifacts().empty());
    EXPECT_FALSE(empty.hasMountedArtifactsFor(discoveryK3));
    EXPECT_EQ(empty, DiscoveryReport::empty());
    // Both reports have no locations; they differ just in time, the earliest one against the
    // epoch, so scannedAt must take part in equality.
    EXPECT_NE(empty, (DiscoveryReport{{}, SystemTime{}}));
}

// One row of totals with its expected results. An empty optional among the expected totals means
// that nothing is known to compare with; among the results it means that no answer can be given.
struct Completion {
    std::string name;
    std::uint64_t bytes;
    std::int64_t files;
    bool overflowed;
    std::optional<std::int64_t> expectedFiles;
    std::optional<std::uint64_t> expectedBytes;
    std::optional<std::int64_t> missing;
    std::optional<bool> complete;
    std::optional<double> fraction;
};
std::ostream& operator<<(std::ostream& out, const Completion& c) { return out << c.name; }

class Completions : public ::testing::TestWithParam<Completion> {};

TEST_P(Completions, DeriveFromTheTotals) {
    const auto& c = GetParam();
    auto found = discoveryArtifact("/m/A", "/m", discoveryK3);
    found.bytesOnDisk = c.bytes;
    found.fileCount = c.files;
    found.metadataOverflowed = c.overflowed;
    found.expectedFileCount = c.expectedFiles;
    found.expectedBytes = c.expectedBytes;
    EXPECT_EQ(found.missingFileCount(), c.missing);
    EXPECT_EQ(found.isComplete(), c.complete);
    EXPECT_EQ(found.completionFraction(), c.fraction);
}

constexpr auto i64max = std::numeric_limits<std::int64_t>::max();

// Half gives 4 - 3 = 1 missing file and 50 / 100 = 0.5. Surplus files make the missing count
// negative, 4 - 6 = -2, while the fraction stops at 1.0 for 150 of 100 bytes. With zero bytes
// expected there is no fraction, as it would divide by zero, yet the artifact is complete.
// Overflowed metadata still allows 4 - 1 = 3 missing files but leaves completeness and fraction
// unknown. The largest count minus -5 does not fit in 64 bits, so it stays at the maximum.
INSTANTIATE_TEST_SUITE_P(Artifacts, Completions,
                         ::testing::Values(Completion{"Half", 50, 3, false, 4, 100, 1, false, 0.5},
                                           Completion{"Complete", 100, 4, false, 4, 100, 0, true, 1.0},
                                           Completion{"MoreThanExpected", 150, 6, false, 4, 100, -2, true, 1.0},
                                           Completion{"NothingExpected", 5, 1, false, std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt},
                                           Completion{"ZeroBytesExpected", 5, 1, false, 1, 0, 0, true, std::nullopt},
                                           Completion{"Overflowed", 5, 1, true, 4, 100, 3, std::nullopt, std::nullopt},
                                           Completion{"MissingCountSaturates", 0, -5, false, i64max, 1, i64max, false,
                                                      0.0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
