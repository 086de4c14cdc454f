/*
 * Opens a model artifact through the runtime authority, either to measure it or to run it. Both
 * entry points check the authority, load the index and the configuration, and give the artifact
 * callbacks that read through that authority. openedHoldings then takes three figures and lets a
 * scope guard release the artifact. admit also checks the evidence and the tokenizer, and passes
 * ownership from the guard to a workload, into which it installs the model last. The shutdown duty
 * moves with that ownership, so the order of the hand-over matters.
 */
#include "deepseek-v41/runner/DeepSeekV41Admission.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramTokenMap.hpp"
#include "deepseek-v41/runner/DeepSeekV41EvidenceBinding.hpp"
#include "deepseek-v41/session/DeepSeekV41UpstreamInference.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "runners/RunPayloadFlowMeter.hpp"
#include "runners/admission/AuthorityFileAccess.hpp"
#include "runners/admission/ExecutionDocuments.hpp"
#include "runners/admission/TokenizerAgreement.hpp"
#include "runners/diagnostics/ProcessEnvironment.hpp"
#include "runners/documents/RecordedRuntimeDocument.hpp"
#include "runners/engine/RunBudgetSentry.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/runtime/RecordedDocument.hpp"

namespace corvane {

namespace {

// The span views a temporary digest, which lives until the end of the full expression; the text
// has been built by then, so nothing refers to it afterwards.
std::string sha256Of(std::string_view text) { return hexString(std::span<const std::uint8_t>(SHA256::digest(text))); }

// Marked as not returning because callers test a pointer, call this, and go on to dereference the
// pointer without an else branch.
[[noreturn, gnu::noinline]] void notReady(const std::string& reason) {
    throw RunError(RunError::ArtifactNotReady{reason});
}

// Shuts an opened artifact down unless the workload took it over: a refusal must not leave its
// pools and read-ahead running until the last reference goes.
class ShutDownUnlessHandedOver {
public:
    // Keeps a reference to the caller's pointer, not a copy, so the destructor acts on what the
    // pointer holds at scope exit. Declare the guard after the pointer, so that it is destroyed
    // first.
    explicit ShutDownUnlessHandedOver(std::shared_ptr<DeepSeekV41ModelArtifact>& artifact) : artifact_(artifact) {}
    // Runs on a normal return as well as on an error, and does nothing once the artifact was
    // handed over or the pointer is empty. An exception leaving a destructor during unwinding
    // would end the process, hence the catch.
    ~ShutDownUnlessHandedOver() {
        if (handedOver_ || !artifact_) return;
        try {
            artifact_->release();
        } catch (...) {
            // The refusal in flight is what the caller must see; the artifact is dropped anyway.
        }
        artifact_.reset();
    }
    // A copy would have its own flag, and so could release an artifact whose hand-over was told
    // only to the first guard.
    ShutDownUnlessHandedOver(const ShutDownUnlessHandedOver&) = delete;
    ShutDownUnlessHandedOver& operator=(const ShutDownUnlessHandedOver&) = delete;
    void handedOver() { handedOver_ = true; }

private:
    std::shared_ptr<DeepSeekV41ModelArtifact>& artifact_;
    bool handedOver_ = false;
};

}  // namespace

// Takes no cancellation check and reads no tokenizer: only the index, the two configuration
// documents and the unit manifests are needed to answer.
DeepSeekV41Admission::OpenedHoldings DeepSeekV41Admission::openedHoldings(const ArtifactReference& artifact,
                                                                          const DeepSeekV41EffectiveKnobs& knobs) {
    const std::shared_ptr<const ArtifactRuntimeAuthority> authority = artifact.runtimeAuthority;
    if (!authority) notReady("DeepSeek V4.1 requires a rooted runtime authority");
    const auto& configuration = authority->evidence().index.configuration;
    if (!configuration) notReady("index.json does not bind a verified DeepSeek V4.1 config");
    // The size and digest come from the authority's evidence, so the configuration bytes are held
    // to the recorded ones before they are parsed.
    const std::string configBytes = readRecordedRuntimeDocument(*authority, configuration->file, configuration->bytes,
                                                                configuration->sha256, configurationByteLimit);
    const std::string indexData = readVerifiedText(*authority, "index.json", indexByteLimit);
    // The index has to be parsed first, because it names the file that holds the inference
    // arguments.
    const DeepSeekV41ArtifactIndex index = DeepSeekV41ArtifactIndex::load(indexData);
    DeepSeekV41ModelArtifact::OpenOptions options;
    options.config = DeepSeekV41Config::fromData(
        readVerifiedText(*authority, index.argumentsFile, inferenceConfigurationByteLimit), configBytes);
    options.indexData = indexData;
    options.fileAccess = authorityFileAccess(authority);
    // These two knobs are set exactly as admit sets them; if the two places drifted apart, the
    // figures would describe another opening than the run's.
    options.headWindowRows = knobs.logitChunkRows;
    options.boundsLiveOperands = knobs.boundsLiveOperands;
    // The callback holds the authority by value, so the authority lives as long as the artifact
    // keeps the callback.
    options.unitManifest = [authority](const std::string& unit) {
        return readVerifiedText(*authority, unit + "/manifest.json", manifestByteLimit);
    };
    std::shared_ptr<DeepSeekV41ModelArtifact> opened = DeepSeekV41ModelArtifact::open(std::move(options));
    // A const guard cannot be told of a hand-over, since handedOver is not const. The artifact is
    // therefore released on return and on error alike.
    const ShutDownUnlessHandedOver release(opened);
    // The result is built before the local guard is destroyed, so the three figures are read while
    // the artifact is still open.
    return {opened->readArena(), opened->largestUnpinnedBlockReadBytes(), opened->hostRetainedMemory().totalBytes};
}

// What cleans up after an error depends on how far admission got: before the opening there is no
// artifact to shut down, then the guard does it, and once the workload exists its destructor does.
// A new step that can throw needs to fall under one of these.
std::shared_ptr<DeepSeekV41ArtifactWorkload> DeepSeekV41Admission::admit(
    const DeepSeekV41ArtifactWorkloadFactory& factory, const RunRequest& request,
    const DeepSeekV41EffectiveKnobs& knobs, const DeepSeekV41WorkloadContext& run) {
    const std::shared_ptr<const ArtifactRuntimeAuthority> authority = request.artifact.runtimeAuthority;
    if (!authority) notReady("DeepSeek V4.1 requires a rooted runtime authority");
    // An empty function stands in for a missing check, so the steps below, the callbacks and the
    // workload can call it without testing for null.
    const std::function<void()> check = run.checkStopped ? run.checkStopped : [] {};
    const auto note = [&run](const std::string& step) {
        if (run.notePreparation) run.notePreparation(step);
    };
    check();
    checkUnitBundleEvidenceBinding(*authority, deepSeekV41EvidenceRules(factory.knownReleases));
    note("execution evidence validated");

    const ExecutionDocuments documents =
        readExecutionDocuments(*authority, "V4.1", {configurationByteLimit, tokenizerByteLimit}, check);
    const std::string indexData = readVerifiedText(*authority, "index.json", indexByteLimit);
    const DeepSeekV41ArtifactIndex index = DeepSeekV41ArtifactIndex::load(indexData);
    const std::string inferenceBytes =
        readVerifiedText(*authority, index.argumentsFile, inferenceConfigurationByteLimit);
    check();
    const DeepSeekV41Config config = DeepSeekV41Config::fromData(inferenceBytes, documents.configurationBytes);
    note("configuration loaded");

    // The vocabulary stays until the Engram token map is built from it.
    const auto vocabulary = std::make_unique<const DeepSeekV4Vocabulary>(documents.tokenizerBytes);
    note("tokenizer loaded");
    // The end id found here is used twice: it is held against the configuration now, and later
    // becomes the workload's end-of-sentence id.
    const SentenceControlIDs controls = sentenceControlIDs(*vocabulary, allDeepSeekV41ChatControls);
    requireTokenizerAgreement("V4.1", vocabulary->vocabularySize(), controls, config.vocabularySize, config.bosTokenID,
                              config.eosTokenID);

    // Instruments: a profile only when the environment is read and asks for one.
    std::shared_ptr<DeepSeekV41DecodeProfileRecorder> profile;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting;
    // Stays empty unless the factory reads instruments from the environment. The same copy later
    // goes to the instrument opener, so the profile and the instruments see one set of values.
    const DeepSeekV41Environment environment = factory.instruments == DeepSeekV41Instruments::fromEnvironment
                                                   ? processEnvironment()
                                                   : DeepSeekV41Environment{};
    if (factory.instruments == DeepSeekV41Instruments::fromEnvironment) {
        const DeepSeekV41ProfileMode mode = profileModeFromEnvironment(environment);
        if (mode != DeepSeekV41ProfileMode::off) {
            profile = std::make_shared<DeepSeekV41DecodeProfileRecorder>(mode);
            phaseAccounting =
                std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(true));
        }
    }
    // Reached with a null pointer when no profile was made; the artifact options and the model
    // below share whichever object results.
    if (!phaseAccounting) phaseAccounting = DeepSeekV4PhaseAccounting::fromEnvironment();

    const std::shared_ptr<RunPayloadFlowMeter> meter = run.payloadFlow;
    // Two callbacks split the payload bytes into the deterministic and the expert flow. They hold
    // the meter by value and test it at each call, because a run may come without one.
    auto readAccounting = std::make_shared<DeepSeekV4ReadAccounting>(
        [meter](std::uint64_t bytes) {
            if (meter) meter->record(RunPayloadFlowMeter::Flow::deterministic, bytes);
        },
        [meter](std::uint64_t bytes) {
            if (meter) meter->record(RunPayloadFlowMeter::Flow::expert, bytes);
        });

    // The knob is signed, so a negative count is refused here, before the artifact is opened. Zero
    // passes. The value is applied only when the workload begins execution.
    if (knobs.mlxCacheLimitBytes < 0) {
        throw RunError(RunError::KnobOutOfRange{"mlxCacheLimitBytes", std::to_string(knobs.mlxCacheLimitBytes),
                                                "a non-negative UInt64 byte count"});
    }

    DeepSeekV41ModelArtifact::OpenOptions options;
    options.config = config;
    options.indexData = indexData;
    options.fileAccess = authorityFileAccess(authority);
    options.uncachedReads = run.reads.uncached;
    options.headWindowRows = knobs.logitChunkRows;
    options.boundsLiveOperands = knobs.boundsLiveOperands;
    options.readAccounting = readAccounting;
    options.phaseAccounting = phaseAccounting;
    options.diagnostics = DeepSeekV4Diagnostics::standard();
    // The artifact's check is the sentry's budget check (which checks cancellation first), timed by
    // the profile where there is one: opening units, pinning, building expert operands and reading
    // engram rows sample the footprint too.
    options.cancellationCheck = check;
    if (run.sentry) {
        // The sentry and the profile are captured by value, because the artifact keeps this
        // function beyond the present scope.
        options.cancellationCheck = [sentry = run.sentry, profile] {
            if (profile) {
                profile->timeBudgetCheck([&sentry] { sentry->checkBudget(); });
            } else {
                sentry->checkBudget();
            }
        };
    }
    options.profile = profile;
    // Asks for cancellation before each manifest, so a stopped run does not have to wait for the
    // remaining units.
    options.unitManifest = [authority, check](const std::string& unit) {
        check();
        return readVerifiedText(*authority, unit + "/manifest.json", manifestByteLimit);
    };

    std::shared_ptr<DeepSeekV41ModelArtifact> artifact = DeepSeekV41ModelArtifact::open(std::move(options));
    // Must follow the opening directly: an error thrown between the two lines would leave the
    // artifact running.
    ShutDownUnlessHandedOver guard(artifact);

    requireOneSource(documents, "V4.1", artifact->sourceRepository(), artifact->sourceRevision());
    note("unit manifests reconciled");
    openLicenseAndRebind(*authority, documents);
    check();

    // Not const, because the id list is moved out of the map when the model is built.
    DeepSeekV41EngramTokenMap::Map tokenMap =
        DeepSeekV41EngramTokenMap::build(*vocabulary, factory.engramConstants.compressedClassCount);
    note("engram token map built");

    // One limit, derived from the request and the configuration, goes both to the model and into
    // the instruments' metadata.
    const std::int64_t positionLimit =
        DeepSeekV41ArtifactWorkloadFactory::maximumPositionCount(request, config.maximumPositionCount);

    DeepSeekV41RunSession session;
    if (factory.session) {
        // The binding joins the repository revision with the digest of the very index text loaded
        // above, so a change to either gives a different binding.
        const DeepSeekV41SessionBinding binding{authority->evidence().repository.revision, sha256Of(indexData)};
        session = DeepSeekV41RunSession(*factory.session, binding, std::string(DeepSeekV41UpstreamInference::revision));
    }

    // From here the workload owns the artifact; its release shuts the artifact down when a later
    // step refuses.
    DeepSeekV41ArtifactWorkload::Parts parts;
    parts.artifact = artifact;
    parts.authority = authority;
    parts.knobs = knobs;
    parts.checkStopped = check;
    parts.sentry = run.sentry;
    parts.session = std::move(session);
    parts.profile = profile;
    parts.endOfSentenceID = controls.end;
    parts.uncachedReads = run.reads.uncached;
    auto workload = std::make_shared<DeepSeekV41ArtifactWorkload>(std::move(parts));
    // Comes after the construction on purpose. If the workload's constructor throws, its
    // destructor does not run, and only the guard can still shut the artifact down.
    guard.handedOver();
    artifact.reset();

    // The workload stores 0 when the artifact cannot state a stride or states one that is not
    // positive; this turns that 0 into a refusal.
    if (workload->expertTileStrideBytes() == 0) {
        notReady("the V4.1 artifact has no representable routed-expert tile stride");
    }

    // The compressed ids move into a shared, read-only vector, so every index source the factory
    // creates uses the same copy instead of duplicating the table.
    auto model = std::make_shared<DeepSeekV41Model>(
        config, workload->artifact(),
        DeepSeekV41ArtifactWorkload::makeEngramIndexSource(
            std::make_shared<const std::vector<std::int32_t>>(std::move(tokenMap.compressedIDs)), tokenMap.classCount,
            config, factory.engramConstants),
        positionLimit, DeepSeekV41ExpertActivation::referenceFP8, phaseAccounting, DeepSeekV4Diagnostics::standard());
    model->profile = profile;

    if (factory.instruments == DeepSeekV41Instruments::fromEnvironment) {
        if (!factory.instrumentOpener) notReady("V4.1 instruments read from the environment need instrument claims");
        const std::map<std::string, std::string> metadata{
            {"source_repository", workload->sourceRepository()},
            {"source_revision", workload->sourceRevision()},
            {"inference_revision", std::string(DeepSeekV41UpstreamInference::revision)},
            {"position_count", std::to_string(positionLimit)}};
        // Opened after the workload, because the metadata quotes its source, and stored on it,
        // from where the model's trace and observer are taken just below.
        workload->instruments_ = factory.instrumentOpener->open(metadata, environment);
    }
    model->trace = workload->instruments_.trace;
    model->indexObserver = workload->instruments_.indexObserver;
    // Installed last. Until then the workload has no model, and its prefill, extend and decode
    // refuse.
    workload->model_ = std::move(model);
    note("model built");
    return workload;
}

}  // namespace corvane
