#include "kimi-k3/chat/RunnerChatEngine.hpp"

#include <algorithm>
#include <filesystem>

#include "chat/ChatModelPath.hpp"
#include "chat/ExpertContainerProbe.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/json/StrictReader.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"

namespace corvane {

namespace {

// The K3 configuration of "<directory>/config.json", its refusals naming the file: the path must be
// UTF-8, the file JSON ("<file>: not valid JSON (...)") and a K3 configuration ("<file> cannot be
// used as a tiny-K3 configuration: ..."); any other reading error is "<file>: <error>".
TinyK3Config readChatModelConfig(const std::string& directory) {
    requireUtf8ModelPath(directory);
    const std::string file = directory + "/config.json";
    try {
        return TinyK3Config::fromDirectory(directory);
    } catch (const StrictReadError& error) {
        std::string detail = error.what();
        if (detail.starts_with("$: ")) detail.erase(0, 3);
        throw ChatModelFileError(file + ": " + detail);
    } catch (const TinyK3Error& error) {
        if (const auto* configuration = std::get_if<TinyK3Error::Configuration>(&error.errorCase())) {
            throw ChatModelFileError(file + " cannot be used as a tiny-K3 configuration: " + configuration->detail);
        }
        throw ChatModelFileError(file + ": " + error.what());
    }
}

// Whether `root` holds a coded published artifact (its globals are coded-region files).
bool isCodedArtifact(const std::string& root) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(root) / "global" / "embed_tokens.bin.coded", error);
}

// Each expert reader's window counts the reads it holds ready too: one more than the queue depth
// keeps the depth in flight while the consumer takes the ready one; and a window of a token's
// experts lets each projection's reader take all of a layer's reads as soon as the routing is
// known, so the reads of the later projections run under the earlier products instead of waiting
// for them to free the window.
std::int64_t expertReadAheadFor(std::int64_t queueDepth, std::int64_t expertsPerToken) {
    return std::max<std::int64_t>(queueDepth + 1, expertsPerToken);
}

}  // namespace

RunnerChatEngine::RunnerChatEngine(RunnerChatEngineOptions options)
    : DecodeRunnerChatEngine(TurnRunner::kept), options_(std::move(options)), statedDepth_(options_.queueDepth) {
    // Every file a run reads is pinned now, before the configuration is read, and opened only
    // through the pin from here on; the paths the runs see are the pinned folder's.
    pinned_ = K3PinnedArtifactFiles::pin(options_.artifactRoot);
    options_.artifactRoot = pinned_->root();
    coded_ = isCodedArtifact(options_.artifactRoot);
    config_ = readChatModelConfig(options_.artifactRoot);
    // The configuration read is the pinned one's (a file swapped meanwhile is refused here).
    (void)OwnedDescriptor(pinned_->open("config.json"));
    checkOnRunner();
    // A coded artifact's expert reads are decoded ranges, not whole tiles: no anchor for those.
    if (!coded_) probe_.emplace(options_.artifactRoot, K3KnobDefaults::queueDepth);
    if (!statedDepth_ && options_.measureQueueDepthWhenMade && probe_) {
        if (const auto probe = probe_->get()) {
            // Measured once for the engine's runs, over the containers the anchor reads.
            measured_ = options_.measureQueueDepthWhenMade(*probe);
            statedDepth_ = measured_->queueDepth;
        }
    }
}

K3DecodeRunner::Container RunnerChatEngine::container() const {
    return coded_ ? K3DecodeRunner::Container::coded : K3DecodeRunner::Container::raw;
}

std::unique_ptr<RunnerFacade> RunnerChatEngine::makeRunner(const std::vector<std::int64_t>*) {
    const std::filesystem::path root(options_.artifactRoot);
    K3RunArtifact artifact;
    artifact.published = true;
    artifact.publishedRoot = root;
    artifact.globalsDirectory = root / "global";
    artifact.globalFiles = ArtifactWeightSource::GlobalFiles::standard(artifact.globalsDirectory.string(), coded_);
    artifact.coded = coded_;
    artifact.config = config_;
    artifact.configOrigin = (root / "config.json").string();
    artifact.fileAccess = pinned_->fileAccess();
    K3DecodeRunnerOptions runnerOptions;
    runnerOptions.uncachedReads = options_.uncachedReads;
    runnerOptions.logitsObserver = options_.logitsObserver;
    runnerOptions.testHook = options_.runCheckpoint;
    runnerOptions.holdings = options_.holdings;
    // The runner resolves the artifact when it validates a request and again as each run begins,
    // on its decode thread: a file changed since the engine was made is refused by name there,
    // before the run lists the folder or reads anything.
    runnerOptions.resolver = [artifact, pinned = pinned_](const ArtifactReference&,
                                                          const std::optional<ModelFileAccess>&) {
        pinned->requireAllCurrent();
        return artifact;
    };
    // A depth the runs measure is measured once the turn is admitted, before its first read.
    runnerOptions.queueDepths = runDepths_;
    runnerOptions.expertReadAheadForDepth = [experts = config_.numExpertsPerToken](std::int64_t depth) {
        return expertReadAheadFor(depth, experts);
    };
    return std::make_unique<K3DecodeRunner>(
        K3DecodeRunner::Scale::stated(options_.minimumBudgetBytes, options_.maximumNewTokens), container(),
        std::move(runnerOptions));
}

std::string RunnerChatEngine::label() const {
    return std::string("K3 decode runner, stated scale, ") + (coded_ ? "coded" : "raw") + " container at " +
           options_.artifactRoot + options_.readsLabel() +
           (statedDepth_ ? ", queue depth " + std::to_string(*statedDepth_) + (measured_ ? " (measured)" : "")
                         : std::string(", queue depth measured by the first admitted run"));
}

std::int64_t RunnerChatEngine::queueDepth() const {
    if (statedDepth_) return *statedDepth_;
    const auto measured = runDepths_->latest();
    return measured ? measured->queueDepth : K3KnobDefaults::queueDepth;
}

std::optional<QueueDepthMeasurement> RunnerChatEngine::queueDepthMeasurement() const {
    if (measured_ || statedDepth_) return measured_;
    return runDepths_->latest();
}

std::optional<ChatStorageProbe> RunnerChatEngine::storageProbe() const {
    if (!probe_) return std::nullopt;
    std::optional<ChatStorageProbe> probe = probe_->get();
    if (probe) probe->queueDepth = queueDepth();
    return probe;
}

RunRequest RunnerChatEngine::request(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) const {
    // A K3 turn names no runtime authority.
    RunRequest request = options_.request(K3DecodeRunner::modelID(container()), options_.artifactRoot, nullptr,
                                          promptIDs, maximumNewTokens);
    request.knobs.queueDepth = statedDepth_;
    if (options_.expertReadAhead) {
        request.knobs.expertReadAhead = options_.expertReadAhead;
    } else if (statedDepth_) {
        request.knobs.expertReadAhead = expertReadAheadFor(*statedDepth_, config_.numExpertsPerToken);
    }
    // A token's experts of one projection evaluated together: one evaluation per projection and
    // layer in decode, instead of one per expert.
    request.knobs.expertsPerDispatch =
        options_.expertsPerDispatch.value_or(std::max<std::int64_t>(1, config_.numExpertsPerToken));
    // The tensor cache keeps freed buffers up to its limit, all of which counts against the budget:
    // an eighth of the budget at most, and never more than the runner's default.
    request.knobs.mlxCacheLimitBytes =
        options_.tensorCacheLimitBytes.value_or(static_cast<std::int64_t>(std::min<std::uint64_t>(
            options_.budgetBytes / 8, static_cast<std::uint64_t>(K3KnobDefaults::mlxCacheLimitBytes))));
    request.workingDirectory = options_.workingDirectory;
    return request;
}

RunRequest RunnerChatEngine::turnRequest(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) {
    std::filesystem::create_directories(options_.workingDirectory);
    RunRequest turn = request(promptIDs, maximumNewTokens);
    if (options_.planTurn)
        turn.pinPlan = options_.planTurn(static_cast<std::int64_t>(promptIDs.size()), maximumNewTokens);
    return turn;
}

}  // namespace corvane
