// What the model page reads and does, behind one seam: the gathered inputs of a model, change
// notifications, and the operations its buttons start. The application's state answers it; tests
// use a scripted fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/concurrency/MainTask.hpp"
#include "ui/model-page/ModelPageInputs.hpp"

namespace corvane {

enum class CopyVerificationKind { full, spotCheck };

class ModelPageSource {
public:
    virtual ~ModelPageSource() = default;

    virtual ModelPageInputs inputs(const ModelID& model) const = 0;
    // `changed` runs on the main thread after each change of anything the inputs read; the
    // observation ends when the returned token is released.
    virtual std::shared_ptr<void> observe(std::function<void()> changed) = 0;

    virtual void pause(const DownloadJobID& job) = 0;
    virtual void resume(const DownloadJobID& job) = 0;
    // Cancels keeping the partial files.
    virtual void cancel(const DownloadJobID& job) = 0;
    // Cancels the job's running closing check, when there is one.
    virtual void cancelDownloadVerification(const DownloadJobID& job) = 0;
    // Re-verifies the downloaded files at the digest depth.
    virtual void startDownloadVerification(const DownloadJobID& job) = 0;
    // Full verification resumes where a checkpoint allows; a spot check reads at most 2 GiB.
    virtual void startCopyVerification(const DiscoveredArtifact& copy, CopyVerificationKind kind) = 0;
    // Cancels the running verification of the copy at `rootPath`, when it is still that copy's.
    virtual void cancelCopyVerification(const std::string& rootPath) = 0;
    virtual void removeLocalCopy(const DiscoveredArtifact& copy) = 0;
    // None when forgotten, the refusal otherwise.
    virtual std::optional<std::string> forgetTransfer(const DownloadJobID& job) = 0;
    virtual void startNewChat(const ModelID& model) = 0;
    virtual void setDefaultBudget(std::uint64_t bytes, const ModelID& model) = 0;
    // Recounts what the job left on its drive; the handle cancels the recount.
    virtual std::shared_ptr<MainTaskHandle> refreshKeptFiles(const DownloadJobID& job) = 0;
    virtual void openURL(const std::string& url) = 0;
    virtual void revealFolder(const std::string& path) = 0;
};

}  // namespace corvane
