/*
 * Runs update checks one at a time on a worker thread and keeps their date and the automatic
 * setting in UserDefaults. checkForUpdates() claims the checking_ flag and starts runCheck(),
 * which downloads the feed and its signature, has them evaluated, records the date, reports the
 * outcome and only then clears the flag. The mutex guards checking_, stopped_ and worker_, whereas
 * state_ is fixed after construction and read without it. stop() blocks new checks before
 * cancelling the current one, and the destructor relies on it.
 */
#include "ui/shell/SoftwareUpdater.hpp"

#include <algorithm>
#include <cmath>

#include "hub/http/URLSessionTransport.hpp"

namespace corvane {

namespace {
#ifdef CORVANE_UPDATE_FEED_URL
constexpr const char* softwareUpdaterBuildFeed = CORVANE_UPDATE_FEED_URL;
constexpr const char* softwareUpdaterBuildKey = CORVANE_UPDATE_PUBLIC_ED_KEY;
#else
// Null pointers leave both optionals empty in buildConfiguration().
constexpr const char* softwareUpdaterBuildFeed = nullptr;
constexpr const char* softwareUpdaterBuildKey = nullptr;
#endif

// Yields a URL only for absolute http or https text with a host; anything else counts as having no
// feed.
std::optional<URL> softwareUpdaterFeed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto url = URL::parse(*text);
    if (!url || !url->isAbsolute() || url->host().empty()) return std::nullopt;
    if (url->scheme() != "https" && url->scheme() != "http") return std::nullopt;
    return url;
}
}  // namespace

SoftwareUpdaterConfiguration SoftwareUpdater::buildConfiguration(bool isReviewLaunch) {
    SoftwareUpdaterConfiguration configuration;
    configuration.isReviewLaunch = isReviewLaunch;
    // The null test matters because building a std::string from a null pointer is undefined
    // behaviour.
    if (softwareUpdaterBuildFeed) configuration.feedURL = softwareUpdaterBuildFeed;
    if (softwareUpdaterBuildKey) configuration.publicKey = softwareUpdaterBuildKey;
    configuration.currentVersion = CORVANE_VERSION;
    return configuration;
}

std::shared_ptr<HTTPTransport> SoftwareUpdater::makeFeedTransport() {
    HTTPTransportConfiguration limits;
    limits.maximumBodyBytes = maximumUpdateFeedBytes;
    limits.maximumRedirects = 0;
    return std::make_shared<URLSessionTransport>(limits);
}

// A null clock falls back to the system clock, and a zero or negative deadline is raised to 1 ms.
// The state is worked out first from the key alone, then lowered in the body if the feed or
// transport is unusable.
SoftwareUpdater::SoftwareUpdater(SoftwareUpdaterConfiguration configuration, std::shared_ptr<HTTPTransport> transport,
                                 std::shared_ptr<UserDefaults> defaults, Completion onOutcome, Clock clock,
                                 Executor* changesOn)
    : state_(softwareUpdaterState(configuration.isReviewLaunch, configuration.publicKey)),
      currentVersion_(std::move(configuration.currentVersion)),
      transport_(std::move(transport)),
      defaults_(std::move(defaults)),
      onOutcome_(std::move(onOutcome)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      checkDeadline_(std::max(configuration.checkDeadline, std::chrono::milliseconds(1))),
      changesOn_(changesOn) {
    // A build with a key but no usable feed (or no transport) cannot check either.
    feedURL_ = softwareUpdaterFeed(configuration.feedURL);
    if (state_ == SoftwareUpdaterState::running && (!feedURL_ || !transport_)) {
        state_ = SoftwareUpdaterState::unsignedBuild;
    }
    // Both dereferences depend on the running state being given only to a configuration whose key
    // is present and decodes.
    if (state_ == SoftwareUpdaterState::running) publicKey_ = *decodeUpdatePublicKey(*configuration.publicKey);
}

SoftwareUpdater::~SoftwareUpdater() {
    stop();
    // stop() returns once checking_ is false, but the thread may still be finishing runCheck(). It
    // uses this object, and destroying a joinable std::thread terminates the program.
    if (worker_.joinable()) worker_.join();
}

void SoftwareUpdater::announceChange() {
    if (!changesOn_) {
        observation_->notifyChange();
        return;
    }
    // The posted task holds a weak pointer and not this, because it may run after the updater is
    // destroyed; it then does nothing.
    std::weak_ptr<ObservationRegistrar> observation = observation_;
    changesOn_->async([observation] {
        if (auto held = observation.lock()) held->notifyChange();
    });
}

bool SoftwareUpdater::canCheckForUpdates() const {
    std::lock_guard lock(mutex_);
    return state_ == SoftwareUpdaterState::running && !checking_ && !stopped_;
}

bool SoftwareUpdater::automaticallyChecksForUpdates() const {
    if (state_ != SoftwareUpdaterState::running || !defaults_) return false;
    return defaults_->boolean(automaticallyChecksKey).value_or(false);
}

std::optional<SystemTime> SoftwareUpdater::lastUpdateCheckDate() const {
    if (state_ != SoftwareUpdaterState::running || !defaults_) return std::nullopt;
    // runCheck() stores the date as seconds since the epoch. A missing, NaN or infinite value
    // reads as no check, which makes an automatic check due.
    const auto seconds = defaults_->doubleValue(lastCheckDateKey);
    if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 1e11) return std::nullopt;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(*seconds)));
}

void SoftwareUpdater::setAutomaticallyChecksForUpdates(bool value) {
    if (state_ != SoftwareUpdaterState::running || !defaults_) return;
    // An unset preference is an empty optional and differs from false, so a first explicit "off"
    // is still stored and announced.
    if (defaults_->boolean(automaticallyChecksKey) == value) return;
    defaults_->setBool(automaticallyChecksKey, value);
    announceChange();
}

bool SoftwareUpdater::checkIfDue(SystemTime now) {
    if (!automaticallyChecksForUpdates()) return false;
    const auto last = lastUpdateCheckDate();
    // After 23 h 59 min nothing starts; at exactly 24 h a check is due. A last date later than
    // now, as after the clock was set back, does not hold checks off.
    if (last && now - *last < automaticInterval && now >= *last) return false;
    return checkForUpdates();
}

bool SoftwareUpdater::checkForUpdates() {
    std::thread previous;
    {
        std::lock_guard lock(mutex_);
        if (state_ != SoftwareUpdaterState::running || checking_ || stopped_) return false;
        // Claiming the flag under the lock makes a second caller return false while this one joins
        // the old thread and starts the new one.
        checking_ = true;
        previous = std::move(worker_);
    }
    // The previous check has reported; its thread may still be telling observers, which may read
    // this object's state, so it is joined outside the lock.
    if (previous.joinable()) previous.join();
    {
        std::lock_guard lock(mutex_);
        // Each check gets a child token, so the deadline can cancel that check while shutdown_
        // still tells whether stop() was called.
        worker_ = std::thread([this, cancellation = shutdown_.child()] { runCheck(cancellation); });
    }
    announceChange();
    return true;
}

void SoftwareUpdater::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set before cancelling, so no new check can begin once stop() has started waiting.
        stopped_ = true;
    }
    shutdown_.cancel();
    waitUntilIdle();
}

void SoftwareUpdater::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !checking_; });
}

UpdateCheckOutcome SoftwareUpdater::fetchAndEvaluate(const CancellationToken& cancellation) const {
    auto fetch = [this, &cancellation](const URL& url) -> std::optional<std::string> {
        HTTPRequest request{url, {}, std::nullopt, 30.0};
        const HTTPResponse response = transport_->send(request, cancellation);
        if (response.statusCode != 200 || !response.body || response.body->size() > maximumUpdateFeedBytes) {
            return std::nullopt;
        }
        return std::string(response.body->begin(), response.body->end());
    };
    try {
        const auto feed = fetch(*feedURL_);
        if (!feed) return {};
        // The signature sits beside the feed: a feed ending in "feed.json" has its signature at
        // "feed.json.sig".
        const auto signatureURL = URL::parse(feedURL_->text() + ".sig");
        if (!signatureURL) return {};
        const auto signature = fetch(*signatureURL);
        if (!signature) return {};
        // The feed text goes on byte for byte as received, since the signature covers exactly
        // those bytes.
        return evaluateUpdateFeed(*feed, *signature, publicKey_, currentVersion_);
    } catch (const std::exception&) {
        // An exception leaving the worker's thread function would terminate the program, so a
        // failed request becomes the default, unverified outcome.
        return {};
    }
}

void SoftwareUpdater::runCheck(CancellationToken cancellation) {
    // The deadline cancels the requests however slowly the server trickles its bytes; the idle
    // timeout alone would let a server that sends a byte now and then hold the check for hours.
    const CancellationToken finished;
    std::thread deadline([cancellation, finished, limit = checkDeadline_] {
        if (finished.sleepFor(limit)) cancellation.cancel();
    });
    const UpdateCheckOutcome outcome = fetchAndEvaluate(cancellation);
    // Wakes the deadline thread early; without this the join would last for the rest of the limit,
    // even after a quick check.
    finished.cancel();
    deadline.join();
    // A check cut short by stop() is not reported: the application is quitting.
    if (!shutdown_.isCancelled()) {
        // The date is stored whatever the outcome, so a failed check also postpones the next
        // automatic one by a day. It is written before onOutcome_ runs, so the callback can
        // already read it.
        if (defaults_) {
            const auto now = clock_();
            defaults_->setDouble(lastCheckDateKey, std::chrono::duration<double>(now.time_since_epoch()).count());
        }
        if (onOutcome_) onOutcome_(outcome);
    }
    {
        std::lock_guard lock(mutex_);
        // Cleared after the report, so waitUntilIdle() does not return before onOutcome_ has
        // finished.
        checking_ = false;
        idle_.notify_all();
    }
    // Announced outside the lock because observers may call canCheckForUpdates(), which takes the
    // same mutex.
    if (!shutdown_.isCancelled()) announceChange();
}

std::string SoftwareUpdater::lastCheckText(std::optional<SystemTime> date, SystemTime now) {
    if (!date) return "Never checked";
    const double elapsed = std::chrono::duration<double>(now - *date).count();
    struct Unit {
        double seconds;
        const char* name;
    };
    // Largest unit first, since the loop stops at the first that fits. A month is 30 days and a
    // year 365: 5,400 seconds gives "1 hour", 45 days "1 month" and 364 days "12 months".
    static constexpr Unit units[] = {{31'536'000, "year"}, {2'592'000, "month"}, {604'800, "week"},
                                     {86'400, "day"},      {3'600, "hour"},      {60, "minute"}};
    const double span = std::fabs(elapsed);
    // Keeps the casts to a 64-bit integer below in range.
    if (!std::isfinite(span) || span > 1e15) return "Checked some time ago";
    std::int64_t count = static_cast<std::int64_t>(span);
    std::string name = "second";
    for (const Unit& unit : units) {
        if (span >= unit.seconds) {
            count = static_cast<std::int64_t>(span / unit.seconds);
            name = unit.name;
            break;
        }
    }
    const std::string amount = std::to_string(count) + " " + name + (count == 1 ? "" : "s");
    // A date in the future reads like "Checked in 5 minutes".
    return "Checked " + (elapsed < 0 ? "in " + amount : amount + " ago");
}

}  // namespace corvane
