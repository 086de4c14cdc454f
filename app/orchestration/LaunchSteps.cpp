/*
 * Connects launch steps to AppModel methods. The lambdas capture nothing and get the state as an
 * argument, so they stay valid after this call returns.
 */
#include "app/orchestration/LaunchSteps.hpp"

namespace corvane {

void addCatalogAndTransferLaunchSteps(AppLaunchOrchestration& steps) {
    steps.draftFactory = [](AppModel& state, const ModelID& model) -> AppModel::ControllerPointer {
        // The lookup comes first because a controller is built from a catalog entry; a model
        // without one yields a null pointer.
        const auto entry = state.catalogEntry(model);
        return entry ? state.makeDownloadController(*entry) : nullptr;
    };
    steps.hasTransferRows = [](const AppModel& state) { return !state.transferPresentations().empty(); };
    steps.onInstalledReportChanged = [](AppModel& state, const DiscoveryReport& report) {
        state.installedReportDidChange(report);
    };
    steps.refreshQwen4Publication = [](AppModel& state) { state.refreshQwen4Publication(); };
    steps.restoreSavedDownloads = [](AppModel& state) { state.restoreSavedDownloadsIfNeeded(); };
    steps.refreshPublishedModels = [](AppModel& state) { state.refreshPublishedModels(); };
}

}  // namespace corvane
