// Fitness of a catalog model with this version's runtime, catalog and published-model orders, the
// entry a published model stands for, and whether a descriptor changed between snapshots.
#include <gtest/gtest.h>

#include <limits>

#include "app/orchestration/CatalogQueries.hpp"
#include "display-text/CVFormat.hpp"

namespace corvane {
namespace {

// Adding 5 metadata bytes to this payload would wrap to 4 in plain unsigned arithmetic, so a
// wrapped sum is easy to tell from one held at the maximum.
constexpr auto catalogQueriesMax = std::numeric_limits<std::uint64_t>::max();

// Payload and metadata stay separate because the code under test adds them up. The repository is
// "owner/" plus the id at a revision of forty 'a' characters, which the publication test relies on
// when it changes one part at a time.
ModelDescriptor catalogQueriesDescriptor(const std::string& id, const std::string& name, std::uint64_t payload,
                                         std::uint64_t metadata = 0) {
    ModelDescriptor descriptor;
    descriptor.id = ModelID{id};
    descriptor.displayName = name;
    descriptor.layout = ArtifactLayout::v41FlashUnitBundle;
    descriptor.source = ModelSource::huggingFaceRepo({"owner/" + id, std::string(40, 'a')});
    descriptor.payloadBytes = payload;
    descriptor.metadataBytes = metadata;
    return descriptor;
}

CatalogEntry catalogQueriesEntry(const std::string& id, const std::string& name, std::uint64_t payload,
                                 std::uint64_t metadata = 0) {
    CatalogEntry entry;
    entry.descriptor = catalogQueriesDescriptor(id, name, payload, metadata);
    return entry;
}

// The default layout equals the one catalogQueriesDescriptor sets, so a case meets the layout
// mismatch just by passing another layout.
RunnerCapabilities catalogQueriesRuntime(std::uint64_t minimum, ArtifactLayout layout = ArtifactLayout::v41FlashUnitBundle) {
    RunnerCapabilities capabilities;
    capabilities.layout = layout;
    capabilities.minimumBudgetBytes = minimum;
    return capabilities;
}

// Defaults to Linux without the entitlement, so a case has to ask for iOS to reach the entitlement
// caveat.
DeviceProfile catalogQueriesDevice(std::uint64_t budget, Platform platform = Platform::linux_, bool entitled = false) {
    DeviceProfile device;
    device.platform = platform;
    device.processMemoryBudgetBytes = budget;
    device.hasIncreasedMemoryLimitEntitlement = entitled;
    return device;
}

// One row of the fitness table. An absent runtime is passed on as a null pointer, and an absent
// headroom means there is no runner to compare with the budget, which differs from a headroom of
// 0.
struct FitnessCase {
    const char* name;
    std::optional<RunnerCapabilities> runtime;
    DeviceProfile device;
    PlatformFitness::Verdict verdict;
    std::string reason;
    std::optional<std::int64_t> headroom;
};

class CatalogFitnessTests : public ::testing::TestWithParam<FitnessCase> {};

TEST_P(CatalogFitnessTests, GivesVerdictReasonAndHeadroom) {
    const auto& c = GetParam();
    const auto descriptor = catalogQueriesDescriptor("m", "Model M", 100, 20);
    const auto fitness = runtimeFitness(descriptor, c.runtime ? &*c.runtime : nullptr, c.device);
    EXPECT_EQ(fitness.verdict, c.verdict);
    EXPECT_EQ(fitness.reason, c.reason);
    EXPECT_EQ(fitness.headroomBytes, c.headroom);
    // The free space needed is 100 + 20 = 120 bytes whatever the verdict, so it is given even when
    // no runner exists or the budget is refused.
    EXPECT_EQ(fitness.requiredFreeBytes, 120u);
}

// Headroom is the budget less the minimum: 2'000'000'000 - 5'000'000'000 gives -3'000'000'000, and
// 1000 - 1000 gives 0, which still counts as runnable. Differences outside the signed 64-bit range
// stop at its ends instead of wrapping, since a wrapped value could turn a refusal into a large
// positive headroom. On iOS without the entitlement the same 0 comes with a caveat.
INSTANTIATE_TEST_SUITE_P(
    Fitness, CatalogFitnessTests,
    ::testing::Values(
        FitnessCase{"NoRuntime", std::nullopt, catalogQueriesDevice(1000), PlatformFitness::Verdict::noRunner,
                    "This version of Corvane can find, verify, and download Model M, but cannot run it yet.",
                    std::nullopt},
        FitnessCase{"OtherLayout", catalogQueriesRuntime(10, ArtifactLayout::k3FlagshipLayerStreams), catalogQueriesDevice(1000),
                    PlatformFitness::Verdict::noRunner,
                    "The verified runtime does not support this catalog artifact layout.", std::nullopt},
        FitnessCase{"BudgetBelowMinimum", catalogQueriesRuntime(5'000'000'000), catalogQueriesDevice(2'000'000'000),
                    PlatformFitness::Verdict::refused,
                    "Model M requires a verified runtime budget of " + CVFormat::bytes(5'000'000'000) +
                        "; this device offers " + CVFormat::bytes(2'000'000'000) + ".",
                    -3'000'000'000},
        FitnessCase{"ShortfallBeyondSignedRangeSaturates", catalogQueriesRuntime(catalogQueriesMax),
                    catalogQueriesDevice(0), PlatformFitness::Verdict::refused,
                    "Model M requires a verified runtime budget of " + CVFormat::bytes(catalogQueriesMax) +
                        "; this device offers " + CVFormat::bytes(0) + ".",
                    std::numeric_limits<std::int64_t>::min()},
        FitnessCase{"EqualBudgetHasNoHeadroom", catalogQueriesRuntime(1000), catalogQueriesDevice(1000),
                    PlatformFitness::Verdict::runnable,
                    "A verified runtime is available and fits this device's reported budget.", 0},
        FitnessCase{"HeadroomCapsAtSignedMaximum", catalogQueriesRuntime(0), catalogQueriesDevice(catalogQueriesMax),
                    PlatformFitness::Verdict::runnable,
                    "A verified runtime is available and fits this device's reported budget.",
                    std::numeric_limits<std::int64_t>::max()},
        FitnessCase{"IOSWithoutEntitlement", catalogQueriesRuntime(1000), catalogQueriesDevice(1000, Platform::iOS),
                    PlatformFitness::Verdict::runnableWithCaveats,
                    "The verified runtime fits the reported budget, but iOS may lower the available memory without "
                    "the increased-memory-limit entitlement.",
                    0},
        FitnessCase{"IOSWithEntitlement", catalogQueriesRuntime(1000),
                    catalogQueriesDevice(1500, Platform::iOS, true), PlatformFitness::Verdict::runnable,
                    "A verified runtime is available and fits this device's reported budget.", 500}),
    [](const auto& info) { return std::string(info.param.name); });

// The sum of payload and metadata is held at the maximum in both the fitness and the size order.
// Were it to wrap, the huge model would weigh 4 bytes, seem to fit anywhere and sort last instead
// of first.
TEST(CatalogQueries, OverflowingSizesNeedTheLargestCountAndSortFirst) {
    const auto huge = catalogQueriesDescriptor("huge", "Huge", catalogQueriesMax, 5);
    EXPECT_EQ(runtimeFitness(huge, nullptr, catalogQueriesDevice(1)).requiredFreeBytes, catalogQueriesMax);

    // Largest first, by payload plus metadata: entry "c" counts as 20 + 10, so an order by payload
    // alone would not make it tie with "b".
    const auto sorted = entriesSortedBySize({catalogQueriesEntry("a", "A", 10), catalogQueriesEntry("b", "B", 30),
                                             catalogQueriesEntry("huge", "Huge", catalogQueriesMax, 5),
                                             catalogQueriesEntry("c", "C", 20, 10)});
    std::vector<std::string> order;
    for (const auto& entry : sorted) order.push_back(entry.descriptor.id.rawValue);
    // "b" and "c" both weigh 30 bytes and keep the catalog's order.
    EXPECT_EQ(order, (std::vector<std::string>{"huge", "b", "c", "a"}));
}

// Names compare by character code, so the capitals of "Alpha" and "Zeta" come before the small "b"
// of "beta". The two entries named "beta" keep their input order, 1 before 4, although their sizes
// differ.
TEST(CatalogQueries, NameOrderIsPlainAndStable) {
    const auto sorted = entriesSortedByName({catalogQueriesEntry("1", "beta", 1), catalogQueriesEntry("2", "Zeta", 1),
                                             catalogQueriesEntry("3", "Alpha", 1), catalogQueriesEntry("4", "beta", 2)});
    std::vector<std::string> order;
    for (const auto& entry : sorted) order.push_back(entry.descriptor.id.rawValue);
    EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "1", "4"}));
}

// Natural order reads digits as numbers and ignores case, so "model 2" comes before "Model 10"; a
// plain comparison would put the capital "M" first. For a bundled snapshot the list is empty
// unless the last argument is true, while a live snapshot is listed even when it is false.
TEST(CatalogQueries, PublishedModelsSortNaturallyUnlessOnlyBuiltIn) {
    const HuggingFaceRepoRef repo{"o/r", std::string(40, 'b')};
    const std::vector<PublishedModelReference> published{{ModelID{"x10"}, "Model 10", repo},
                                                         {ModelID{"x2"}, "model 2", repo},
                                                         {ModelID{"a"}, "Alpha", repo}};
    const auto sorted = publishedModelsInDisplayOrder(published, ModelCatalogSnapshot::Origin::live, false);
    std::vector<std::string> names;
    for (const auto& model : sorted) names.push_back(model.displayName);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "model 2", "Model 10"}));
    EXPECT_TRUE(publishedModelsInDisplayOrder(published, ModelCatalogSnapshot::Origin::bundled, false).empty());
    EXPECT_EQ(publishedModelsInDisplayOrder(published, ModelCatalogSnapshot::Origin::bundled, true).size(), 3u);
}

// A match needs the repository name and the revision to be equal, and the name is compared with
// case, so "OWNER/m" differs from "owner/m". The model id is the same in all the calls and is not
// enough for a match.
TEST(CatalogQueries, PublishedModelMatchesOnlyTheSameRepositoryAndRevision) {
    const auto entry = catalogQueriesEntry("m", "M", 1);
    // A reference into the entry, so the entry has to outlive it. std::get would throw for another
    // kind of source, but the helper builds a Hugging Face one.
    const auto& repo = std::get<ModelSource::HuggingFaceRepo>(entry.descriptor.source.value).repo;
    // Compares addresses: the result points at the caller's own entry, not at a copy, and so is
    // valid no longer than that entry.
    EXPECT_EQ(entryMatchingPublication(&entry, {ModelID{"m"}, "M", repo}), &entry);
    EXPECT_EQ(entryMatchingPublication(&entry, {ModelID{"m"}, "M", {repo.repoID, std::string(40, 'c')}}), nullptr);
    EXPECT_EQ(entryMatchingPublication(&entry, {ModelID{"m"}, "M", {"OWNER/m", repo.revision}}), nullptr);
    EXPECT_EQ(entryMatchingPublication(nullptr, {ModelID{"m"}, "M", repo}), nullptr);
    // A copy, so that changing the source leaves the entry behind `repo` untouched. A locally
    // built model has no repository to compare and gives null.
    auto local = entry;
    local.descriptor.source = ModelSource::locallyBuilt("tool");
    EXPECT_EQ(entryMatchingPublication(&local, {ModelID{"m"}, "M", repo}), nullptr);
}

// Two snapshots agree on a model when both hold an equal descriptor or neither holds one. A
// different payload (1 against 2) counts as a change, and so does a model that is present in just
// one of them.
TEST(CatalogQueries, DescriptorUnchangedComparesBothSnapshots) {
    ModelCatalogSnapshot current;
    current.models = {catalogQueriesDescriptor("m", "M", 1)};
    ModelCatalogSnapshot same = current;
    ModelCatalogSnapshot changed;
    changed.models = {catalogQueriesDescriptor("m", "M", 2)};
    ModelCatalogSnapshot without;
    EXPECT_TRUE(descriptorUnchanged(ModelID{"m"}, current, same));
    EXPECT_FALSE(descriptorUnchanged(ModelID{"m"}, current, changed));
    EXPECT_FALSE(descriptorUnchanged(ModelID{"m"}, current, without));
    EXPECT_TRUE(descriptorUnchanged(ModelID{"absent"}, current, without));
}

}  // namespace
}  // namespace corvane
