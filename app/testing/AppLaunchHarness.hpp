// A live launch over a temporary home: its own data, configuration and cache folders reached only
// through the injected environment, in-memory user defaults, an offline hub transport, an
// in-memory notification centre, no volume watcher, and orchestration steps that record their calls.
#pragma once

#include <map>
#include <sstream>

#include "app/notifications/InMemoryNotificationCenter.hpp"
#include "app/state/AppLaunchEnvironment.hpp"
#include "app/testing/AppStateHarness.hpp"
#include "hub/testing/InProcessTransport.hpp"

namespace corvane::testing {

// The environment's callbacks capture this object and point at its members, so a harness must stay
// at one address and outlive whatever was launched from it.
struct AppLaunchHarness {
    ManualMainExecutor main;
    std::shared_ptr<CountedWorkers> workers = std::make_shared<CountedWorkers>();
    TemporaryFolder home{"corvane-app-launch-"};
    // Looked up at each request, so a test can change or erase a variable after the environment is
    // built.
    std::map<std::string, std::string> variables;
    std::shared_ptr<InMemoryUserDefaults> userDefaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<InMemoryNotificationCenter> notifications = std::make_shared<InMemoryNotificationCenter>();
    std::ostringstream probeOutput;
    // Read afresh at each clock call; assigning a later value moves the launched application's
    // time forward.
    SystemTime now = SystemTime(std::chrono::seconds(1'900'000'000));
    // The orchestration steps that ran, in order.
    std::vector<std::string> steps;
    // Stays null until the launch installs its announcer; holding it here keeps the announcer
    // alive for the test.
    std::shared_ptr<UserNotificationAnnouncer> delegate;
    std::shared_ptr<AppModel> model;

    AppLaunchHarness() {
        variables["HOME"] = home.path() + "/home";
        variables["XDG_DATA_HOME"] = home.path() + "/data";
        variables["XDG_CACHE_HOME"] = home.path() + "/cache";
        variables["XDG_CONFIG_HOME"] = home.path() + "/config";
    }
    // The model goes first, so work queued by its teardown is still run while the executor, the
    // workers and the temporary folder exist.
    ~AppLaunchHarness() {
        model.reset();
        settleMainAndWorkers(main, *workers);
    }

    // Must stay under the XDG_DATA_HOME value set in the constructor; a test that changes that
    // variable can no longer rely on this path.
    std::string dataFolder() const { return home.path() + "/data/oxel.tavernicolan.corvane"; }
    std::string cacheFile() const { return home.path() + "/cache/corvane/model-catalog.json"; }

    AppLaunchEnvironment environment(std::vector<std::string> arguments = {"corvane"}) {
        AppLaunchEnvironment launch;
        launch.arguments = std::move(arguments);
        // A name missing from the map gives nullopt and does not fall back to the process
        // environment, which keeps the developer's own folders out of a test.
        launch.environment = [this](const std::string& name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        };
        launch.userDefaults = userDefaults;
        launch.catalogCachePath = cacheFile();
        launch.context.executors = MainTaskExecutors{&main, workers};
        launch.context.now = [this] { return now; };
        launch.context.currentDevice = [] {
            DeviceProfile profile;
            // 64 shifted left by 30 is 68,719,476,736 bytes, or 64 GiB, the same on each machine
            // that runs the tests.
            profile.processMemoryBudgetBytes = 64ull << 30;
            return profile;
        };
        launch.makeTransport = [] {
            // Each request throws, so a launch sees a failed connection, not an HTTP error status.
            return std::make_shared<InProcessTransport>(
                [](const HTTPRequest&) -> HTTPResponse { throw std::runtime_error("offline"); });
        };
        launch.applicationIsFrontmost = [] { return true; };
        launch.notificationCenter = notifications;
        launch.setNotificationDelegate = [this](const std::shared_ptr<UserNotificationAnnouncer>& announcer) {
            delegate = announcer;
        };
        launch.makeVolumeMonitor = [] { return std::shared_ptr<VolumeChangeMonitor>(); };
        launch.probeOutput = &probeOutput;
        launch.makeProbeReport = [] {
            DeviceCapabilityProbeReport report;
            report.machineIdentifier = "test machine";
            report.osName = "Linux";
            return report;
        };
        // The four steps are replaced by recorders: none of their real work happens, and a test
        // compares the steps list with the order it expects.
        AppLaunchOrchestration& orchestration = launch.orchestration;
        orchestration.refreshQwen4Publication = [this](AppModel&) { steps.push_back("qwen4"); };
        orchestration.restoreSavedDownloads = [this](AppModel&) { steps.push_back("restore"); };
        orchestration.refreshPublishedModels = [this](AppModel&) { steps.push_back("published"); };
        orchestration.startFirstChat = [this](AppModel&) { steps.push_back("first chat"); };
        return launch;
    }

    // A second call builds the new model before the previous one is released, and the recorded
    // steps carry on from the first launch.
    std::shared_ptr<AppModel> launch(std::vector<std::string> arguments = {"corvane"}) {
        model = AppModel::makeLive(environment(std::move(arguments)));
        return model;
    }

    void settle() { settleMainAndWorkers(main, *workers); }
};

}  // namespace corvane::testing
