#include "deepseek-v41/chat/V41RunnerChatEngine.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "chat/ExpertContainerProbe.hpp"
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"

namespace corvane {

V41RunnerChatEngine::V41RunnerChatEngine(V41RunnerChatEngineOptions options, const V41ChatDialogue& dialogue,
                                         DeepSeekV41DecodeRunnerOptions runnerOptions)
    : options_(std::move(options)), dialogue_(dialogue), runnerOptions_(std::move(runnerOptions)) {
    runnerOptions_.uncachedReads = options_.uncachedReads;
    if (options_.logitsObserver) runnerOptions_.engineSettings.logitsObserver = options_.logitsObserver;
    makeRunner(std::nullopt)->validate(request({0}, 1));
    probe_ = largestExpertContainerProbe(options_.artifactRoot, options_.queueDepth);
    // mkdtemp makes the folder with mode 0700, so the session file is the owner's alone.
    std::string pattern = (options_.sessionParent / "v41-session-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make the session folder in " + options_.sessionParent.string() + ": " +
                                 std::strerror(errno));
    }
    sessionFolder_ = pattern;
    sessionFile_ = sessionFolder_ / sessionFileName;
}

V41RunnerChatEngine::~V41RunnerChatEngine() {
    // The last run's thread ends before its session file goes.
    runner_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(sessionFolder_, ignored);
}

std::unique_ptr<DeepSeekV41DecodeRunner> V41RunnerChatEngine::makeRunner(
    std::optional<DeepSeekV41SessionOptions> session) const {
    auto factory = std::make_shared<DeepSeekV41ArtifactWorkloadFactory>();
    factory->runtimeAuthorityRequired = true;
    factory->session = std::move(session);
    factory->knownReleases = options_.knownReleases;
    factory->engramConstants = options_.engramConstants;
    return std::make_unique<DeepSeekV41DecodeRunner>(
        DeepSeekV41RunnerScale::stated(options_.minimumBudgetBytes, options_.maximumNewTokens), std::move(factory),
        runnerOptions_);
}

std::string V41RunnerChatEngine::label() const {
    return "DeepSeek V4.1 decode runner, stated scale, unit bundle at " + options_.artifactRoot +
           (options_.uncachedReads ? ", uncached reads" : ", page-cache reads") + ", queue depth " +
           std::to_string(options_.queueDepth) + ", session file " + sessionFile_.string();
}

RunRequest V41RunnerChatEngine::request(const std::vector<std::int64_t>& promptIDs,
                                        std::int64_t maximumNewTokens) const {
    RunRequest request;
    request.model = ModelID::deepseekV41Flash;
    request.artifact.root = options_.artifactRoot;
    request.artifact.runtimeAuthority = options_.authority;
    request.prompt = Prompt::tokenIDs(promptIDs);
    request.memoryBudgetBytes = options_.budgetBytes;
    request.maximumNewTokens = maximumNewTokens;
    request.knobs.queueDepth = options_.queueDepth;
    return request;
}

RunSession V41RunnerChatEngine::start(const std::vector<std::int64_t>& promptIDs, std::int64_t maximumNewTokens) {
    // The previous turn's run has ended (the chat read its events to the end) before this one starts.
    runner_.reset();
    lastSession_ = dialogue_.sessionOptions(promptIDs, sessionFile_);
    runner_ = makeRunner(lastSession_);
    return runner_->start(request(promptIDs, maximumNewTokens));
}

std::vector<std::string> v41SessionLines(const std::vector<RunEvent>& events, const std::filesystem::path& file) {
    static constexpr std::string_view continuedPrefix = "V4.1 continued: ";
    static constexpr std::string_view replayPrefix = "V4.1 replay: ";
    std::string path = "first turn";
    for (const RunEvent& event : events) {
        const auto* log = event.as<RunEvent::Log>();
        if (log == nullptr) continue;
        if (log->line.starts_with(continuedPrefix)) {
            // "V4.1 continued: <n> positions restored, then ..."
            const std::string rest = log->line.substr(continuedPrefix.size());
            path = "continued, " + rest.substr(0, rest.find(" positions")) + " positions reused";
        } else if (log->line.starts_with(replayPrefix)) {
            path = "replayed (" + log->line.substr(replayPrefix.size()) + ")";
        }
    }
    const bool written = std::filesystem::is_regular_file(file);
    return {"session: " + path, "session file: " + file.string() + (written ? "" : " (not written)")};
}

}  // namespace corvane
