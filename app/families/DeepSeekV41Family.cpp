// The DeepSeek V4.1 family's entry: its product runtime (whose fixture describes every release's
// source repository), a plan on its memory dial with the dial
// inputs an installed copy yields (priced with the pass's transient), and a generated sample (the
// folder is the artifact) whose runner is made per turn from the copy's own release; its runs'
// traces state the product memory policy and the scale a runner was built at.
#include <malloc.h>

#include "app/families/ProductFamilies.hpp"
#include "app/samples/FamilySampleRuntimes.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "deepseek-v41/chat/V41GeneratedRelease.hpp"
#include "deepseek-v41/chat/V41RunnerChatEngine.hpp"
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkload.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"
#include "deepseek-v41/runner/DeepSeekV41Release.hpp"
#include "run-control/runtimes/DeepSeekV41ProductRuntime.hpp"
#include "run-control/runtimes/DeepSeekV41ProductTokenizer.hpp"
#include "run-control/runtimes/DeepSeekVerifiedTokenizer.hpp"

namespace corvane {
namespace {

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

PolicyLine deepSeekV41PolicyLine() {
    const auto& policy = DeepSeekV41ProductMemoryBudget::currentPolicy();
    PolicyLine line;
    line.name = policy.name;
    line.floorBytes = policy.minimumBudgetBytes;
    line.transientExecutionBytes = policy.transientExecutionBytes;
    line.pinnedTransientExecutionBytes = policy.pinnedTransientExecutionBytes;
    line.budgetOvershootAllowanceBytes = policy.budgetOvershootAllowanceBytes;
    line.envelopePassTokens = policy.envelopePassTokens;
    line.maximumPassTokens = policy.maximumPassTokens;
    line.floorPromptTokens = policy.floorPromptTokens;
    line.floorNewTokens = policy.floorNewTokens;
    line.expertPoolSlots = policy.expertPoolSlots;
    line.headWindowRows = policy.headWindowRows;
    line.boundsLiveOperands = policy.boundsLiveOperands;
    line.isExperimental = policy.isExperimental;
    line.pinnedTransientBytesPerBlock = policy.pinnedTransientBytesPerBlock;
    return line;
}

}  // namespace

FamilyEntry deepSeekV41Family() {
    FamilyEntry entry;
    entry.family = ChatModelFamily::deepSeekV41;
    entry.model = ModelID::deepseekV41Flash;
    entry.makeRuntime = makeDeepSeekV41Runtime;
    entry.planKind = &boundedStreamingPlanKind();
    entry.loadDialInputs = [](const ArtifactReference& reference) {
        return DeepSeekV41MemoryDialInputs::load(reference, DeepSeekV41ArtifactWorkload::passTransient());
    };
    entry.fixtureDescribes = [](const ModelID& model, const std::string& repository) {
        if (model != ModelID::deepseekV41Flash) return false;
        for (const DeepSeekV41Release& release : DeepSeekV41Release::all())
            if (equalIgnoringCase(repository, release.sourceRepository)) return true;
        return false;
    };
    entry.turnPolicyLine = deepSeekV41PolicyLine;
    entry.runnerScale = [](const RunnerFacade& runner) -> std::optional<std::string> {
        const auto* v41 = dynamic_cast<const DeepSeekV41DecodeRunner*>(&runner);
        if (!v41) return std::nullopt;
        const auto* stated = std::get_if<DeepSeekV41RunnerScale::Stated>(&v41->scale().value);
        if (!stated) return std::nullopt;
        return RunTraceStart::statedScale(stated->minimumBudgetBytes, stated->maximumNewTokens);
    };
    entry.sample = {"DeepSeek V4.1", "", "index.json"};
    entry.makeSampleRuntime = [](const SampleModelRecord& record, const std::string&, std::int64_t maximumNewTokens) {
        return makeDeepSeekV41SampleRuntime(record, maximumNewTokens);
    };
    return entry;
}

}  // namespace corvane
