/*
 * Joins each model descriptor of a snapshot with the built-in fixture of the same id, provided the
 * fixture describes the same artifact. catalogEntry builds one entry, and catalogEntries runs it
 * over the snapshot and then lays measured memory figures on top. pinnedOnly drops locally built
 * models, which savedCatalogSnapshot relies on before it hands out a cached snapshot. The
 * functions keep no state of their own and leave the snapshots passed to them unchanged.
 */
#include "app/state/CatalogEntries.hpp"

#include "app/families/ProductFamilies.hpp"
#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "conversations/fixtures/CatalogFixtures.hpp"

namespace corvane {
namespace {

bool isLocallyBuilt(const ModelDescriptor& descriptor) {
    return std::holds_alternative<ModelSource::LocallyBuilt>(descriptor.source.value);
}

bool fixtureApplies(const ModelDescriptor& descriptor, const CatalogEntry& fixture) {
    // A locally built model on either side ends the match before repositories are compared.
    if (isLocallyBuilt(descriptor) || isLocallyBuilt(fixture.descriptor)) return false;
    const std::string repository = descriptor.sourceRepoID();
    if (repository == fixture.descriptor.sourceRepoID()) {
        // The fixture's figures (layer table, census, minimums) describe the fixture's files: a
        // payload of another size under the same repository is another artifact.
        const std::uint64_t ours = descriptor.payloadBytes;
        const std::uint64_t theirs = fixture.descriptor.payloadBytes;
        // A size of 0 means unknown and matches any other: 0 against 500 applies, 400 against 500
        // does not. A mismatch is final here and does not go on to the family's own test.
        return ours == 0 || theirs == 0 || ours == theirs;
    }
    // For another repository the model's family decides. Without a family or a fixtureDescribes
    // function the answer is no, and sizes are not compared on this path.
    const FamilyEntry* family = productFamilies().find(descriptor.id);
    return family && family->fixtureDescribes && family->fixtureDescribes(descriptor.id, repository);
}

}  // namespace

ModelCatalogSnapshot pinnedOnly(const ModelCatalogSnapshot& snapshot) {
    // The whole snapshot is copied before its models are cleared, so the other fields carry over
    // without being named here.
    ModelCatalogSnapshot narrowed = snapshot;
    narrowed.models.clear();
    for (const ModelDescriptor& descriptor : snapshot.models) {
        if (!isLocallyBuilt(descriptor)) narrowed.models.push_back(descriptor);
    }
    return narrowed;
}

CatalogEntry catalogEntry(const ModelDescriptor& descriptor) {
    const std::optional<CatalogEntry> fixture = CatalogFixtures::shared().entry(descriptor.id);
    // Decided once and used twice below, so the layer table and the census come from the same
    // fixture or neither does.
    const bool applies = fixture && fixtureApplies(descriptor, *fixture);

    CatalogEntry entry;
    entry.descriptor = descriptor;
    if (applies) {
        entry.index.layers = fixture->index.layers;
        entry.index.globals = fixture->index.globals;
    }
    // File count and bytes come from the descriptor even when the fixture applies, so they follow
    // the snapshot and not the built-in copy.
    entry.index.files = descriptor.payloadFileCount;
    entry.index.bytes = descriptor.payloadBytes;
    if (auto repo = descriptor.source.repoRef()) {
        entry.index.sourceRepo = repo->repoID;
        entry.index.sourceRevision = repo->revision;
    }
    if (applies) {
        entry.memory.census = fixture->memory.census;
        entry.memory.expertPoolBytes = fixture->memory.expertPoolBytes;
        entry.memory.workingSetReserveBytes = fixture->memory.workingSetReserveBytes;
        entry.memory.requiredMinimumBudgetBytes = fixture->memory.requiredMinimumBudgetBytes;
        entry.memory.onRecordMinimumBudgetBytes = fixture->memory.onRecordMinimumBudgetBytes;
        entry.memory.deepSeekLadder = fixture->memory.deepSeekLadder;
        entry.memory.provenance = MemoryProfile::Provenance::declaredByIndex;
        entry.terms = fixture->terms;
    } else {
        // The one-layer census of zero bytes: a census needs a layer table, and every figure is 0.
        entry.memory.census = placeholderArtifactCensus();
        entry.memory.provenance = MemoryProfile::Provenance::unknown;
    }
    // Cleared on both paths. In catalogEntries a measured copy can still bring a value, since it
    // replaces the whole memory profile.
    entry.memory.qwen4.reset();
    entry.architectureSubtitle = std::string(architectureSubtitle(descriptor.architecture));
    return entry;
}

std::vector<CatalogEntry> catalogEntries(const ModelCatalogSnapshot& snapshot,
                                         const std::vector<CatalogEntry>& measured) {
    std::vector<CatalogEntry> entries;
    entries.reserve(snapshot.models.size());
    for (const ModelDescriptor& descriptor : snapshot.models) {
        CatalogEntry entry = catalogEntry(descriptor);
        // The loop does not stop at the first match: with two measured entries for the same model
        // and repository, the later one wins. Layers, terms and index counts stay as catalogEntry
        // set them.
        for (const CatalogEntry& copy : measured) {
            if (copy.descriptor.id == descriptor.id && copy.descriptor.sourceRepoID() == descriptor.sourceRepoID())
                entry.memory = copy.memory;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<PublishedModelReference> publishedModelReferences(const ModelCatalogSnapshot& snapshot) {
    std::vector<PublishedModelReference> references;
    for (const ModelDescriptor& descriptor : snapshot.models) {
        // Descriptors without a repository reference are skipped, so the result can be shorter
        // than the list of models.
        if (auto repo = descriptor.source.repoRef()) {
            references.push_back(PublishedModelReference{descriptor.id, descriptor.displayName, *repo});
        }
    }
    return references;
}

std::optional<ModelCatalogSnapshot> savedCatalogSnapshot(CatalogCache& cache) {
    std::optional<ModelCatalogSnapshot> loaded;
    try {
        loaded = cache.load();
    } catch (...) {
        // A cache that cannot be read is treated like an empty one, so the failure does not reach
        // the caller.
        return std::nullopt;
    }
    if (!loaded || loaded->origin == ModelCatalogSnapshot::Origin::bundled) return std::nullopt;
    // Narrowing comes after the origin test, because the origin is overwritten on the next line
    // and could no longer tell a bundled copy apart.
    ModelCatalogSnapshot saved = pinnedOnly(*loaded);
    saved.origin = ModelCatalogSnapshot::Origin::cached;
    return saved;
}

}  // namespace corvane
