// The update checker: in a normal launch of a build with a feed and a real signing key, it fetches
// the signed feed on a worker thread and reports whether a newer version exists. It only reports;
// installing stays with whatever installed the program. Automatic checks run at most daily
// ("corvane.update." defaults) and send nothing about the machine beyond the two requests. A check
// follows no redirect and ends within its deadline however slowly the server answers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/http/HTTPTransport.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "platform/concurrency/Executor.hpp"
#include "platform/concurrency/ObservationRegistrar.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/json/DateText.hpp"
#include "platform/net/URL.hpp"
#include "ui/shell/UpdateFeed.hpp"
#include "ui/shell/UpdateKey.hpp"

namespace corvane {

struct SoftwareUpdaterConfiguration {
    bool isReviewLaunch = false;
    // The build's feed URL and public key; both or neither.
    std::optional<std::string> feedURL;
    std::optional<std::string> publicKey;
    std::string currentVersion;
    // The longest a whole check (feed and signature) may take; a slower server ends it unverified.
    std::chrono::milliseconds checkDeadline = std::chrono::seconds(60);
};

class SoftwareUpdater {
public:
    static constexpr std::string_view automaticallyChecksKey = "corvane.update.automaticallyChecks";
    static constexpr std::string_view lastCheckDateKey = "corvane.update.lastCheckDate";
    static constexpr std::chrono::hours automaticInterval{24};

    using Completion = std::function<void(const UpdateCheckOutcome&)>;
    using Clock = std::function<SystemTime()>;

    // `onOutcome` runs on the worker thread when a check ends; `clock` gives the check dates.
    // Observers of `observation()` are told on `changesOn` (the main executor of the views), or on
    // the thread that made the change when it is null.
    SoftwareUpdater(SoftwareUpdaterConfiguration configuration, std::shared_ptr<HTTPTransport> transport,
                    std::shared_ptr<UserDefaults> defaults, Completion onOutcome, Clock clock = nullptr,
                    Executor* changesOn = nullptr);
    // Ends a check under way (see stop()).
    ~SoftwareUpdater();
    SoftwareUpdater(const SoftwareUpdater&) = delete;
    SoftwareUpdater& operator=(const SoftwareUpdater&) = delete;

    // This build's feed and key from its build options.
    static SoftwareUpdaterConfiguration buildConfiguration(bool isReviewLaunch);
    // The transport a check uses: bodies up to the feed limit and no redirect at all, so that a feed
    // moved to plain http or to another host is refused rather than followed.
    static std::shared_ptr<HTTPTransport> makeFeedTransport();

    // Told when canCheckForUpdates, automaticallyChecksForUpdates or lastUpdateCheckDate may have
    // changed (a check starting or ending, the automatic switch).
    ObservationRegistrar& observation() { return *observation_; }

    SoftwareUpdaterState state() const noexcept { return state_; }
    // True while running, no check is under way and stop() was not called.
    bool canCheckForUpdates() const;
    bool automaticallyChecksForUpdates() const;
    std::optional<SystemTime> lastUpdateCheckDate() const;

    // Starts a check; false (nothing started) when not running or a check is under way.
    bool checkForUpdates();
    void setAutomaticallyChecksForUpdates(bool value);
    // Starts a check when automatic checks are on and the last one is a day old or absent.
    bool checkIfDue(SystemTime now);
    // Blocks until no check is under way.
    void waitUntilIdle();
    // Cancels a check under way without reporting it, waits for it to end and starts no more checks
    // (the application calls it before it quits).
    void stop();

    // "Never checked", or "Checked " and how long ago in full units ("Checked 5 minutes ago").
    static std::string lastCheckText(std::optional<SystemTime> date, SystemTime now);

private:
    UpdateCheckOutcome fetchAndEvaluate(const CancellationToken& cancellation) const;
    void runCheck(CancellationToken cancellation);
    void announceChange();

    SoftwareUpdaterState state_;
    std::optional<URL> feedURL_;
    std::vector<std::uint8_t> publicKey_;
    std::string currentVersion_;
    std::shared_ptr<HTTPTransport> transport_;
    std::shared_ptr<UserDefaults> defaults_;
    Completion onOutcome_;
    Clock clock_;
    std::chrono::milliseconds checkDeadline_;
    Executor* changesOn_;
    // Shared so that a change posted to `changesOn_` finds it gone once the updater is destroyed.
    std::shared_ptr<ObservationRegistrar> observation_ = std::make_shared<ObservationRegistrar>();
    CancellationToken shutdown_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool checking_ = false;
    bool stopped_ = false;
    std::thread worker_;
};

}  // namespace corvane
