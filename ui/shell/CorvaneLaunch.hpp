// The launch steps of the application entry: read the arguments and environment, decide whether
// this is a refused review launch, clear old window state once, build the central state (live, or
// refused without touching the user's data) and the update checker.
#pragma once

#include <memory>

#include "app/state/AppLaunchEnvironment.hpp"
#include "app/state/AppModel.hpp"
#include "ui/shell/SoftwareUpdater.hpp"

namespace corvane {

struct CorvaneLaunch {
    bool isReviewLaunch = false;
    std::shared_ptr<AppModel> model;
    std::unique_ptr<SoftwareUpdater> updater;
};

struct CorvaneUpdateInputs {
    // The build's feed and key; SoftwareUpdater::buildConfiguration's by default.
    std::optional<SoftwareUpdaterConfiguration> configuration;
    std::shared_ptr<HTTPTransport> transport;
    SoftwareUpdater::Completion onOutcome;
};

// True for a test-host environment or a "-CorvaneReviewPreview" argument.
bool isReviewLaunch(const AppLaunchEnvironment& environment);

CorvaneLaunch launchCorvane(AppLaunchEnvironment environment, CorvaneUpdateInputs update);

}  // namespace corvane
