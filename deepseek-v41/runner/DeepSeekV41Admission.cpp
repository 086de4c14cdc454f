#include "deepseek-v41/runner/DeepSeekV41Admission.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "deepseek-v41/runner/DeepSeekV41EvidenceBinding.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "runners/RunPayloadFlowMeter.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/runtime/RecordedDocument.hpp"

namespace corvane {

namespace {

[[noreturn, gnu::noinline]] void notReady(const std::string& reason) {
    throw RunError(RunError::ArtifactNotReady{reason});
}

// A runtime document whose size and SHA-256 must be the ones "index.json" recorded; the size is
// compared first.
std::string readRecorded(const ArtifactRuntimeAuthority& authority, const std::string& file, std::uint64_t bytes,
                         const std::string& sha256, std::uint64_t limit) {
    std::string contents = readVerifiedText(authority, file, limit);
    if (!matchesRecordedDocument(contents, bytes, sha256)) {
        notReady(file + " does not match the size and SHA-256 recorded by index.json");
    }
    return contents;
}

// Releases an opened artifact unless admission completed: a refusal must not leave its pools and
// read-ahead running until the last reference goes.
class ReleaseUnlessAdmitted {
public:
    explicit ReleaseUnlessAdmitted(std::shared_ptr<DeepSeekV41ModelArtifact>& artifact) : artifact_(artifact) {}
    ~ReleaseUnlessAdmitted() {
        if (admitted_ || !artifact_) return;
        try {
            artifact_->release();
        } catch (...) {
            // The refusal in flight is what the caller must see; the artifact is dropped anyway.
        }
        artifact_.reset();
    }
    ReleaseUnlessAdmitted(const ReleaseUnlessAdmitted&) = delete;
    ReleaseUnlessAdmitted& operator=(const ReleaseUnlessAdmitted&) = delete;
    void admitted() { admitted_ = true; }

private:
    std::shared_ptr<DeepSeekV41ModelArtifact>& artifact_;
    bool admitted_ = false;
};

}  // namespace

DeepSeekV41AdmittedArtifact DeepSeekV41Admission::admit(const DeepSeekV41ArtifactWorkloadFactory& factory,
                                                        const RunRequest& request,
                                                        const DeepSeekV41EffectiveKnobs& knobs,
                                                        const std::function<void()>& checkStopped,
                                                        const std::shared_ptr<RunPayloadFlowMeter>& payloadFlow,
                                                        const std::function<void(const std::string&)>& note) {
    const std::shared_ptr<const ArtifactRuntimeAuthority> authority = request.artifact.runtimeAuthority;
    if (!authority) notReady("DeepSeek V4.1 requires a rooted runtime authority");
    const std::function<void()> check = checkStopped;
    check();
    checkDeepSeekV41EvidenceBinding(*authority, factory.knownReleases);
    note("execution evidence validated");

    const ArtifactIndexIdentity& identities = authority->evidence().index;
    if (!identities.configuration || !identities.tokenizer) {
        notReady("the V4.1 execution identities disappeared after validation");
    }
    const ArtifactConfigurationIdentity configuration = *identities.configuration;
    const ArtifactTokenizerIdentity tokenizer = *identities.tokenizer;

    check();
    const std::string configBytes =
        readRecorded(*authority, configuration.file, configuration.bytes, configuration.sha256, configurationByteLimit);
    check();
    check();
    const std::string tokenizerBytes =
        readRecorded(*authority, tokenizer.file, tokenizer.bytes, tokenizer.sha256, tokenizerByteLimit);
    check();
    DeepSeekV41AdmittedArtifact admitted;
    admitted.indexData = readVerifiedText(*authority, "index.json", indexByteLimit);
    const DeepSeekV41ArtifactIndex index = DeepSeekV41ArtifactIndex::load(admitted.indexData);
    const std::string inferenceBytes =
        readVerifiedText(*authority, index.argumentsFile, inferenceConfigurationByteLimit);
    check();
    admitted.config = DeepSeekV41Config::fromData(inferenceBytes, configBytes);
    note("configuration loaded");

    std::int64_t vocabularySize = 0;
    {
        const DeepSeekV4Vocabulary vocabulary(tokenizerBytes);
        note("tokenizer loaded");
        for (const DeepSeekV41ChatControl control : allDeepSeekV41ChatControls) {
            vocabulary.structuralTokenID(tokenString(control));
        }
        admitted.beginningOfSentenceID =
            vocabulary.structuralTokenID(tokenString(DeepSeekV41ChatControl::beginningOfSentence));
        admitted.endOfSentenceID = vocabulary.structuralTokenID(tokenString(DeepSeekV41ChatControl::endOfSentence));
        vocabularySize = vocabulary.vocabularySize();
    }
    if (vocabularySize != admitted.config.vocabularySize) {
        notReady("the V4.1 tokenizer and model config declare different vocabulary sizes");
    }
    if (admitted.beginningOfSentenceID != admitted.config.bosTokenID ||
        admitted.endOfSentenceID != admitted.config.eosTokenID) {
        notReady("the V4.1 tokenizer controls do not match config bos/eos token ids");
    }

    const std::shared_ptr<RunPayloadFlowMeter> meter = payloadFlow;
    auto readAccounting = std::make_shared<DeepSeekV4ReadAccounting>(
        [meter](std::uint64_t bytes) { meter->record(RunPayloadFlowMeter::Flow::deterministic, bytes); },
        [meter](std::uint64_t bytes) { meter->record(RunPayloadFlowMeter::Flow::expert, bytes); });

    if (knobs.mlxCacheLimitBytes < 0) {
        throw RunError(RunError::KnobOutOfRange{"mlxCacheLimitBytes", std::to_string(knobs.mlxCacheLimitBytes),
                                                "a non-negative UInt64 byte count"});
    }

    DeepSeekV41ModelArtifact::OpenOptions options;
    options.config = admitted.config;
    options.indexData = admitted.indexData;
    options.fileAccess.identityAssurance = ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
    options.fileAccess.opener = [authority](const std::string& path) {
        return authority->openFileDescriptor(path).release();
    };
    options.expertPoolSlots = knobs.expertPoolSlots;
    options.expertQueueDepth = knobs.queueDepth;
    options.readDepth = std::max<std::int64_t>(knobs.queueDepth, 1);
    options.adoptsExpertOperands = knobs.expertTileAdoption;
    options.headWindowRows = knobs.logitChunkRows;
    options.boundsLiveOperands = knobs.boundsLiveOperands;
    if (knobs.expertSlabPool) options.expertSlabSlotsPerProjection = knobs.expertSlabSlotsPerProjection;
    options.readAccounting = std::move(readAccounting);
    options.phaseAccounting = DeepSeekV4PhaseAccounting::fromEnvironment();
    options.diagnostics = DeepSeekV4Diagnostics::standard();
    options.cancellationCheck = check;
    options.unitManifest = [authority, check](const std::string& unit) {
        check();
        return readVerifiedText(*authority, unit + "/manifest.json", manifestByteLimit);
    };

    admitted.artifact = DeepSeekV41ModelArtifact::open(std::move(options));
    ReleaseUnlessAdmitted guard(admitted.artifact);

    const std::string& repository = admitted.artifact->sourceRepository();
    const std::string& revision = admitted.artifact->sourceRevision();
    if (repository != configuration.sourceRepo || revision != configuration.sourceRevision ||
        repository != tokenizer.sourceRepo || revision != tokenizer.sourceRevision) {
        notReady("the opened V4.1 units, config, and tokenizer do not share one source identity");
    }
    note("unit manifests reconciled");
    authority->openFileDescriptor(tokenizer.license);
    authority->validateCurrentBinding();
    check();

    admitted.positionLimit =
        DeepSeekV41ArtifactWorkloadFactory::maximumPositionCount(request, admitted.config.maximumPositionCount);
    std::int64_t stride = 0;
    try {
        stride = admitted.artifact->routedExpertTileStrideBytes();
    } catch (const DeepSeekV41Error&) {
        stride = 0;
    }
    const std::int64_t pool = admitted.artifact->expertPoolBytes();
    admitted.expertTileStrideBytes = stride > 0 ? static_cast<std::uint64_t>(stride) : 0;
    admitted.expertPoolBudgetBytes = pool > 0 ? static_cast<std::uint64_t>(pool) : 0;
    if (admitted.expertPoolBudgetBytes == 0)
        notReady("the V4.1 artifact has no representable routed-expert tile stride");

    admitted.authority = authority;
    guard.admitted();
    return admitted;
}

}  // namespace corvane
