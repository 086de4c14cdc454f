// The state object of a refused launch: complete, but over stand-by services that open nothing
// persistent: in-memory defaults and ledgers, a preview storage, a throw-away conversation folder,
// no runtimes and a download service that refuses everything.
#include "app/installed/VerificationSeams.hpp"
#include "app/state/AppModel.hpp"
#include "app/state/EphemeralPreviewStorage.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "hub/catalog-source/HuggingFaceCatalogSource.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "hub/tree/HuggingFaceEndpoint.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "storage-locations/assessment/VolumeAssessmentReport.hpp"

namespace corvane {

// Sets no model entries but does carry the retained publications. The date is older than that of
// any real snapshot. Its count of seconds fits 64 bits as microseconds, about -6.2e16, but not as
// nanoseconds, which reach back only some 292 years from 1970.
ModelCatalogSnapshot AppModel::emptyLaunchSnapshot() {
    ModelCatalogSnapshot snapshot;
    snapshot.schemaVersion = 1;
    // The platform's distant past: 0001-01-01T00:00:00Z.
    snapshot.generatedAt = SystemTime(std::chrono::seconds(-62'135'596'800LL));
    snapshot.origin = ModelCatalogSnapshot::Origin::bundled;
    snapshot.retained = RetainedPublications::all();
    return snapshot;
}

const AppModel::LaunchRefusal& AppModel::visualReviewRefusal() {
    // Built once on first use, so the returned reference stays valid until the program ends.
    static const LaunchRefusal refusal{
        "Corvane did not open",
        "The visual review option was invalid or is unavailable in this build. Quit and launch Corvane again "
        "without that option.",
        "No conversations, defaults, or storage locations were opened."};
    return refusal;
}

// Assembles the same kind of Arguments as the live launch and ends in the same make call, so the
// rest of the app meets an ordinary state object. The context is moved away in the last line, so
// everything needed from it has to be read before that.
std::shared_ptr<AppModel> AppModel::makeLaunchRefusal(AppModelContext context) {
    // Nothing of the user's defaults is read or written: the store lives in memory only.
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    // The preview storage and the state object share this one defaults object, so both see the
    // same in-memory values.
    auto preview = std::make_shared<EphemeralPreviewStorage>(defaults);
    const ModelCatalogSnapshot empty = emptyLaunchSnapshot();
    // One reading of the clock serves both the scan time of the report and the launch date, so the
    // two agree exactly.
    const SystemTime now = context.now ? context.now() : std::chrono::system_clock::now();

    // A transport already in the context is reused; otherwise one is made here. The verifier and
    // the catalog source share it.
    auto transport = context.hubTransport ? context.hubTransport : std::make_shared<URLSessionTransport>();
    auto installed =
        InstalledModels::make(preview, empty, std::make_shared<InMemoryVerificationLedger>(), context.executors);
    // No announcer is passed, and the last callback reports the application as frontmost at every
    // call.
    installed->setVerificationDesktop(nullptr, std::make_shared<UnsuspendedVerificationWork>(), [] { return true; });
    installed->setVerifierSources(transport, nullptr);
    // The report holds only a scan time, so the installed list starts from a finished scan that
    // found nothing.
    DiscoveryReport report;
    report.scannedAt = now;
    installed->setReport(report);

    auto assessments = VolumeAssessments::make(preview, empty, std::make_shared<InMemoryAssessmentLedger>(),
                                               AssessmentMeasuring::standard(), context.executors);
    auto catalog = std::make_shared<ModelCatalog>(
        std::make_shared<HuggingFaceCatalogSource>("selvarek", HuggingFaceEndpoint::defaultBaseURL(), transport), empty,
        nullptr, context.now);

    Arguments arguments;
    arguments.snapshot = empty;
    arguments.catalogService = std::move(catalog);
    // This switch and the ones for persisting defaults and monitoring storage are all off here.
    // The live launch turns the other two on, and this one too unless it is given its own models.
    arguments.allowsLiveCatalogRefresh = false;
    arguments.runtimes = std::make_shared<ModelRuntimeRegistry>();
    // The store is built in place from the returned value through new; make_shared would have to
    // move it.
    arguments.conversationStore =
        std::shared_ptr<ConversationStore>(new ConversationStore(ConversationStore::makeReviewPreview()));
    arguments.userDefaults = defaults;
    arguments.persistsDefaults = false;
    arguments.storage = preview;
    arguments.downloadServices = AppDownloadServices::standBy(std::string(refusedDownloadsText));
    arguments.launchRefusal = visualReviewRefusal();
    arguments.launchDate = now;
    arguments.installed = std::move(installed);
    arguments.assessments = std::move(assessments);
    arguments.startsStorageMonitoring = false;
    return make(std::move(arguments), std::move(context));
}

}  // namespace corvane
