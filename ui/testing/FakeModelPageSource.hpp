// A scripted model page source: inputs set by the test, notifications sent on demand, and every
// operation logged as a line ("pause <job>", "verify full /path", ...).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/model-page/ModelPageSource.hpp"

namespace corvane::model_page_testing {

// Feeds a model page from one public ModelPageInputs and turns its requests into lines of text.
// Each operation passes through log(), which first offers the line to onCall and then appends it
// to calls. Requests leave state alone, except that a scripted verificationRefusal is written into
// it and announced. After editing state itself, the test calls notify(), which reaches the
// observers whose tokens are still held.
class FakeModelPageSource : public ModelPageSource {
public:
    ModelPageInputs state;
    std::vector<std::string> calls;
    // Runs inside each operation, before it is logged (to look at the window at call time).
    std::function<void(const std::string&)> onCall;
    std::optional<std::string> forgetRefusal;
    // What a refused verification start writes as the copy's outcome.
    std::optional<std::string> verificationRefusal;
    // One handle per refreshKeptFiles call, in call order, shared with the caller; a test can use
    // it to see whether the page cancelled the work.
    std::vector<std::shared_ptr<MainTaskHandle>> reconciliations;

    // The model is ignored: whichever one is asked for gets the same state.
    ModelPageInputs inputs(const ModelID&) const override { return state; }

    std::shared_ptr<void> observe(std::function<void()> changed) override {
        auto observer = std::make_shared<std::function<void()>>(std::move(changed));
        observers_.push_back(observer);
        return observer;
    }
    // Tells every live observer that something changed.
    void notify() {
        for (const auto& weak : observers_)
            if (auto observer = weak.lock()) (*observer)();
    }
    // Counts the observers whose token is still held, so a test can check that a closed page let
    // go of its subscription. Expired entries stay in the vector but add 0.
    std::size_t liveObservers() const {
        std::size_t count = 0;
        for (const auto& weak : observers_) count += weak.expired() ? 0 : 1;
        return count;
    }

    void pause(const DownloadJobID& job) override { log("pause " + job.text()); }
    void resume(const DownloadJobID& job) override { log("resume " + job.text()); }
    void cancel(const DownloadJobID& job) override { log("cancel " + job.text()); }
    // Logged as "cancel check", so the line also begins with "cancel "; match the whole line to
    // tell it from a cancelled transfer.
    void cancelDownloadVerification(const DownloadJobID& job) override { log("cancel check " + job.text()); }
    void startDownloadVerification(const DownloadJobID& job) override { log("reverify " + job.text()); }
    void startCopyVerification(const DiscoveredArtifact& copy, CopyVerificationKind kind) override {
        log(std::string(kind == CopyVerificationKind::full ? "verify full " : "verify spot ") + copy.rootPath);
        // With no refusal set, the start is only logged and the test writes any progress or
        // outcome itself. With one, the text is stored under the copy's rootPath before notify(),
        // so observers that read again find it.
        if (verificationRefusal) {
            state.verificationOutcome[copy.rootPath] = *verificationRefusal;
            notify();
        }
    }
    void cancelCopyVerification(const std::string& rootPath) override { log("cancel verification " + rootPath); }
    void removeLocalCopy(const DiscoveredArtifact& copy) override { log("remove " + copy.rootPath); }
    std::optional<std::string> forgetTransfer(const DownloadJobID& job) override {
        log("forget " + job.text());
        // The text is handed back and nothing else happens: the transfer stays in state until the
        // test removes it.
        return forgetRefusal;
    }
    void startNewChat(const ModelID& model) override { log("new chat " + model.description()); }
    void setDefaultBudget(std::uint64_t bytes, const ModelID& model) override {
        log("budget " + std::to_string(bytes) + " " + model.description());
    }
    std::shared_ptr<MainTaskHandle> refreshKeptFiles(const DownloadJobID& job) override {
        log("refresh kept files " + job.text());
        auto handle = std::make_shared<MainTaskHandle>();
        reconciliations.push_back(handle);
        return handle;
    }
    void openURL(const std::string& url) override { log("open " + url); }
    void revealFolder(const std::string& path) override { log("reveal " + path); }

private:
    void log(const std::string& line) {
        // Runs before the append, so inside onCall the line is not yet in calls, and calls.size()
        // is the number of earlier operations.
        if (onCall) onCall(line);
        calls.push_back(line);
    }
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace corvane::model_page_testing
