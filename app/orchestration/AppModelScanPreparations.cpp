// The state object's preparations after each storage scan: binding an unpublished coded K3 copy,
// preparing each family's dial ladder or dial inputs and the census of a model without catalog
// figures from installed copies, resolving the publications of local copies, and the Qwen4
// publication refresh at launch.
#include "app/families/ProductFamilies.hpp"
#include "app/orchestration/BudgetInputs.hpp"
#include "app/state/AppModel.hpp"
#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "catalog/snapshot/BundledCatalog.hpp"
#include "platform/errors/FailureDescription.hpp"
#include "platform/paths/PathNormaliser.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"

namespace corvane {

// Runs on each storage scan's report. The three prepare steps take no report: they find copies
// through installedReference and skip models whose figures are already held, so a repeated scan
// only retries what is still absent. The coded K3 step fetches its tree on a worker, so the steps
// after it do not wait for that binding.
void AppModel::installedReportDidChange(const DiscoveryReport& report) {
    adoptLocalSamples(report);
    bindCodedKimiK3Development(report);
    prepareDialLadders();
    prepareDeepSeekLadders();
    prepareUnpricedArtifactCensuses();
    resolvePublishedModelsForLocalCopies(report);
    requestRefreshForLocalDivergence(report);
}

// Resolves the model's installed copy, offering only copies whose index the runtime's
// compatibility check accepts. A runtime without such a check accepts no copy. A model without a
// runtime gives none.
std::optional<ArtifactReference> AppModel::installedReference(const ModelID& model) const {
    const ModelRuntime* runtime = runtimes().runtime(model);
    if (!runtime) return std::nullopt;
    try {
        return installed()->resolveArtifactReference(model, [runtime](const DiscoveredArtifact& copy) {
            return runtime->artifactCompatibility && runtime->artifactCompatibility(copy.index);
        });
    } catch (const std::exception&) {
        // A failed resolution counts as having no usable copy, so the prepare loops pass over the
        // model instead of ending the scan's work.
        return std::nullopt;
    }
}

void AppModel::prepareDeepSeekLadders() {
    for (const auto& [model, loader] : deepSeekDialInputLoaders()) {
        // Figures once loaded are kept for the life of this holder's entry; a later report does
        // not load them again, even if the copy has changed in between.
        if (preparedDeepSeekLadders.get().contains(model)) continue;
        const auto reference = installedReference(model);
        if (!reference) continue;
        try {
            auto profile = loader(*reference);
            preparedDeepSeekLadders.edit(
                [&, &id = model](auto& ladders) { ladders.insert_or_assign(id, std::move(profile)); });
        } catch (const std::exception&) {
            // Planning falls back to the catalog's figures; the next report tries again.
        }
    }
}

void AppModel::prepareUnpricedArtifactCensuses() {
    for (const auto& [model, runtime] : runtimes().runtimes()) {
        if (preparedArtifactCensuses.get().contains(model) || !runtime.preparation) continue;
        const std::optional<CatalogEntry> entry = catalogEntry(model);
        // Only entries whose own figures are unknown go through a preparation here; the others are
        // already priced by the catalog.
        if (!entry || entry->memory.provenance != MemoryProfile::Provenance::unknown) continue;
        const auto reference = installedReference(model);
        if (!reference) continue;
        try {
            // The runtime's preparation expects a conversation, so a temporary one is made that
            // states nothing but the model. It goes no further than this loop.
            Conversation conversation;
            conversation.settings.model = model;
            const PreparedModelRuntime prepared = runtime.preparation(*reference, conversation, std::nullopt);
            // The prepared runtime is recorded even when it carries no census; the census holder
            // below is edited only when there is one.
            recordPreparedRuntime(prepared, model);
            if (prepared.artifactCensus)
                preparedArtifactCensuses.edit(
                    [&, &id = model](auto& censuses) { censuses.insert_or_assign(id, *prepared.artifactCensus); });
        } catch (const std::exception&) {
            // Still unpriced: the first turn's preparation measures the copy, or the next report tries.
        }
    }
}

void AppModel::prepareDialLadders() {
    for (const FamilyEntry& family : productFamilies().entries()) {
        if (!family.loadDialLadder) continue;
        const ModelID& model = family.model;
        if (preparedQwen4Ladders.get().contains(model)) continue;
        const auto reference = installedReference(model);
        // A dial ladder needs a reference with runtime authority, which the DeepSeek loop does not
        // ask for. A copy without it is passed over and looked at again on the next report.
        if (!reference || !reference->runtimeAuthority) continue;
        try {
            auto ladder = family.loadDialLadder(*reference);
            preparedQwen4Ladders.edit([&](auto& ladders) { ladders.insert_or_assign(model, std::move(ladder)); });
        } catch (const std::exception&) {
            // Not admitted: the next report tries again.
        }
    }
}

namespace {

// A candidate is a copy the scan could not tie to a model, stored in a coded format, that names
// the K3 repository among its sources. The repository name is compared without regard to case, and
// one match among several sources is enough.
bool isCodedK3Candidate(const DiscoveredArtifact& artifact) {
    if (artifact.model || !artifact.index.codedFormatVersion) return false;
    for (const auto& source : artifact.index.repositories)
        if (equalIgnoringCase(source.repoID, "moonshotai/Kimi-K3")) return true;
    return false;
}

std::optional<HuggingFaceRepoRef> hubRepositoryOf(const std::optional<ModelDescriptor>& descriptor) {
    if (!descriptor) return std::nullopt;
    if (const auto* hub = std::get_if<ModelSource::HuggingFaceRepo>(&descriptor->source.value)) return hub->repo;
    return std::nullopt;
}

// The end of a coded K3 preparation once its tree is built (or failed): bind it and put it in force.
void finishCodedK3Binding(const std::weak_ptr<AppModel>& weak,
                          const std::shared_ptr<K3CodedDevelopmentBinding>& binding, const std::string& rootPath,
                          const std::optional<UnpublishedCodedK3Tree::Built>& built,
                          const std::exception_ptr& failure) {
    // The state object may have gone while the tree was built. Then nothing is bound, but the
    // preparing mark below is still cleared.
    auto self = weak.lock();
    if (failure) {
        binding->setRefusal(failureDescription(failure));
    } else if (self && built) {
        try {
            // Binding comes first, because applying the snapshot again is what lets the catalog
            // take up the new binding. If either call throws, the message becomes the binding's
            // refusal.
            binding->bind(*built, rootPath, bundledCatalogSnapshot());
            self->applyCatalogSnapshot(self->snapshot.get());
        } catch (const std::exception& error) {
            binding->setRefusal(std::string(error.what()));
        }
    }
    binding->setPreparing(false);
}

// Fetches the upstream file tree on a worker, then has the state object build the coded tree from
// it. Each way out has to clear the preparing mark: the two early returns do so here, and the
// successful path leaves it to finishCodedK3Binding.
MainTask codedK3BindingBody(std::weak_ptr<AppModel> weak, std::shared_ptr<K3CodedDevelopmentBinding> binding,
                            DiscoveredArtifact candidate, HuggingFaceRepoRef upstream) {
    std::shared_ptr<AppModel> self;
    std::optional<RepositoryTree> tree;
    std::exception_ptr failure;
    try {
        // The lambda's reference captures stay valid because the parameters live in the coroutine
        // frame, which outlasts the awaited work.
        tree = co_await onWorker([&binding, &upstream](const CancellationToken& token) {
            return binding->treeClient().fetchTree(upstream.repoID, upstream.revision, token);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        binding->setRefusal(failureDescription(failure));
        binding->setPreparing(false);
        co_return;
    }
    // Only a weak reference is held during the fetch, so a slow network does not keep the state
    // object alive. From here the strong one lasts until the body ends.
    self = weak.lock();
    if (!self) {
        binding->setPreparing(false);
        co_return;
    }
    // The build calls its completion on immediate failure as well as at the end of the worker's
    // run, so the preparing mark is cleared either way.
    self->buildUnpublishedCodedK3Tree(
        candidate, tree->files,
        [weak, binding, rootPath = candidate.rootPath](const auto& built, std::exception_ptr error) {
            finishCodedK3Binding(weak, binding, rootPath, built, error);
        });
}

}  // namespace

void AppModel::bindCodedKimiK3Development(const DiscoveryReport& report) {
    const auto binding = codedDevelopment();
    // Nothing starts when a descriptor is already bound or a preparation is running, so frequent
    // scans do not start a second fetch.
    if (!binding || binding->descriptor() || binding->isPreparing()) return;
    std::optional<DiscoveredArtifact> candidate;
    for (const auto& scan : report.locations) {
        for (const auto& artifact : scan.artifacts) {
            if (isCodedK3Candidate(artifact)) {
                candidate = artifact;
                break;
            }
        }
        if (candidate) break;
    }
    if (!candidate) return;
    // The upstream repository and revision come from the snapshot in force. The bundled one stands
    // in when that has no K3 descriptor or its source is not a Hugging Face repository.
    auto upstream = hubRepositoryOf(snapshot.get().descriptor(ModelID::kimiK3));
    if (!upstream) upstream = hubRepositoryOf(bundledCatalogSnapshot().descriptor(ModelID::kimiK3));
    if (!upstream) return;
    // Marked before the task starts, so that a report arriving during the fetch is turned away by
    // the check above.
    binding->setPreparing(true);
    codedK3BindingBody(weak_from_this(), binding, *candidate, *upstream).start(context().executors);
}

namespace {

MainTask codedK3TreeBody(std::shared_ptr<StorageScope> scope, std::string root, std::vector<RepoFile> files,
                         AppModel::CodedK3TreeBuilt completion) {
    std::optional<UnpublishedCodedK3Tree::Built> built;
    std::exception_ptr failure;
    try {
        built = co_await onWorker(
            [&root, &files](const CancellationToken&) { return UnpublishedCodedK3Tree::build(root, files); });
    } catch (...) {
        failure = std::current_exception();
    }
    // The storage scope must stay held while the worker reads the folder. It is released before
    // the completion runs, on success and failure alike.
    if (scope) scope->release();
    completion(built, failure);
}

}  // namespace

// Resolves access to the copy's folder on the calling thread, then builds the tree on a worker.
// The completion is called once in either case: on an access failure it runs before this method
// returns null, otherwise when the task ends.
std::shared_ptr<MainTaskHandle> AppModel::buildUnpublishedCodedK3Tree(const DiscoveredArtifact& artifact,
                                                                      std::vector<RepoFile> files,
                                                                      CodedK3TreeBuilt completion) {
    std::shared_ptr<StorageScope> scope;
    std::string root;
    try {
        const LocationScan location = installed()->locationScan(artifact);
        // Access is regained through the location's storage key, so a location without one is
        // refused before a scope exists.
        if (!location.storageKey)
            throw InstalledArtifactAccessError(
                InstalledArtifactAccessError::MissingStorageAuthority{location.rootPath});
        scope = storage()->resolveBookmark(*location.storageKey);
        const auto components = InstalledModels::relativeComponents(artifact, location);
        std::shared_ptr<const ArtifactVerificationRoot> opened;
        try {
            opened = ArtifactVerificationRoot::open(components, normalisePathLexically(scope ? scope->url() : ""));
        } catch (const std::exception&) {
            // Whatever stopped the root from opening is reported as a copy outside its registered
            // location, with both paths; the first cause is not passed on.
            throw InstalledArtifactAccessError(
                InstalledArtifactAccessError::OutsideRegisteredLocation{artifact.rootPath, location.rootPath});
        }
        root = opened->rootURL();
    } catch (...) {
        // The scope is null when the failure came before the bookmark was resolved. Otherwise it
        // has to be released here, since no task will take it over.
        if (scope) scope->release();
        completion(std::nullopt, std::current_exception());
        return nullptr;
    }
    // Moving the scope into the task passes on the duty to release it.
    return codedK3TreeBody(std::move(scope), std::move(root), std::move(files), std::move(completion))
        .start(context().executors);
}

namespace {

MainTask qwen4PublicationBody(std::weak_ptr<AppModel> weak, std::shared_ptr<Qwen4Binding> binding) {
    std::shared_ptr<AppModel> self;
    std::exception_ptr failure;
    // The tree is fetched on a worker; the binding changes only here, on the main executor, where
    // every reader of it runs.
    std::optional<ModelDescriptor> recognised;
    try {
        recognised =
            co_await onWorker([&binding](const CancellationToken& token) { return binding->fetchPublication(token); });
    } catch (...) {
        failure = std::current_exception();
    }
    // The binding takes the publication even when the state object has gone, as the task shares
    // ownership of it. Only the snapshot step below needs the state object.
    if (recognised) binding->bind(*recognised);
    if (failure) {
        binding->setRefusal(failureDescription(failure));
    } else if ((self = weak.lock())) {
        // Applied after bind, so the catalog is rebuilt with the new publication in place.
        self->applyCatalogSnapshot(self->snapshot.get());
    }
    binding->setPreparing(false);
}

}  // namespace

std::shared_ptr<MainTaskHandle> AppModel::refreshQwen4Publication() {
    const auto binding = qwen4();
    // A null handle means no refresh was started: there is no binding, no repository to ask, or a
    // refresh is already running.
    if (!binding || !Qwen4Publication::repoRef() || binding->isPreparing()) return nullptr;
    // A publication already bound takes effect at once, without waiting for the fetch or depending
    // on its success.
    if (binding->descriptor()) applyCatalogSnapshot(snapshot.get());
    binding->setPreparing(true);
    return qwen4PublicationBody(weak_from_this(), binding).start(context().executors);
}

}  // namespace corvane
