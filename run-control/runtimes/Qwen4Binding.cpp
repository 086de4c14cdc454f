/*
 * Keeps one optional Qwen4 descriptor and uses it to rewrite catalog snapshots. The descriptor
 * comes from the user defaults at construction, or later from the hub through fetchPublication and
 * bind, which also stores it for the next launch. Until one of these supplies it, applying returns
 * snapshots unchanged. applyingPublication needs no descriptor, since it works from the pinned
 * reference alone.
 */
#include "run-control/runtimes/Qwen4Binding.hpp"

#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "hub/listed-trees/ListedTreeDescriptors.hpp"
#include "hub/tree/HuggingFaceEndpoint.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

Qwen4Binding::Qwen4Binding(std::shared_ptr<HTTPTransport> transport, std::shared_ptr<UserDefaults> defaults)
    : Qwen4Binding(std::move(transport), HuggingFaceEndpoint::defaultBaseURL(), std::move(defaults)) {}

Qwen4Binding::Qwen4Binding(std::shared_ptr<HTTPTransport> transport, URL endpoint,
                           std::shared_ptr<UserDefaults> defaults)
    : treeClient_(std::move(transport), std::move(endpoint)), defaults_(std::move(defaults)) {
    // Null defaults are allowed: the binding then starts empty and bind keeps the descriptor in
    // memory only.
    if (defaults_) descriptor_ = loadStoredEntry(*defaults_);
}

std::optional<ModelDescriptor> Qwen4Binding::loadStoredEntry(const UserDefaults& defaults) {
    const auto data = defaults.data(publicationEntryKey);
    if (!data) return std::nullopt;
    std::optional<ModelDescriptor> stored;
    try {
        stored = ModelDescriptor::decode(
            StrictReader::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (stored->id != ModelID::qwen4_35bA3b) return std::nullopt;
    const auto repository = stored->source.repoRef();
    // The revision is compared too, so an entry stored under an earlier pin is ignored once the
    // pin moves, until a new fetch replaces it.
    if (!repository || !Qwen4Publication::matches(repository->repoID, repository->revision)) return std::nullopt;
    return stored;
}

std::optional<ModelDescriptor> Qwen4Binding::fetchPublication(const CancellationToken& cancellation) const {
    const auto publication = Qwen4Publication::repoRef();
    if (!publication) return std::nullopt;
    const RepositoryTree tree = treeClient_.fetchTree(publication->repoID, publication->revision, cancellation);
    return recognizeQwen4Container(publication->repoID, publication->revision, tree.files);
}

void Qwen4Binding::bind(const ModelDescriptor& descriptor) {
    // Set before the encoding is tried, so a descriptor that cannot be encoded is still bound for
    // this process, while the defaults keep whatever entry they had.
    descriptor_ = descriptor;
    refusal_.reset();
    if (!defaults_) return;
    std::string text;
    try {
        text = nlohmann::json(descriptor).dump();
    } catch (const std::exception&) {
        return;
    }
    defaults_->setData(publicationEntryKey, DefaultsData(text.begin(), text.end()));
}

std::optional<ModelDescriptor> Qwen4Binding::refreshPublication(const CancellationToken& cancellation) {
    auto recognised = fetchPublication(cancellation);
    // An empty result is not bound, so the earlier descriptor, refusal and stored entry remain.
    if (recognised) bind(*recognised);
    return recognised;
}

ModelCatalogSnapshot Qwen4Binding::applying(const ModelCatalogSnapshot& snapshot) const {
    if (!descriptor_) return snapshot;
    const std::string boundRepository = descriptor_->sourceRepoID();
    ModelCatalogSnapshot result = snapshot;
    result.models.clear();
    for (const ModelDescriptor& model : snapshot.models) {
        if (model.id == descriptor_->id) continue;
        const std::string repository = model.sourceRepoID();
        // Both names must be non-empty, because two models without a hub repository would
        // otherwise compare equal and an unrelated one would be dropped.
        if (!repository.empty() && !boundRepository.empty() && equalIgnoringCase(repository, boundRepository)) continue;
        result.models.push_back(model);
    }
    // The bound entry goes last wherever it stood before: a snapshot of Qwen4, K3 becomes K3,
    // Qwen4.
    result.models.push_back(*descriptor_);
    return result;
}

std::vector<PublishedModelReference> Qwen4Binding::applyingPublication(
    const std::vector<PublishedModelReference>& references) {
    const auto publication = Qwen4Publication::repoRef();
    std::vector<PublishedModelReference> result;
    for (const PublishedModelReference& reference : references) {
        // Matched by repository alone, so a reference to another revision is replaced by the
        // pinned one too. Replacements keep their place in the list, and two matching references
        // yield two equal entries.
        if (!Qwen4Publication::matchesRepository(reference.repository.repoID)) {
            result.push_back(reference);
        } else if (publication) {
            result.push_back({ModelID::qwen4_35bA3b, std::string(Qwen4Publication::displayName), *publication});
        }
    }
    return result;
}

}  // namespace corvane
