/*
 * Checks how model descriptors become catalog entries and which saved catalogs count as usable.
 * The first table starts from shared fixture descriptors, some of them altered in repository,
 * payload size, source or architecture, and passes them to catalogEntry to see whether the
 * fixture's figures are taken or left empty. A separate test sends a locally built model through
 * the functions that publish a snapshot, which drop it, and through catalogEntries, which keeps
 * it. The last table writes a cache file into a temporary folder, reads it back through
 * FileCatalogCache and savedCatalogSnapshot, and compares the origin and the models.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>

#include "app/state/CatalogEntries.hpp"
#include "conversations/fixtures/CatalogFixtures.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

struct AppStateEntryCase {
    // Becomes the suffix of the test name, so it must be unique within the table and hold only
    // letters, digits and underscores.
    const char* name;
    // A function and not a value, so the fixtures are read when the test body runs rather than
    // when the table is built.
    std::function<ModelDescriptor()> descriptor;
    bool fixtureApplies;
    std::string subtitle;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the type. Failures then show the case name instead of raw bytes.
void PrintTo(const AppStateEntryCase& test, std::ostream* out) { *out << test.name; }

// Keeps the revision and swaps only the repository, so a changed result comes from the name alone.
// The descriptor must already have a repository source, since the revision is read from there.
ModelDescriptor entryWithRepository(ModelDescriptor descriptor, std::string repository) {
    auto repo = descriptor.source.repoRef();
    descriptor.source = ModelSource::huggingFaceRepo(HuggingFaceRepoRef{std::move(repository), repo->revision});
    return descriptor;
}

class AppStateCatalogEntry : public ::testing::TestWithParam<AppStateEntryCase> {};

TEST_P(AppStateCatalogEntry, TakesTheFixtureOnlyWhereItMatches) {
    const ModelDescriptor descriptor = GetParam().descriptor();
    const CatalogEntry entry = catalogEntry(descriptor);
    EXPECT_EQ(entry.descriptor, descriptor);
    // File count and byte count follow the descriptor in every case, with or without a fixture.
    // When the payload is 0 the entry also says 0 and does not borrow the fixture's size.
    EXPECT_EQ(entry.index.files, descriptor.payloadFileCount);
    EXPECT_EQ(entry.index.bytes, descriptor.payloadBytes);
    EXPECT_EQ(entry.architectureSubtitle, GetParam().subtitle);
    EXPECT_FALSE(entry.memory.qwen4);
    // This lookup goes by id alone, so it can find a fixture whose figures catalogEntry did not
    // take. The result is therefore used only in the matching branch.
    const std::optional<CatalogEntry> fixture = CatalogFixtures::shared().entry(descriptor.id);
    if (GetParam().fixtureApplies) {
        ASSERT_TRUE(fixture);
        EXPECT_EQ(entry.memory.provenance, MemoryProfile::Provenance::declaredByIndex);
        EXPECT_EQ(entry.index.layers, fixture->index.layers);
        EXPECT_EQ(entry.memory.requiredMinimumBudgetBytes, fixture->memory.requiredMinimumBudgetBytes);
        EXPECT_EQ(entry.terms, fixture->terms);
    } else {
        // Where the fixture does not apply, none of its figures may leak through: the budgets are
        // absent, the pool is zero and the terms equal a default-constructed value.
        EXPECT_EQ(entry.memory.provenance, MemoryProfile::Provenance::unknown);
        EXPECT_FALSE(entry.index.layers);
        EXPECT_FALSE(entry.memory.requiredMinimumBudgetBytes);
        EXPECT_FALSE(entry.memory.onRecordMinimumBudgetBytes);
        EXPECT_EQ(entry.memory.expertPoolBytes, 0u);
        EXPECT_EQ(entry.terms, WorkloadTerms{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, AppStateCatalogEntry,
    ::testing::Values(AppStateEntryCase{"FixtureRepository", [] { return CatalogFixtures::shared().kimiK3.descriptor; },
                                        true, "Kimi K3 MoE"},
                      AppStateEntryCase{"FixtureRepositoryPayloadSizeNotYetKnown",
                                        [] {
                                            ModelDescriptor d = CatalogFixtures::shared().kimiK3.descriptor;
                                            // A size of zero means not yet known and is no
                                            // mismatch, so the fixture still applies.
                                            d.payloadBytes = 0;
                                            return d;
                                        },
                                        true, "Kimi K3 MoE"},
                      AppStateEntryCase{"FixtureRepositoryWithAPayloadOfAnotherSize",
                                        [] {
                                            ModelDescriptor d = CatalogFixtures::shared().kimiK3.descriptor;
                                            // A nonzero size other than the fixture's own rules
                                            // the fixture out, though id and repository still
                                            // match. The subtitle stays the same, so it does not
                                            // depend on the fixture being taken.
                                            d.payloadBytes = 213'000'000;
                                            return d;
                                        },
                                        false, "Kimi K3 MoE"},
                      AppStateEntryCase{"RepositoryDiffersInCaseOnly",
                                        [] {
                                            ModelDescriptor d = CatalogFixtures::shared().kimiK3.descriptor;
                                            std::string repo = d.sourceRepoID();
                                            // The cast to unsigned char is needed because toupper
                                            // is undefined for negative character values.
                                            for (char& c : repo)
                                                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                            // For this model a difference in letter case alone
                                            // loses the fixture, while the V4.1 case below
                                            // tolerates one.
                                            return entryWithRepository(d, repo);
                                        },
                                        false, "Kimi K3 MoE"},
                      AppStateEntryCase{"V41ReleaseRepositoryIgnoringCase",
                                        [] {
                                            return entryWithRepository(
                                                CatalogFixtures::shared().deepSeekV41Flash.descriptor,
                                                "DEEPSEEK-AI/deepseek-v4.1-flash");
                                        },
                                        true, "DeepSeek V4.1 Flash MoE"},
                      AppStateEntryCase{"LocallyBuilt",
                                        [] {
                                            ModelDescriptor d = CatalogFixtures::shared().kimiK3.descriptor;
                                            d.source = ModelSource::locallyBuilt("packer");
                                            return d;
                                        },
                                        false, "Kimi K3 MoE"},
                      AppStateEntryCase{"UnrecognizedArchitecture",
                                        [] {
                                            ModelDescriptor d = CatalogFixtures::shared().kimiK3.descriptor;
                                            // Repository and payload size remain those of the K3
                                            // fixture, which shows that they are not enough once
                                            // id and architecture differ.
                                            d.id = ModelID{"someone-else"};
                                            d.architecture = ModelArchitecture::qwen3MoE;
                                            return d;
                                        },
                                        false, "Architecture not recognized"}),
    [](const ::testing::TestParamInfo<AppStateEntryCase>& info) { return std::string(info.param.name); });

TEST(AppStateCatalogEntries, ALocallyBuiltDescriptorHasNoSourceAndIsDroppedFromPublications) {
    ModelDescriptor local = CatalogFixtures::shared().kimiK3.descriptor;
    local.id = ModelID{"local-model"};
    local.source = ModelSource::locallyBuilt("packer");
    ModelCatalogSnapshot snapshot;
    // The local model comes first, so the checks on front() below fail if filtering merely cut the
    // list short instead of dropping the right model.
    snapshot.models = {local, CatalogFixtures::shared().kimiK3.descriptor};
    EXPECT_FALSE(catalogEntry(local).index.sourceRepo);
    const ModelCatalogSnapshot pinned = pinnedOnly(snapshot);
    ASSERT_EQ(pinned.models.size(), 1u);
    EXPECT_EQ(pinned.models.front().id, ModelID::kimiK3);
    const auto references = publishedModelReferences(snapshot);
    ASSERT_EQ(references.size(), 1u);
    EXPECT_EQ(references.front().id, ModelID::kimiK3);
    EXPECT_EQ(references.front().repository, *CatalogFixtures::shared().kimiK3.descriptor.source.repoRef());
    // Dropping applies to publication only; the catalog shown from the same snapshot still lists
    // both models.
    EXPECT_EQ(catalogEntries(snapshot).size(), 2u);
}

struct AppStateSavedCatalogCase {
    const char* name;
    std::function<void(const std::string& path)> write;
    // Empty means that no usable catalog is expected from the cache.
    std::optional<ModelCatalogSnapshot::Origin> origin;
};

void PrintTo(const AppStateSavedCatalogCase& test, std::ostream* out) { *out << test.name; }

ModelCatalogSnapshot savedCatalogSample(ModelCatalogSnapshot::Origin origin) {
    ModelCatalogSnapshot snapshot;
    snapshot.origin = origin;
    snapshot.generatedAt = SystemTime(std::chrono::seconds(1'850'000'000));
    ModelDescriptor local = CatalogFixtures::shared().kimiK3.descriptor;
    local.id = ModelID{"local-model"};
    local.source = ModelSource::locallyBuilt("packer");
    // One published and one local model go in, yet the test expects a single model back, so the
    // local one must be gone by the time the catalog is read.
    snapshot.models = {CatalogFixtures::shared().kimiK3.descriptor, local};
    return snapshot;
}

class AppStateSavedCatalog : public ::testing::TestWithParam<AppStateSavedCatalogCase> {};

TEST_P(AppStateSavedCatalog, IsUsedOnlyWhenItHoldsAFetchedCatalog) {
    TemporaryFolder folder;
    const std::string path = folder.path() + "/model-catalog.json";
    // The NoFile case holds an empty function, and calling that would throw, so nothing is written
    // and the path stays missing.
    if (GetParam().write) GetParam().write(path);
    FileCatalogCache cache(path);
    const std::optional<ModelCatalogSnapshot> saved = savedCatalogSnapshot(cache);
    // Once both sides agree on presence, the early return below covers the empty cases and the
    // later dereferences of both optionals are valid.
    ASSERT_EQ(saved.has_value(), GetParam().origin.has_value());
    if (!saved) return;
    EXPECT_EQ(saved->origin, *GetParam().origin);
    ASSERT_EQ(saved->models.size(), 1u);
    EXPECT_EQ(saved->models.front().id, ModelID::kimiK3);
}

INSTANTIATE_TEST_SUITE_P(
    Caches, AppStateSavedCatalog,
    ::testing::Values(AppStateSavedCatalogCase{"NoFile", nullptr, std::nullopt},
                      AppStateSavedCatalogCase{
                          "Corrupt", [](const std::string& p) { std::ofstream(p) << "{not a catalog"; }, std::nullopt},
                      AppStateSavedCatalogCase{"BuiltInCopy",
                                               [](const std::string& p) {
                                                   // A well-formed file is still not used when its
                                                   // origin is bundled, so the origin decides here and
                                                   // not the readability of the file.
                                                   FileCatalogCache(p).store(
                                                       savedCatalogSample(ModelCatalogSnapshot::Origin::bundled));
                                               },
                                               std::nullopt},
                      AppStateSavedCatalogCase{"LiveBecomesCached",
                                               [](const std::string& p) {
                                                   // Stored as live, the catalog comes back as cached,
                                                   // because after a restart it is no longer a fresh
                                                   // answer.
                                                   FileCatalogCache(p).store(
                                                       savedCatalogSample(ModelCatalogSnapshot::Origin::live));
                                               },
                                               ModelCatalogSnapshot::Origin::cached}),
    [](const ::testing::TestParamInfo<AppStateSavedCatalogCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
