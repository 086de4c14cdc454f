// The Qwen4 binding against the hub stand-in: the stored entry restored only for the pinned
// publication (garbage ignored), a refresh that binds, stores and clears the refusal, a failed
// refresh that changes nothing, and the snapshot and listing rewrites.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "run-control/runtimes/Qwen4Binding.hpp"

namespace corvane {
namespace {

const std::string qwen4BindingRepository(Qwen4Publication::repository);
const std::string qwen4BindingRevision(Qwen4Publication::revision);

// The smallest file list these tests bind: two git files and two LFS files. A refresh accepts it
// although both JSON bodies are empty objects, so binding here rests on which files are listed,
// not on what the JSON says.
std::vector<testing::StandInFile> qwen4BindingContainerFiles() {
    return {testing::StandInFile::git("config.json", "{}"), testing::StandInFile::git("manifest.json", "{}"),
            testing::StandInFile::lfs("layers/000-deterministic.bin", std::string(64, 'd')),
            testing::StandInFile::lfs("experts/000.tile", std::string(128, 't'))};
}

struct Qwen4BindingHub {
    testing::HubStandIn hub;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();

    explicit Qwen4BindingHub(std::vector<testing::StandInFile> files = qwen4BindingContainerFiles()) {
        hub.addRepository({qwen4BindingRepository, qwen4BindingRevision, std::move(files)});
    }
    // Calling this a second time plays the part of a later launch: a new transport and a new
    // binding over the same stored defaults.
    Qwen4Binding binding() { return Qwen4Binding(std::make_shared<URLSessionTransport>(), hub.baseURL(), defaults); }
};

// Starts from the publication's template and replaces just the id and the source, so two
// descriptors built here can differ in nothing else.
ModelDescriptor qwen4BindingDescriptor(ModelID id, std::string repository, std::string revision) {
    ModelDescriptor descriptor = Qwen4Publication::templateDescriptor();
    descriptor.id = std::move(id);
    descriptor.source = ModelSource::huggingFaceRepo({std::move(repository), std::move(revision)});
    return descriptor;
}

// Writes the bytes as data, the one stored kind that the loader accepts. Text stored through
// setJsonText is ignored, even when it holds a valid entry.
void qwen4BindingStore(UserDefaults& defaults, const std::string& text) {
    defaults.setData(Qwen4Binding::publicationEntryKey, DefaultsData(text.begin(), text.end()));
}

TEST(Qwen4Binding, TheStoredEntryIsRestoredOnlyForThePinnedPublication) {
    InMemoryUserDefaults defaults;
    EXPECT_FALSE(Qwen4Binding::loadStoredEntry(defaults));
    // Bytes that do not parse must give an empty result. An exception leaving the loader would
    // fail the test.
    qwen4BindingStore(defaults, "not json");
    EXPECT_FALSE(Qwen4Binding::loadStoredEntry(defaults));
    // Model and repository are right here and only the revision differs, so the refusal can come
    // from nothing but the revision.
    qwen4BindingStore(defaults, nlohmann::json(qwen4BindingDescriptor(ModelID::qwen4_35bA3b, qwen4BindingRepository,
                                                                      std::string(40, 'b')))
                                    .dump());
    EXPECT_FALSE(Qwen4Binding::loadStoredEntry(defaults)) << "another revision";
    qwen4BindingStore(
        defaults,
        nlohmann::json(qwen4BindingDescriptor(ModelID::kimiK3, qwen4BindingRepository, qwen4BindingRevision)).dump());
    EXPECT_FALSE(Qwen4Binding::loadStoredEntry(defaults)) << "another model";
    // The same descriptor would be restored if it were stored as data, so this checks the stored
    // kind alone.
    defaults.setJsonText(
        Qwen4Binding::publicationEntryKey,
        nlohmann::json(qwen4BindingDescriptor(ModelID::qwen4_35bA3b, qwen4BindingRepository, qwen4BindingRevision))
            .dump());
    EXPECT_FALSE(Qwen4Binding::loadStoredEntry(defaults)) << "not stored as data";

    // The repository is spelled in another letter case on purpose: the match with the pinned
    // publication ignores case, while the revision stays exact.
    const ModelDescriptor pinned =
        qwen4BindingDescriptor(ModelID::qwen4_35bA3b, "SELVAREK/qwen4-35b-a3b-oq4e-mtp-CORVANE", qwen4BindingRevision);
    qwen4BindingStore(defaults, nlohmann::json(pinned).dump());
    EXPECT_EQ(Qwen4Binding::loadStoredEntry(defaults), pinned);
}

TEST(Qwen4Binding, ARefreshBindsTheRecognisedContainerAndRemembersIt) {
    Qwen4BindingHub hub;
    Qwen4Binding binding = hub.binding();
    EXPECT_FALSE(binding.descriptor());
    // Set beforehand so that the empty refusal checked below proves the refresh cleared it, rather
    // than that there never was one.
    binding.setRefusal("earlier failure");
    const auto bound = binding.refreshPublication();
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->id, ModelID::qwen4_35bA3b);
    EXPECT_EQ(bound->source.repoRef(), (HuggingFaceRepoRef{qwen4BindingRepository, qwen4BindingRevision}));
    EXPECT_EQ(binding.descriptor(), bound);
    EXPECT_FALSE(binding.refusal());
    // A later launch without network starts with it.
    EXPECT_EQ(Qwen4Binding::loadStoredEntry(*hub.defaults), bound);
    // This binding is never refreshed, so its descriptor can only come from the stored entry, read
    // while it is constructed.
    EXPECT_EQ(hub.binding().descriptor(), bound);
}

TEST(Qwen4Binding, ARefusedTreeLeavesTheBindingAndTheStoredEntryAsTheyWere) {
    // The repository and revision are still the pinned ones. Only the file list is wrong, a single
    // weights file in place of the container's layout, so that is what the refresh refuses.
    Qwen4BindingHub hub({testing::StandInFile::lfs("weights/model.safetensors", std::string(64, 'w'))});
    const ModelDescriptor earlier =
        qwen4BindingDescriptor(ModelID::qwen4_35bA3b, qwen4BindingRepository, qwen4BindingRevision);
    qwen4BindingStore(*hub.defaults, nlohmann::json(earlier).dump());
    Qwen4Binding binding = hub.binding();
    // Without an earlier binding in place, the comparisons after the failed refresh would show
    // nothing.
    ASSERT_EQ(binding.descriptor(), earlier);
    // A refusal reaches the caller as an exception, not as an empty result.
    EXPECT_ANY_THROW(binding.refreshPublication());
    EXPECT_EQ(binding.descriptor(), earlier);
    EXPECT_EQ(Qwen4Binding::loadStoredEntry(*hub.defaults), earlier);
}

TEST(Qwen4Binding, SnapshotsListTheBoundDescriptorLastInPlaceOfEveryQwen4Entry) {
    ModelCatalogSnapshot snapshot;
    snapshot.schemaVersion = 3;
    snapshot.origin = ModelCatalogSnapshot::Origin::live;
    const ModelDescriptor other =
        qwen4BindingDescriptor(ModelID::kimiK3, "selvarek/Kimi-K3-corvane", qwen4BindingRevision);
    // Matches the bound model by id alone, since its repository is a different one.
    const ModelDescriptor sameId = qwen4BindingDescriptor(ModelID::qwen4_35bA3b, "owner/old", qwen4BindingRevision);
    // Matches by repository alone: the id is another one, the revision differs and the spelling
    // varies in case. Both kinds of match must be dropped from the list.
    const ModelDescriptor sameRepository = qwen4BindingDescriptor(
        ModelID::hubIdentity("x"), "selvarek/QWEN4-35B-A3B-OQ4E-MTP-corvane", std::string(40, 'c'));
    snapshot.models = {sameId, other, sameRepository};

    Qwen4BindingHub hub;
    Qwen4Binding unbound = hub.binding();
    // With nothing bound there is nothing to put in place of the old entries, so even those that
    // match stay as they are.
    EXPECT_EQ(unbound.applying(snapshot), snapshot);

    Qwen4Binding binding = hub.binding();
    const auto bound = binding.refreshPublication();
    ASSERT_TRUE(bound);
    const ModelCatalogSnapshot applied = binding.applying(snapshot);
    // Three entries become two: sameId and sameRepository go, other keeps its place, and the bound
    // descriptor is added once at the end, although two entries were removed.
    EXPECT_EQ(applied.models, (std::vector<ModelDescriptor>{other, *bound}));
    EXPECT_EQ(applied.schemaVersion, 3);
    EXPECT_EQ(applied.origin, ModelCatalogSnapshot::Origin::live);
    EXPECT_EQ(applied.generatedAt, snapshot.generatedAt);
    EXPECT_EQ(applied.retained, snapshot.retained);
}

TEST(Qwen4Binding, ListingsPointTheQwen4RepositoryAtThePinnedRevision) {
    const PublishedModelReference unrelated{ModelID::kimiK3, "Kimi K3", {"selvarek/Kimi-K3-corvane", "main"}};
    const PublishedModelReference outdated{
        ModelID::hubIdentity("q"), "old name", {"Selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane", std::string(40, 'e')}};
    // No binding is needed, as the pinned publication alone decides the result. The outdated entry
    // is found by its repository, whatever its case, and then its id, name and revision are all
    // replaced in the same position, while the unrelated entry passes through.
    EXPECT_EQ(
        Qwen4Binding::applyingPublication({unrelated, outdated}),
        (std::vector<PublishedModelReference>{
            unrelated, {ModelID::qwen4_35bA3b, "Qwen4 35B-A3B", {qwen4BindingRepository, qwen4BindingRevision}}}));
}

}  // namespace
}  // namespace corvane
