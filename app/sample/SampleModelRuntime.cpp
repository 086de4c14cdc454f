#include "app/sample/SampleModelRuntime.hpp"

#include "app/sample/SampleModelMemory.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "run-control/runtimes/K3ProductRuntime.hpp"
#include "run-control/runtimes/K3ProductTokenizer.hpp"
#include "run-control/runtimes/PublishedArtifactFile.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {
namespace {

// The stated scale: any budget, at most `maximumNewTokens` per reply.
K3DecodeRunner::Scale sampleModelScale(std::int64_t maximumNewTokens) {
    return K3DecodeRunner::Scale::stated(1, maximumNewTokens);
}

// The K3 runner at the sample's stated scale. It keeps resident the layers a turn's plan pins and
// admits the turn at the plan's floor, which the sample's price made, pricing the window with the
// holdings the dial priced it with. It reads around the page cache, as the terminal chat does, so
// the window's rates and peaks are those of reads from the disk.
class SampleModelRunner final : public RunnerFacade {
public:
    SampleModelRunner(std::int64_t maximumNewTokens, std::shared_ptr<PricedProcessHoldings> holdings)
        : runner_(sampleModelScale(maximumNewTokens), K3DecodeRunner::Container::raw,
                  runnerOptions(std::move(holdings))) {}
    RunnerCapabilities capabilities() const override { return runner_.capabilities(); }
    void validate(const RunRequest& request) const override { runner_.validate(request); }
    RunSession start(const RunRequest& request) override { return runner_.start(request); }

private:
    static K3DecodeRunnerOptions runnerOptions(std::shared_ptr<PricedProcessHoldings> holdings) {
        K3DecodeRunnerOptions options;
        options.uncachedReads = true;
        options.holdings = std::move(holdings);
        return options;
    }
    K3DecodeRunner runner_;
};

// The tokenizer the verified copy publishes: its model, repository and index pass the product's
// gate, and its rank file matches the size and SHA-256 of index.json; any vocabulary size.
std::shared_ptr<const VerifiedPromptTokenizing> loadSampleModelTokenizer(const ArtifactReference& artifact) {
    if (!artifact.runtimeAuthority) {
        throw artifactNotReady("the sample model's tokenizer requires complete rooted verification authority");
    }
    const ArtifactVerificationEvidence& evidence = artifact.runtimeAuthority->evidence();
    if (evidence.model != ModelID::kimiK3 || evidence.repository.repoID != K3ProductTokenizer::rawRepository ||
        !isCompatibleK3Index(evidence.index, false)) {
        throw artifactNotReady("the verified artifact does not publish a Kimi K3 tokenizer identity");
    }
    const ArtifactTokenizerIdentity& published = *evidence.index.tokenizer;
    const std::vector<std::uint8_t> rankFile =
        readPublishedArtifactFile(*artifact.runtimeAuthority, published.file, published.bytes, published.sha256,
                                  K3ProductTokenizer::rankFileReadLimit);
    artifact.runtimeAuthority->openFile(published.license)->validateCurrentIdentity();
    TikTokenVocabulary vocabulary{textOf(rankFile)};
    if (!vocabulary.isSplitterAvailable()) throw artifactNotReady("the sample model's rank file cannot split text");
    return std::make_shared<const K3ProductTokenizer>(
        VerifiedTokenizerIdentity::make(ModelID::kimiK3, evidence.repository.repoID, evidence.repository.revision,
                                        published.sourceRepo, published.sourceRevision, published.sha256),
        std::move(vocabulary));
}

}  // namespace

ModelRuntime makeSampleModelRuntime(std::filesystem::path preparationFolder, std::int64_t maximumNewTokens) {
    // What the window is priced as holding for every turn of this runtime, by its dial, its send and
    // its runner's admission alike: kept while the window stays under it, so the dial's price and
    // the send's are the same when the window grows between them within the window's margin.
    auto holdings = std::make_shared<PricedProcessHoldings>(PricedProcessHoldings::windowMarginBytes);
    ProductRuntimeOperations operations;
    operations.loadTokenizer = [](const ArtifactReference& artifact, const Conversation&) {
        return loadSampleModelTokenizer(artifact);
    };
    operations.inspectArtifact = [preparationFolder, holdings](const ArtifactReference& artifact) {
        // The copy's own figures, and a reserve that brings the chat's floor to what the stated run
        // will need for the turn while the process holds what it is priced as holding.
        const auto memory =
            std::make_shared<const SampleModelMemory>(SampleModelMemory::measure(artifact, preparationFolder));
        PreparedArtifactRuntimeInspection inspection;
        inspection.census = memory->profile.census;
        // The configuration's positions bound the prompt with at least one reply token after it.
        if (const auto positions = memory->profile.generationState.maximumPositionCount)
            inspection.promptTokenCeiling = *positions - 1;
        inspection.workingSetReserveBytes = [memory, holdings](std::int64_t promptTokens,
                                                               std::int64_t maximumNewTokens) {
            return memory->workingSetReserveBytes(holdings->priceNow().value_or(0), promptTokens, maximumNewTokens);
        };
        return inspection;
    };
    operations.makeRunner = [maximumNewTokens, holdings](const Conversation&,
                                                         const RunnerContext&) -> std::shared_ptr<RunnerFacade> {
        return std::make_shared<SampleModelRunner>(maximumNewTokens, holdings);
    };
    return makeProductModelRuntime(
        SampleModelRunner(maximumNewTokens, holdings).capabilities(),
        [](const ArtifactIndexIdentity& index) { return isCompatibleK3Index(index, false); }, std::move(operations));
}

}  // namespace corvane
