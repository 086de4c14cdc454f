/*
 * Turns a sample folder's record into what a launch needs: a catalog entry, a catalog holding it,
 * memory figures, a runtime and a transport. open() reads the record, and the other methods derive
 * their answers from it and from the folder. descriptor() is the common source for catalog() and
 * measuredEntries(), so both describe the same artifact. measureMemory() has to run before
 * measuredEntries() returns anything.
 */
#include "app/sample/SampleModel.hpp"

#include <algorithm>

#include "app/families/ProductFamilies.hpp"
#include "app/sample/SampleModelRuntime.hpp"
#include "app/sample/SampleModelTreeTransport.hpp"
#include "app/samples/FamilySampleRuntimes.hpp"
#include "app/state/CatalogEntries.hpp"
#include "catalog/snapshot/BundledCatalog.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

SampleModel SampleModel::open(const std::string& folder) {
    if (folder.empty()) throw SampleModelError("no sample model folder was given");
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    if (error) throw SampleModelError(folder + " cannot be resolved: " + error.message());
    SampleModel sample;
    // Normalising keeps a trailing slash, so the loop below removes it: "/tmp/a/../b/" becomes
    // "/tmp/b/" and then "/tmp/b". The size test there leaves the root "/" intact.
    sample.folder = absolute.lexically_normal().string();
    while (sample.folder.size() > 1 && sample.folder.back() == '/') sample.folder.pop_back();
    sample.record = readSampleModelRecord(sample.folder);
    return sample;
}

std::string SampleModel::artifactFolder() const {
    // An empty artifact name means the files lie directly in the sample's folder.
    if (record.artifact.empty()) return folder;
    return (std::filesystem::path(folder) / record.artifact).string();
}

ModelDescriptor SampleModel::descriptor() const {
    // A family without a built-in entry (the application binds its publication) starts its sample's
    // entry from the publication's.
    const FamilyEntry* family = productFamilies().findPublished(record.model);
    // The family's template comes first, then the built-in entry, then a blank descriptor, so a
    // model known to neither still gets an entry with the fields set below.
    ModelDescriptor descriptor = family && family->sampleDescriptorTemplate
                                     ? family->sampleDescriptorTemplate()
                                     : bundledCatalogSnapshot().descriptor(record.model).value_or(ModelDescriptor{});
    descriptor.id = record.model;
    descriptor.source = ModelSource::huggingFaceRepo(record.repository);
    // The starting entry carries the published model's totals, so they are cleared before the
    // sample's own files are added up.
    descriptor.payloadBytes = 0;
    descriptor.metadataBytes = 0;
    descriptor.payloadFileCount = 0;
    descriptor.metadataFileCount = 0;
    descriptor.largestFileBytes = 0;
    for (const RepoFile& file : record.files) {
        std::uint64_t& bytes = file.isPayload ? descriptor.payloadBytes : descriptor.metadataBytes;
        // A sum that checkedAdd cannot give becomes UINT64_MAX, so an overflowing total reads as
        // huge rather than wrapping to a small one.
        bytes = checkedAdd(bytes, file.sizeBytes).value_or(UINT64_MAX);
        ++(file.isPayload ? descriptor.payloadFileCount : descriptor.metadataFileCount);
        descriptor.largestFileBytes = std::max(descriptor.largestFileBytes, file.sizeBytes);
    }
    descriptor.minimumBudgetBytes = std::nullopt;
    descriptor.runner = RunnerAvailability::decodeRunner;
    // The short name the model rows show is the text before the bracket.
    descriptor.licenseName = "Seeded random weights (no licence)";
    descriptor.licenseAcknowledgementRequired = false;
    descriptor.notes = {std::string(sampleModelBanner)};
    return descriptor;
}

ModelCatalogSnapshot SampleModel::catalog() const {
    ModelCatalogSnapshot snapshot = pinnedOnly(bundledCatalogSnapshot());
    const auto found = std::find_if(snapshot.models.begin(), snapshot.models.end(),
                                    [this](const ModelDescriptor& model) { return model.id == record.model; });
    if (found != snapshot.models.end()) {
        *found = descriptor();
    } else {
        snapshot.models.insert(snapshot.models.begin(), descriptor());
    }
    // The launch's whole published list, read from files on this machine: a saved list, which the
    // model browser shows as it stands, not a built-in one waiting for the hub's.
    snapshot.origin = ModelCatalogSnapshot::Origin::cached;
    return snapshot;
}

void SampleModel::measureMemory(const std::filesystem::path& preparationFolder) {
    // The other families' copies are priced by their runtimes' own inspection.
    const FamilyEntry* family = productFamilies().findPublished(record.model);
    // Returns with memory still unset, so measuredEntries() stays empty for such a family.
    if (!family || !family->makePreparedSampleRuntime) return;
    ArtifactReference reference;
    reference.root = artifactFolder();
    memory = SampleModelMemory::measure(reference, preparationFolder);
}

std::vector<CatalogEntry> SampleModel::measuredEntries() const {
    if (!memory) return {};
    CatalogEntry entry = catalogEntry(descriptor());
    // The resident bytes are read on each call, so entries built at different times can differ
    // though the measurement is the same.
    entry.memory = memory->memoryProfile(SampleModelMemory::currentResidentBytes(), sampleModelMaximumNewTokens);
    return {entry};
}

// Both providers capture copies of what they need, so they stay usable after this SampleModel is
// gone. The runtime is built when the provider's function is called, not here.
ProductModelRuntimeProvider SampleModel::runtime(const std::filesystem::path& preparationFolder) const {
    const FamilyEntry* family = productFamilies().findPublished(record.model);
    if (!family || !family->makePreparedSampleRuntime) {
        return {record.model, [record = record, artifact = artifactFolder()] {
                    return makeFamilySampleRuntime(record, artifact, sampleModelMaximumNewTokens);
                }};
    }
    return {record.model,
            [preparationFolder, make = family->makePreparedSampleRuntime] { return make(preparationFolder); }};
}

std::shared_ptr<HTTPTransport> SampleModel::treeTransport() const {
    return std::make_shared<SampleModelTreeTransport>(record);
}

}  // namespace corvane
