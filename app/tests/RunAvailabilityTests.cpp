// The walk that says whether a model can run now, its reasons, and the model picker's choices.
#include <gtest/gtest.h>

#include "app/orchestration/RunAvailability.hpp"

namespace corvane {
namespace {

// The table rows ask about this model and their copies carry it by default; the picker test passes
// its own ids instead.
const ModelID availabilityModel{"model-a"};

// The defaults describe a copy with no expected file count, three files present and no format. A
// row therefore states only the values its step depends on. Other fields, such as
// metadataOverflowed, keep the struct's own defaults and must be set on the returned copy.
DiscoveredArtifact availabilityCopy(const std::string& root, ArtifactVerification verification,
                                    std::optional<std::int64_t> expected = std::nullopt, std::int64_t files = 3,
                                    std::optional<std::string> format = std::nullopt,
                                    const ModelID& model = availabilityModel) {
    DiscoveredArtifact copy;
    copy.rootPath = root;
    copy.model = model;
    copy.verification = verification;
    copy.expectedFileCount = expected;
    copy.fileCount = files;
    copy.index.format = std::move(format);
    return copy;
}

// The mounted flag is set apart from the copies, so a scan can list a copy on a volume that is not
// mounted. The storage rows need exactly that combination.
LocationScan availabilityScan(const std::string& root, bool mounted, std::vector<DiscoveredArtifact> artifacts) {
    LocationScan scan;
    scan.rootPath = root;
    scan.isMounted = mounted;
    scan.artifacts = std::move(artifacts);
    return scan;
}

// One row of the walk: what the walk is given and the single answer it must return. An empty scans
// list means no copy was found anywhere.
struct AvailabilityCase {
    const char* name;
    bool hasEntry;
    std::vector<LocationScan> scans;
    std::optional<std::string> acceptedFormat;  // absent: no runtime
    ModelRunAvailability expected;
};

class RunAvailabilityWalk : public ::testing::TestWithParam<AvailabilityCase> {};

TEST_P(RunAvailabilityWalk, GivesTheFirstFailingStep) {
    const auto& c = GetParam();
    DiscoveryReport report;
    report.locations = c.scans;
    // Acceptance is plain equality of formats, so a copy without a format does not match "x". Were
    // the row's format absent too, two empty optionals would compare equal, but in that case the
    // next line passes a null pointer and this lambda is not called.
    RuntimeAcceptance accepts = [&](const ArtifactIndexIdentity& index) { return index.format == c.acceptedFormat; };
    EXPECT_EQ(runAvailability(availabilityModel, c.hasEntry, report, c.acceptedFormat ? &accepts : nullptr), c.expected);
}

constexpr auto fully = ArtifactVerification::fullyVerified;

// The rows fix the order of the steps as well as the answers, because several inputs would fail
// more than one. The copy with 4 of 5 files has no format either, so a runtime accepting "x" would
// refuse it, yet the answer is incompleteArtifact: the file count is judged first. The last row
// shows that a refused copy does not end the search: "old" on /v fails, "new" on /w passes, and
// the model is available.
INSTANTIATE_TEST_SUITE_P(
    Walk, RunAvailabilityWalk,
    ::testing::Values(
        AvailabilityCase{"MissingFromCatalog", false, {availabilityScan("/v", true, {availabilityCopy("/v/a", fully)})},
                         "x", ModelRunAvailability::missingFromCatalog},
        AvailabilityCase{"NoCopyComesBeforeTheRuntime", true, {}, std::nullopt, ModelRunAvailability::notFoundByScan},
        AvailabilityCase{"OnlyOnAnUnmountedVolume", true,
                         {availabilityScan("/v", false, {availabilityCopy("/v/a", fully)})}, "x",
                         ModelRunAvailability::storageUnavailable},
        AvailabilityCase{"MountedCopyShortOfFiles", true,
                         {availabilityScan("/v", true, {availabilityCopy("/v/a", fully, 5, 4)})}, "x",
                         ModelRunAvailability::incompleteArtifact},
        AvailabilityCase{"NothingExpectedCountsAsComplete", true,
                         {availabilityScan("/v", true, {availabilityCopy("/v/a", fully, std::nullopt, 0, "x")})}, "x",
                         ModelRunAvailability::available},
        AvailabilityCase{"OverflowedMetadataCountsAsComplete", true,
                         {availabilityScan("/v", true,
                                           {[] {
                                               // One file of five would be incomplete, as four of
                                               // five is in an earlier row; only the overflow flag
                                               // makes the count not matter. The helper has no
                                               // parameter for it, so a lambda run in place sets
                                               // it.
                                               auto copy = availabilityCopy("/v/a", fully, 5, 1, "x");
                                               copy.metadataOverflowed = true;
                                               return copy;
                                           }()})},
                         "x", ModelRunAvailability::available},
        AvailabilityCase{"OnlySpotChecked", true,
                         {availabilityScan("/v", true, {availabilityCopy("/v/a", ArtifactVerification::spotChecked)})},
                         "x", ModelRunAvailability::unverifiedArtifact},
        AvailabilityCase{"NoRuntime", true, {availabilityScan("/v", true, {availabilityCopy("/v/a", fully)})},
                         std::nullopt, ModelRunAvailability::runtimeUnavailable},
        AvailabilityCase{"RuntimeAcceptsNoCopy", true,
                         {availabilityScan("/v", true, {availabilityCopy("/v/a", fully, std::nullopt, 3, "old")})}, "new",
                         ModelRunAvailability::runtimeFilesUnavailable},
        AvailabilityCase{"RuntimeAcceptsTheSecondCopy", true,
                         {availabilityScan("/v", true, {availabilityCopy("/v/a", fully, std::nullopt, 3, "old")}),
                          availabilityScan("/w", true, {availabilityCopy("/w/a", fully, std::nullopt, 3, "new")})},
                         "new", ModelRunAvailability::available}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunAvailabilityReasons, EveryUnavailableCaseHasItsText) {
    // An available model has no reason at all, which is an absent optional and not an empty
    // string.
    EXPECT_EQ(reason(ModelRunAvailability::available), std::nullopt);
    EXPECT_EQ(reason(ModelRunAvailability::missingFromCatalog), "Not in the current catalog");
    EXPECT_EQ(reason(ModelRunAvailability::storageUnavailable), "Its storage location is unavailable");
    EXPECT_EQ(reason(ModelRunAvailability::runtimeFilesUnavailable), "Update this model copy, then verify it again");
    EXPECT_EQ(reason(ModelRunAvailability::unrecognizedArtifact), "This model format is not supported");
}

// Four models separate the rules: ten has copies on two volumes, two only on an unmounted one,
// blocked is unavailable, and stranger is scanned but neither listed nor named.
TEST(ModelPickerChoices, OnePerAvailableModelInNaturalNameOrder) {
    const ModelID ten{"m10"}, two{"m2"}, blocked{"blocked"}, stranger{"stranger"};
    DiscoveryReport report;
    report.locations = {
        availabilityScan("/v", true,
                         {availabilityCopy("/v/10", fully, {}, 3, {}, ten), availabilityCopy("/v/b", fully, {}, 3, {}, blocked),
                          availabilityCopy("/v/s", fully, {}, 3, {}, stranger)}),
        availabilityScan("/w", false, {availabilityCopy("/w/2", fully, {}, 3, {}, two), availabilityCopy("/w/10", fully, {}, 3, {}, ten)}),
    };
    ModelPickerSources sources;
    // Names differ in case on purpose. A plain byte comparison would put "Model 10" before "model
    // 2", since 'M' sorts before 'm' and '1' before '2'; natural order ignores case and compares 2
    // with 10 as numbers.
    sources.catalogDisplayName = [&](const ModelID& model) -> std::optional<std::string> {
        if (model == ten) return "Model 10";
        if (model == two) return "model 2";
        if (model == blocked) return "Blocked";
        return std::nullopt;
    };
    sources.availability = [&](const ModelID& model) {
        return model == blocked ? ModelRunAvailability::unverifiedArtifact : ModelRunAvailability::available;
    };
    // The list is given with ten first, so the expected order cannot come from the input order.
    const auto choices = modelPickerChoices({ten, two, blocked}, report, sources);
    ASSERT_EQ(choices.size(), 2u);
    // The choice's id is "model." followed by the model's id.
    EXPECT_EQ(choices[0], (ModelPickerChoice{"model.m2", two, "model 2", ModelRunAvailability::available}));
    EXPECT_EQ(choices[1], (ModelPickerChoice{"model.m10", ten, "Model 10", ModelRunAvailability::available}));
    // With no models listed there are no choices, even though the same report still holds copies.
    EXPECT_TRUE(modelPickerChoices({}, report, sources).empty());
}

}  // namespace
}  // namespace corvane
