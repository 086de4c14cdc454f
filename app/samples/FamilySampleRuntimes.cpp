#include "app/samples/FamilySampleRuntimes.hpp"

#include "catalog/publications/RetainedPublications.hpp"
#include "deepseek-v4/chat/V4RunnerChatEngine.hpp"
#include "run-control/runtimes/DeepSeekV4ProductRuntime.hpp"
#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"
#include "run-control/runtimes/DeepSeekVerifiedTokenizer.hpp"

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
           evidence.repository.revision == record.repository.revision &&
           namesTheRecordsSource(evidence.index, record);
}

ModelRuntime makeDeepSeekV4SampleRuntime(const SampleModelRecord& record, std::int64_t maximumNewTokens) {
    V4RunnerChatEngineOptions chat;
    chat.minimumBudgetBytes = familySampleMinimumBudgetBytes;
    chat.maximumNewTokens = maximumNewTokens;
    chat.uncachedReads = true;
    const DeepSeekV4ProductTokenizer::PublicationGate gate = [record](const ArtifactVerificationEvidence& evidence) {
        return isTheRecordsCopy(evidence, record);
    };
    ProductRuntimeOperations operations;
    operations.loadTokenizer = [gate](const ArtifactReference& artifact, const Conversation&) {
        return std::shared_ptr<const VerifiedPromptTokenizing>(DeepSeekV4ProductTokenizer::load(artifact, gate));
    };
    operations.inspectArtifact = [gate](const ArtifactReference& artifact) {
        return inspectDeepSeekV4Artifact(artifact, gate);
    };
    operations.makeRunner = [chat](const Conversation&, const RunnerContext&) -> std::shared_ptr<RunnerFacade> {
        return V4RunnerChatEngine::makeRunner(chat);
    };
    return makeProductModelRuntime(
        V4RunnerChatEngine::makeRunner(chat)->capabilities(),
        [record](const ArtifactIndexIdentity& index) { return namesTheRecordsSource(index, record); },
        std::move(operations));
}

}  // namespace

ModelRuntime makeFamilySampleRuntime(const SampleModelRecord& record, std::int64_t maximumNewTokens) {
    if (record.model == ModelID::deepseekV4Flash) return makeDeepSeekV4SampleRuntime(record, maximumNewTokens);
    throw SampleModelError("no sample runtime serves " + record.model.rawValue);
}

}  // namespace corvane
