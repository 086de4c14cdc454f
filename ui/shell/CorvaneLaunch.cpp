#include "ui/shell/CorvaneLaunch.hpp"

#include "ui/shell/LaunchDecision.hpp"

namespace corvane {

bool isReviewLaunch(const AppLaunchEnvironment& environment) {
    return AppModel::runsAsTestHost(environment.environment) || isReviewPreviewLaunch(environment.arguments);
}

CorvaneLaunch launchCorvane(AppLaunchEnvironment environment, CorvaneUpdateInputs update) {
    CorvaneLaunch launch;
    launch.isReviewLaunch = isReviewLaunch(environment);
    std::shared_ptr<UserDefaults> defaults = environment.userDefaults;
    if (defaults) migrateWindowRestoration(launch.isReviewLaunch, *defaults);
    if (launch.isReviewLaunch) {
        // Nothing of the user's: the refused state keeps its defaults in memory and opens no store.
        launch.model = AppModel::makeLaunchRefusal(environment.context);
    } else {
        launch.model = AppModel::makeLive(std::move(environment));
    }
    SoftwareUpdaterConfiguration configuration =
        update.configuration ? *update.configuration : SoftwareUpdater::buildConfiguration(launch.isReviewLaunch);
    configuration.isReviewLaunch = launch.isReviewLaunch;
    std::shared_ptr<HTTPTransport> transport = update.transport;
    if (!transport && !launch.isReviewLaunch && configuration.feedURL) transport = SoftwareUpdater::makeFeedTransport();
    // Automatic checks keep their state beside the user's other defaults; a review launch gets none.
    // The views hear of the updater's changes on the main executor, as of the central state's.
    launch.updater = std::make_unique<SoftwareUpdater>(
        std::move(configuration), std::move(transport), launch.isReviewLaunch ? nullptr : defaults,
        std::move(update.onOutcome), nullptr, launch.model->context().executors.main);
    return launch;
}

}  // namespace corvane
