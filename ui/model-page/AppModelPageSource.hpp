// The model page's source over the application state: the model's catalog entry, controllers,
// copies, verification and runs gathered from `AppModel` and its installed models, change
// notifications from all of them, and the page's operations handed to their owners.
#pragma once

#include <memory>

#include "app/state/AppModel.hpp"
#include "ui/model-page/ModelPageSource.hpp"
#include "ui/reveal/FolderRevealer.hpp"

namespace corvane {

class AppModelPageSource : public ModelPageSource {
public:
    AppModelPageSource(std::shared_ptr<AppModel> model, std::shared_ptr<FolderRevealer> revealer);

    ModelPageInputs inputs(const ModelID& model) const override;
    std::shared_ptr<void> observe(std::function<void()> changed) override;

    void pause(const DownloadJobID& job) override;
    void resume(const DownloadJobID& job) override;
    void cancel(const DownloadJobID& job) override;
    void cancelDownloadVerification(const DownloadJobID& job) override;
    void startDownloadVerification(const DownloadJobID& job) override;
    void startCopyVerification(const DiscoveredArtifact& copy, CopyVerificationKind kind) override;
    void cancelCopyVerification(const std::string& rootPath) override;
    // The application state has no removal operation yet: nothing happens.
    void removeLocalCopy(const DiscoveredArtifact& copy) override;
    std::optional<std::string> forgetTransfer(const DownloadJobID& job) override;
    void startNewChat(const ModelID& model) override;
    void setDefaultBudget(std::uint64_t bytes, const ModelID& model) override;
    std::shared_ptr<MainTaskHandle> refreshKeptFiles(const DownloadJobID& job) override;
    void openURL(const std::string& url) override;
    void revealFolder(const std::string& path) override;

    // One controller as the page reads it.
    static ModelPageTransferFacts transferFacts(const AppModel& model, const DownloadController& controller);

private:
    std::shared_ptr<AppModel> model_;
    std::shared_ptr<FolderRevealer> revealer_;
};

}  // namespace corvane
