// The DeepSeek V4 family's entry: its product runtime, a plan on its memory dial with the dial
// inputs an installed copy yields, and a generated sample (the published artifact in "artifact")
// run by the family's decode runner at the terminal chat's stated scale, reading around the page
// cache.
#include <malloc.h>

#include "app/families/ProductFamilies.hpp"
#include "app/samples/FamilySampleRuntimes.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "deepseek-v4/chat/V4RunnerChatEngine.hpp"
#include "deepseek-v4/runner/DeepSeekV4MemoryDialInputs.hpp"
#include "run-control/runtimes/DeepSeekV4ProductRuntime.hpp"
#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"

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

}  // namespace

FamilyEntry deepSeekV4Family() {
    FamilyEntry entry;
    entry.family = ChatModelFamily::deepSeekV4;
    entry.model = ModelID::deepseekV4Flash;
    entry.makeRuntime = makeDeepSeekV4Runtime;
    entry.planKind = &boundedStreamingPlanKind();
    entry.loadDialInputs = [](const ArtifactReference& reference) {
        return DeepSeekV4MemoryDialInputs::load(reference);
    };
    entry.sample = {"DeepSeek V4", std::string(sampleModelArtifactFolder), "index.json"};
    entry.makeSampleRuntime = [](const SampleModelRecord& record, const std::string&, std::int64_t maximumNewTokens) {
        return makeDeepSeekV4SampleRuntime(record, maximumNewTokens);
    };
    return entry;
}

}  // namespace corvane
