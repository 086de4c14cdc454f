#include "app/samples/FamilySampleRuntimes.hpp"

#include <malloc.h>

#include <algorithm>

#include "catalog/publications/RetainedPublications.hpp"
#include "deepseek-v4/chat/V4RunnerChatEngine.hpp"
#include "deepseek-v41/chat/V41GeneratedRelease.hpp"
#include "deepseek-v41/chat/V41RunnerChatEngine.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"
#include "qwen4/run/Qwen4DecodeRunner.hpp"
#include "qwen4/terminal-chat/Qwen4RunnerChatEngine.hpp"
#include "run-control/runtimes/DeepSeekV41ProductRuntime.hpp"
#include "run-control/runtimes/DeepSeekV41ProductTokenizer.hpp"
#include "run-control/runtimes/DeepSeekV4ProductRuntime.hpp"
#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"
#include "run-control/runtimes/DeepSeekVerifiedTokenizer.hpp"
#include "run-control/runtimes/Qwen4ProductRuntime.hpp"

namespace corvane {
namespace {

// An index that names one source repacked byte for byte, the record's repository, whose tokenizer
// and configuration identities name that source.
bool namesTheRecordsSource(const ArtifactIndexIdentity& index, const SampleModelRecord& record) {
    return isSingleSourceRepack(index) &&
           equalIgnoringCase(index.repositories.front().repoID, record.repository.repoID) &&
           identitiesNameSource(index, index.repositories.front());
}

// The copy the record describes, as its verification saw it.
bool isTheRecordsCopy(const ArtifactVerificationEvidence& evidence, const SampleModelRecord& record) {
    return evidence.model == record.model && equalIgnoringCase(evidence.repository.repoID, record.repository.repoID) &&
           evidence.repository.revision == record.repository.revision && namesTheRecordsSource(evidence.index, record);
}

ModelRuntime makeDeepSeekV4SampleRuntime(const SampleModelRecord& record, std::int64_t maximumNewTokens) {
    V4RunnerChatEngineOptions chat;
    chat.minimumBudgetBytes = familySampleMinimumBudgetBytes;
    chat.maximumNewTokens = maximumNewTokens;
    chat.uncachedReads = true;
    // What the window is priced as holding, by the dial's reserve and the runner's admission alike.
    chat.holdings = std::make_shared<PricedProcessHoldings>(PricedProcessHoldings::windowMarginBytes);
    const DeepSeekV4ProductTokenizer::PublicationGate gate = [record](const ArtifactVerificationEvidence& evidence) {
        return isTheRecordsCopy(evidence, record);
    };
    ProductRuntimeOperations operations;
    operations.loadTokenizer = [gate](const ArtifactReference& artifact, const Conversation&) {
        return std::shared_ptr<const VerifiedPromptTokenizing>(DeepSeekV4ProductTokenizer::load(artifact, gate));
    };
    operations.inspectArtifact = [gate, chat](const ArtifactReference& artifact) {
        PreparedArtifactRuntimeInspection inspection = inspectDeepSeekV4Artifact(artifact, gate);
        if (!inspection.deepSeekLadder) return inspection;
        // The copy's entry states no layer or pool of its own, so the dial's floor is this reserve:
        // the least budget the runner admits the turn at.
        auto figures = std::make_shared<const DeepSeekV4MemoryDialInputs::DocumentFigures>(
            DeepSeekV4MemoryDialInputs::verifiedDocumentFigures(artifact));
        inspection.workingSetReserveBytes = [chat, figures](std::int64_t promptTokens, std::int64_t newTokens) {
            // The heap the process left free goes back first, as the runner's admission gives it
            // back before it reads the holdings.
            ::malloc_trim(0);
            return V4RunnerChatEngine::leastAdmittedBudget(chat, *figures, promptTokens, newTokens,
                                                           chat.holdings->priceNow().value_or(0));
        };
        return inspection;
    };
    operations.makeRunner = [chat](const Conversation&, const RunnerContext&) -> std::shared_ptr<RunnerFacade> {
        return V4RunnerChatEngine::makeRunner(chat);
    };
    return makeProductModelRuntime(
        V4RunnerChatEngine::makeRunner(chat)->capabilities(),
        [record](const ArtifactIndexIdentity& index) { return namesTheRecordsSource(index, record); },
        std::move(operations));
}

// An index naming the record's repository as its one source at a revision, whose tokenizer and
// configuration identities name that source: what v41-tiny-generate writes (its relationship is
// its own, not a repack's).
bool namesTheRecordsGeneratedSource(const ArtifactIndexIdentity& index, const SampleModelRecord& record) {
    return index.repositories.size() == 1 && index.repositories.front().revision &&
           equalIgnoringCase(index.repositories.front().repoID, record.repository.repoID) &&
           identitiesNameSource(index, index.repositories.front());
}

// The chat's V4.1 runner for each turn, made when the turn starts: a generated copy's own release
// and Engram constants come from its verified "generator.json", which only the request's authority
// reads.
class DeepSeekV41SampleRunner final : public RunnerFacade {
public:
    DeepSeekV41SampleRunner(V41RunnerChatEngineOptions chat, std::optional<DeepSeekV41SessionOptions> session)
        : chat_(std::move(chat)), session_(std::move(session)) {}

    RunnerCapabilities capabilities() const override {
        return V41RunnerChatEngine::makeRunner(chat_, {}, std::nullopt)->capabilities();
    }
    void validate(const RunRequest& request) const override { runnerFor(request)->validate(request); }
    RunSession start(const RunRequest& request) override {
        runner_ = runnerFor(request);
        return runner_->start(request);
    }

private:
    std::unique_ptr<DeepSeekV41DecodeRunner> runnerFor(const RunRequest& request) const {
        V41RunnerChatEngineOptions chat = chat_;
        chat.budgetBytes = request.memoryBudgetBytes;
        if (request.artifact.runtimeAuthority) {
            if (const auto generated = generatedV41Release(*request.artifact.runtimeAuthority)) {
                chat.knownReleases = {generated->release};
                chat.engramConstants = generated->engramConstants;
            }
        }
        return V41RunnerChatEngine::makeRunner(chat, {}, session_);
    }

    V41RunnerChatEngineOptions chat_;
    std::optional<DeepSeekV41SessionOptions> session_;
    // The running turn's runner, kept while its session runs.
    std::unique_ptr<DeepSeekV41DecodeRunner> runner_;
};

ModelRuntime makeDeepSeekV41SampleRuntime(const SampleModelRecord& record, std::int64_t maximumNewTokens) {
    V41RunnerChatEngineOptions chat;
    chat.minimumBudgetBytes = familySampleMinimumBudgetBytes;
    chat.maximumNewTokens = maximumNewTokens;
    chat.uncachedReads = true;
    // What the window is priced as holding, by the dial's reserve and the runner's admission alike.
    chat.holdings = std::make_shared<PricedProcessHoldings>(PricedProcessHoldings::windowMarginBytes);
    const DeepSeekV41ProductTokenizer::PublicationGate gate = [record](const ArtifactVerificationEvidence& evidence) {
        return evidence.model == record.model &&
               equalIgnoringCase(evidence.repository.repoID, record.repository.repoID) &&
               evidence.repository.revision == record.repository.revision &&
               namesTheRecordsGeneratedSource(evidence.index, record);
    };
    ProductRuntimeOperations operations;
    operations.loadTokenizer = [gate](const ArtifactReference& artifact, const Conversation&) {
        return std::shared_ptr<const VerifiedPromptTokenizing>(DeepSeekV41ProductTokenizer::load(artifact, gate));
    };
    operations.inspectArtifact = [gate, chat](const ArtifactReference& artifact) {
        PreparedArtifactRuntimeInspection inspection = inspectDeepSeekV41Artifact(artifact, gate);
        if (!inspection.deepSeekLadder) return inspection;
        // As the V4 sample's: the dial's floor is the least budget the runner admits the turn at.
        auto configuration =
            std::make_shared<const DeepSeekV41Config>(DeepSeekV41ProductTokenizer::loadConfiguration(artifact, gate));
        auto opened = std::make_shared<const DeepSeekV41Admission::OpenedHoldings>(DeepSeekV41Admission::openedHoldings(
            artifact, V41RunnerChatEngine::effectiveKnobs(chat, chat.minimumBudgetBytes)));
        inspection.workingSetReserveBytes = [chat, configuration, opened](std::int64_t promptTokens,
                                                                          std::int64_t newTokens) {
            ::malloc_trim(0);
            return V41RunnerChatEngine::leastAdmittedBudget(chat, *configuration, *opened, promptTokens, newTokens,
                                                            chat.holdings->priceNow().value_or(0));
        };
        return inspection;
    };
    operations.makeRunner = [chat](const Conversation& conversation,
                                   const RunnerContext& context) -> std::shared_ptr<RunnerFacade> {
        return std::make_shared<DeepSeekV41SampleRunner>(
            chat, makeDeepSeekV41SessionOptions(conversation, *context.tokenizer, context.sessionFile));
    };
    return makeProductModelRuntime(
        DeepSeekV41SampleRunner(chat, std::nullopt).capabilities(),
        [record](const ArtifactIndexIdentity& index) { return namesTheRecordsGeneratedSource(index, record); },
        std::move(operations));
}

// What the container's manifest states of itself: the checkpoint it repacks and its rank file. The
// verification then holds the copy to these.
Qwen4ContainerIdentity sampleContainerIdentity(const std::string& artifactFolder) {
    const std::string path = artifactFolder + "/manifest.json";
    try {
        const StrictReader manifest =
            StrictReader::parse(readWholeFile(path, {"Qwen4 container manifest", 64ull << 20}));
        const StrictReader source = manifest.member("source");
        const StrictReader rankFile = manifest.member("metadata_files").member(Qwen4TokenizerFileIdentity::fileName);
        return {{source.string("repo"), source.string("revision")},
                Qwen4TokenizerFileIdentity{rankFile.uint64("bytes"), rankFile.string("sha256")}};
    } catch (const std::exception& error) {
        throw SampleModelError(path + " does not state the container's source and rank file: " + error.what());
    }
}

ModelRuntime makeQwen4SampleRuntime(const SampleModelRecord& record, const std::string& artifactFolder,
                                    std::int64_t maximumNewTokens) {
    const Qwen4ContainerIdentity identity = sampleContainerIdentity(artifactFolder);
    Qwen4RuntimeSettings settings;
    settings.source = identity.source;
    settings.publication = record.repository;
    settings.rankFile = identity.rankFile;
    ModelRuntime runtime = makeQwen4Runtime(
        settings,
        [identity, publication = record.repository, held = settings.heldConversations](
            const Conversation& conversation, const RunnerContext& context) -> std::shared_ptr<RunnerFacade> {
            Qwen4RunnerChatEngineOptions chat;
            chat.budgetBytes = conversation.settings.memoryBudgetBytes;
            chat.uncachedReads = true;
            chat.heldConversations = held;
            return std::make_shared<Qwen4DecodeRunner>(Qwen4RunnerChatEngine::runSettings(
                chat, identity, publication, makeQwen4ChatContext(conversation, context)));
        });
    // A sample's reply is as long as the other samples' at most, as the terminal chat's replies are.
    runtime.capabilities.maximumNewTokens = std::min(runtime.capabilities.maximumNewTokens, maximumNewTokens);
    return runtime;
}

}  // namespace

ModelRuntime makeFamilySampleRuntime(const SampleModelRecord& record, const std::string& artifactFolder,
                                     std::int64_t maximumNewTokens) {
    if (record.model == ModelID::deepseekV4Flash) return makeDeepSeekV4SampleRuntime(record, maximumNewTokens);
    if (record.model == ModelID::deepseekV41Flash) return makeDeepSeekV41SampleRuntime(record, maximumNewTokens);
    if (record.model == ModelID::qwen4_35bA3b) return makeQwen4SampleRuntime(record, artifactFolder, maximumNewTokens);
    throw SampleModelError("no sample runtime serves " + record.model.rawValue);
}

}  // namespace corvane
