// The state object's published models: refreshing the published list, the divergence that asks
// for one refresh per launch, and binding published models to catalog entries (the Qwen4
// publication only through its pinned reference).
#include "app/state/AppModel.hpp"
#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "hub/http/URLLoadingError.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/errors/FailureDescription.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "verification/publications/PublicationRevisionPins.hpp"
#include "verification/publications/RetainedPublicationMatching.hpp"

namespace corvane {

namespace {

// Resumes a main task after `delay` on the main executor.
struct PublishedModelsSleep {
    Executor::Clock::duration delay;
    // Suspends even for a zero delay, so the continuation goes through the main executor.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<MainTask::promise_type> coroutine) const {
        coroutine.promise().executors.main->asyncAfter(delay, [coroutine] { coroutine.resume(); });
    }
    void await_resume() const noexcept {}
};

// Turns a stored exception into the catalog's error type by rethrowing it. A CatalogError passes
// through unchanged, a URLLoadingError is split by whether the connection failed, and the rest
// become MalformedResponse. The pointer must not be null, since rethrowing a null one is
// undefined.
CatalogError catalogErrorOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CatalogError& error) {
        return error;
    } catch (const URLLoadingError& error) {
        // No answer came, so nothing was malformed: the hub was not reached.
        if (error.isConnectionFailure()) return CatalogError(CatalogError::Unreachable{error.what()});
        return CatalogError(CatalogError::MalformedResponse{error.what()});
    } catch (...) {
        return CatalogError(CatalogError::MalformedResponse{failureDescription(failure)});
    }
}

bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The pinned Qwen4 reference, when the publication has a valid one.
std::optional<PublishedModelReference> pinnedQwen4Reference() {
    const auto repo = Qwen4Publication::repoRef();
    if (!repo) return std::nullopt;
    return PublishedModelReference{ModelID::qwen4_35bA3b, std::string(Qwen4Publication::displayName), *repo};
}

// Loads the list on a worker and applies it back on the main executor. The state object is held
// only before and after the fetch, and whenDone runs whether the load succeeded, failed or found
// the object gone.
MainTask publishedRefreshBody(std::weak_ptr<AppModel> weak, std::function<void()> whenDone) {
    std::shared_ptr<AppModel> self = weak.lock();
    std::shared_ptr<ModelCatalog> catalog;
    std::vector<PublishedModelReference> listed;
    std::exception_ptr failure;
    if (!self) {
        if (whenDone) whenDone();
        co_return;
    }
    catalog = self->catalogServicePointer();
    // Letting go here keeps a slow fetch from prolonging the state object's life; the catalog has
    // its own shared pointer for the worker to use.
    self.reset();
    try {
        listed =
            co_await onWorker([&catalog](const CancellationToken& token) { return catalog->publishedModels(token); });
    } catch (...) {
        failure = std::current_exception();
    }
    self = weak.lock();
    if (self) {
        if (failure) {
            self->catalogError.set(catalogErrorOf(failure));
        } else {
            if (self->qwen4()) listed = Qwen4Binding::applyingPublication(listed);
            self->publishedModels.set(std::move(listed));
            self->publishedModelsOrigin.set(ModelCatalogSnapshot::Origin::live);
            // Cleared before the two calls below, because resolvePublishedModels skips references
            // in this set. With a fresh list, a reference that was tried earlier may be tried
            // again.
            self->attemptedLocalPublishedResolutions.set({});
            self->resolvePublishedModelsForLocalCopies(self->installed()->report());
            self->resolvePublishedModelsOfTransfers();
        }
        // Reached after a failed load as well as a successful one.
        self->finishPublishedModelLoad();
    }
    if (whenDone) whenDone();
}

}  // namespace

// When live refresh is not allowed or one is already running, whenDone is called at once and the
// result is null. Such a caller does not wait for the refresh under way.
std::shared_ptr<MainTaskHandle> AppModel::refreshPublishedModels(std::function<void()> whenDone) {
    if (!allowsLiveCatalogRefresh() || isRefreshingPublishedModels.get()) {
        if (whenDone) whenDone();
        return nullptr;
    }
    didAttemptPublishedModelLoadThisLaunch.set(true);
    // Set before the task starts, so a second call during the fetch takes the early return above.
    isRefreshingPublishedModels.set(true);
    catalogError.set(std::nullopt);
    return publishedRefreshBody(weak_from_this(), std::move(whenDone)).start(context().executors);
}

// The set folds duplicates, so two copies of one model in different locations ask for it once.
// Artifacts without a recognised model are passed over.
void AppModel::resolvePublishedModelsForLocalCopies(const DiscoveryReport& report) {
    std::set<ModelID> models;
    for (const auto& scan : report.locations)
        for (const auto& artifact : scan.artifacts)
            if (artifact.model) models.insert(*artifact.model);
    resolvePublishedModels(models, report.locations);
}

// Reports whether a mounted copy is larger than a cached catalog says it should be. With 10
// payload and 2 metadata files described, a copy of 13 files gives true because 12 < 13, while one
// of 12 or fewer is then judged by its bytes. Smaller copies do not count as divergence, and a
// catalog that is not from the cache is never compared.
bool AppModel::hasLocalDivergence(const ModelCatalogSnapshot& catalog, const std::vector<LocationScan>& locations) {
    if (catalog.origin != ModelCatalogSnapshot::Origin::cached) return false;
    for (const auto& scan : locations) {
        if (!scan.isMounted) continue;
        for (const auto& artifact : scan.artifacts) {
            if (artifact.metadataOverflowed || !artifact.model) continue;
            std::optional<ModelDescriptor> descriptor;
            // A retained publication that matches the copy's own index takes precedence, so the
            // copy is measured against that publication and not against the catalog's general
            // descriptor for the model.
            if (auto retained =
                    RetainedPublicationMatching::retainedPublication(catalog, *artifact.model, artifact.index))
                descriptor = pinnedToVerifiedRevision(retained->descriptor(), std::nullopt);
            else
                descriptor = catalog.descriptor(*artifact.model);
            if (!descriptor) continue;
            // If the sum is not available, the file comparison is skipped and the byte comparison
            // can still decide.
            const auto files = checkedAdd(descriptor->payloadFileCount, descriptor->metadataFileCount);
            if (files && *files < artifact.fileCount) return true;
            const auto bytes = checkedAdd(descriptor->payloadBytes, descriptor->metadataBytes);
            if (bytes && *bytes < artifact.bytesOnDisk) return true;
        }
    }
    return false;
}

void AppModel::requestRefreshForLocalDivergence(const DiscoveryReport& report) {
    if (didRequestPublishedRefreshForLocalDivergence.get()) return;
    if (!hasLocalDivergence(snapshot.get(), report.locations)) return;
    // Set before the work is posted, so further reports arriving in the meantime do not queue a
    // second refresh. Reports without divergence return earlier and leave the single request
    // unspent.
    didRequestPublishedRefreshForLocalDivergence.set(true);
    std::weak_ptr<AppModel> weak = weak_from_this();
    // Posted instead of called, so the refresh starts after the current work on the main executor.
    // The weak pointer lets the object go away first.
    context().executors.main->async([weak] {
        if (auto self = weak.lock()) self->refreshPublishedModels();
    });
}

namespace {

// Ends a resolution that failed: a cancellation is recorded nowhere; anything else is recorded as
// the reference's catalog failure. The reference leaves the in-flight set either way.
std::exception_ptr finishFailedResolution(AppModel& state, const PublishedModelReference& reference,
                                          const std::exception_ptr& failure) {
    std::exception_ptr reported;
    if (isCancellation(failure)) {
        reported = std::make_exception_ptr(CancellationError());
    } else {
        // The caller receives this converted error, whatever type was thrown, so it matches what a
        // waiting task reads from the recorded failures.
        const CatalogError error = catalogErrorOf(failure);
        state.publishedResolutionFailures.edit([&](auto& failures) { failures.insert_or_assign(reference, error); });
        reported = std::make_exception_ptr(error);
    }
    state.publishedResolutionsInFlight.edit([&](auto& inFlight) { inFlight.erase(reference); });
    return reported;
}

// Ends in one of three ways: the entry is already known and is returned at once, another task is
// resolving the same reference and this one waits for its outcome, or this task does the resolving
// itself. The completion, if given, is called once on each path. If the state object has gone, it
// receives a cancellation.
MainTask publishedResolutionBody(std::weak_ptr<AppModel> weak, PublishedModelReference reference,
                                 AppModel::PublishedResolution completion) {
    std::shared_ptr<AppModel> self = weak.lock();
    std::shared_ptr<MainTaskHandle> task;
    std::shared_ptr<ModelCatalog> catalog;
    std::shared_ptr<Qwen4Binding> binding;
    std::optional<CatalogRefreshResult> result;
    std::optional<CatalogEntry> entry;
    std::exception_ptr failure;
    bool boundByQwen4 = false;
    std::optional<ModelDescriptor> qwen4Recognised;
    const auto finish = [&](const std::optional<CatalogEntry>& found, std::exception_ptr error) {
        if (completion) completion(found, error);
    };
    if (!self) {
        finish(std::nullopt, std::make_exception_ptr(CancellationError()));
        co_return;
    }
    entry = self->catalogEntry(reference);
    if (entry) {
        finish(entry, nullptr);
        co_return;
    }
    if (self->publishedResolutionsInFlight.get().contains(reference)) {
        // The task's own handle is needed so the wait loop can notice that this waiter was
        // cancelled.
        task = co_await CurrentMainTask{};
        self.reset();
        for (;;) {
            self = weak.lock();
            if (!self || !self->publishedResolutionsInFlight.get().contains(reference)) break;
            // Cancelling a waiter ends only its wait. The in-flight mark belongs to the other task
            // and is left alone.
            if (task->isCancelled()) {
                finish(std::nullopt, std::make_exception_ptr(CancellationError()));
                co_return;
            }
            // Released before each sleep, so a waiter does not keep the state object alive between
            // checks.
            self.reset();
            co_await PublishedModelsSleep{std::chrono::milliseconds(25)};
        }
        if (!self) {
            finish(std::nullopt, std::make_exception_ptr(CancellationError()));
            co_return;
        }
        // The other task's result is read from shared state: first the entry, then the recorded
        // failure. If that task was cancelled, neither exists, and the waiter gets UnknownModel.
        entry = self->catalogEntry(reference);
        if (entry) {
            finish(entry, nullptr);
        } else if (auto recorded = self->publishedResolutionFailures.get().find(reference);
                   recorded != self->publishedResolutionFailures.get().end()) {
            finish(std::nullopt, std::make_exception_ptr(recorded->second));
        } else {
            finish(std::nullopt, std::make_exception_ptr(CatalogError(CatalogError::UnknownModel{reference.id})));
        }
        co_return;
    }

    // An earlier failure is dropped first, so tasks that wait on this attempt cannot read a stale
    // one.
    self->publishedResolutionFailures.edit([&](auto& failures) { failures.erase(reference); });
    // From here on, each ending with a live state object must take the reference out again,
    // through finishFailedResolution or the erase at the end. A reference left in the set would
    // keep later requests for it waiting.
    self->publishedResolutionsInFlight.edit([&](auto& inFlight) { inFlight.insert(reference); });
    binding = self->qwen4();
    catalog = self->catalogServicePointer();
    boundByQwen4 = binding && Qwen4Publication::matchesRepository(reference.repository.repoID);
    // The pinned reference is optional, and an empty one is unequal to whatever was asked for. A
    // missing pin is therefore refused in the same way as a different one.
    if (boundByQwen4 && pinnedQwen4Reference() != reference) {
        failure = std::make_exception_ptr(CatalogError(CatalogError::MalformedResponse{
            reference.repository.repoID + " is bound from its pinned publication only"}));
        finish(std::nullopt, finishFailedResolution(*self, reference, failure));
        co_return;
    }
    // The worker lambdas capture binding, catalog and reference by reference. These live in the
    // coroutine frame, which outlasts the awaited work, so the state object itself need not be
    // held.
    self.reset();
    try {
        if (boundByQwen4) {
            // Fetched on a worker, bound below on the main executor where the binding is read.
            qwen4Recognised = co_await onWorker(
                [&binding](const CancellationToken& token) { return binding->fetchPublication(token); });
        } else {
            result = co_await onWorker(
                [&catalog, &reference](const CancellationToken& token) { return catalog->resolve(reference, token); });
        }
    } catch (...) {
        failure = std::current_exception();
    }
    self = weak.lock();
    if (!self) {
        finish(std::nullopt, std::make_exception_ptr(CancellationError()));
        co_return;
    }
    if (failure) {
        // A cancelled fetch says nothing about the publication, so it is not stored as a refusal.
        if (boundByQwen4 && !isCancellation(failure)) binding->setRefusal(failureDescription(failure));
        finish(std::nullopt, finishFailedResolution(*self, reference, failure));
        co_return;
    }
    if (boundByQwen4) {
        if (qwen4Recognised) binding->bind(*qwen4Recognised);
        // This fetch brought no new snapshot, so the current one is applied again, after bind and
        // before the entry is looked up below.
        self->applyCatalogSnapshot(self->snapshot.get());
    } else {
        self->applyCatalogSnapshot(result->snapshot);
        self->catalogCacheWarning.set(result->cacheWarning);
    }
    // Success is judged by the entry being present, not by the fetch having returned. A model that
    // was fetched but not kept is recorded as a failure.
    entry = self->catalogEntry(reference);
    if (!entry) {
        failure = std::make_exception_ptr(CatalogError(
            CatalogError::MalformedResponse{"resolved model " + reference.repository.repoID + " was not retained"}));
        finish(std::nullopt, finishFailedResolution(*self, reference, failure));
        co_return;
    }
    // Taken out before the completion runs, so a completion that asks for the same reference again
    // does not find it in flight.
    self->publishedResolutionsInFlight.edit([&](auto& inFlight) { inFlight.erase(reference); });
    finish(entry, nullptr);
}

// Resolves references[next], then the ones after it, one at a time; outcomes are recorded by the
// resolutions themselves.
void resolvePublishedModelsInTurn(std::weak_ptr<AppModel> weak,
                                  std::shared_ptr<const std::vector<PublishedModelReference>> references,
                                  std::size_t next) {
    // Each completion starts the next index, so one resolution has ended before another begins.
    // With three references the calls use 0, 1 and 2, and the call with 3 returns. The completion
    // ignores the error, so a failed reference does not stop the rest.
    auto self = weak.lock();
    if (!self || next >= references->size()) return;
    self->resolvePublishedModel((*references)[next], [weak, references, next](const auto&, std::exception_ptr) {
        resolvePublishedModelsInTurn(weak, references, next + 1);
    });
}

}  // namespace

// The reference is copied into the coroutine, so the caller's object need not outlive this call.
std::shared_ptr<MainTaskHandle> AppModel::resolvePublishedModel(const PublishedModelReference& reference,
                                                                PublishedResolution completion) {
    return publishedResolutionBody(weak_from_this(), reference, std::move(completion)).start(context().executors);
}

// A model without a descriptor needs resolving outright. Otherwise one copy larger than described
// is enough: with 8 payload and 2 metadata files, 11 on disk gives true, while 10 leaves the
// decision to the bytes. Unlike hasLocalDivergence, this looks neither at the catalog's origin nor
// at whether a location is mounted.
bool AppModel::needsLocalResolution(const PublishedModelReference& reference, const ModelCatalogSnapshot& catalog,
                                    const std::vector<LocationScan>& locations) const {
    const auto descriptor = catalog.descriptor(reference.id);
    if (!descriptor) return true;
    const auto files = checkedAdd(descriptor->payloadFileCount, descriptor->metadataFileCount);
    const auto bytes = checkedAdd(descriptor->payloadBytes, descriptor->metadataBytes);
    for (const auto& scan : locations) {
        for (const auto& artifact : scan.artifacts) {
            if (artifact.model != reference.id || artifact.metadataOverflowed) continue;
            // A copy that matches a retained publication is already explained, so its size is no
            // reason to resolve again.
            if (RetainedPublicationMatching::retainedPublication(catalog, reference.id, artifact.index)) continue;
            if (files && artifact.fileCount > *files) return true;
            if (bytes && artifact.bytesOnDisk > *bytes) return true;
        }
    }
    return false;
}

void AppModel::resolvePublishedModels(const std::set<ModelID>& models, const std::vector<LocationScan>& locations) {
    std::vector<PublishedModelReference> collected;
    for (const auto& reference : publishedModels.get()) {
        if (!models.contains(reference.id) || attemptedLocalPublishedResolutions.get().contains(reference)) continue;
        if (needsLocalResolution(reference, snapshot.get(), locations)) collected.push_back(reference);
    }
    if (collected.empty()) return;
    // Marked before the first resolution starts, so another report arriving meanwhile does not
    // collect the same references. A failed one stays marked until a successful refresh clears the
    // set.
    attemptedLocalPublishedResolutions.edit(
        [&](auto& attempted) { attempted.insert(collected.begin(), collected.end()); });
    // The list is shared and constant because each step's callback holds it until the last one has
    // run.
    resolvePublishedModelsInTurn(weak_from_this(),
                                 std::make_shared<const std::vector<PublishedModelReference>>(std::move(collected)), 0);
}

}  // namespace corvane
