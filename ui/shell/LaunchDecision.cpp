/*
 * Scans the launch arguments for the review option, and clears outdated window state from the
 * defaults behind a version mark.
 */
#include "ui/shell/LaunchDecision.hpp"

#include <algorithm>
#include <set>

namespace corvane {

bool isReviewPreviewLaunch(const std::vector<std::string>& arguments) {
    // The program path is skipped; an empty list has none, so the offset must then be 0. A prefix
    // is enough, so the option with a suffix also counts.
    return std::any_of(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(),
                       [](const std::string& argument) { return argument.starts_with(reviewPreviewOption); });
}

namespace {
bool isOldWindowFrameKey(const std::string& key) {
    // The prefix alone would also match frames of other windows, hence the two further fragments.
    const bool framePrefix = key.starts_with("NSWindow Frame ") || key.starts_with("NSSplitView Subview Frames ");
    return framePrefix && key.find("CorvaneApp.RootView") != std::string::npos &&
           key.find("-AppWindow-") != std::string::npos;
}
}  // namespace

void migrateWindowRestoration(bool isReviewLaunch, UserDefaults& defaults) {
    if (isReviewLaunch) return;
    // A key holding another type than an integer counts as absent, so the migration runs.
    if (defaults.integer(windowRestorationMigrationVersionKey).value_or(0) > 0) return;
    std::set<std::string> doomed;
    // Keys are gathered first and removed afterwards, so the store does not change during this
    // loop.
    for (const std::string& key : defaults.keys()) {
        if (isOldWindowFrameKey(key)) doomed.insert(key);
    }
    for (std::string_view key : {"corvane.window.panelAttached", "corvane.window.widthWithoutPanel"}) {
        if (defaults.value(key)) doomed.insert(std::string(key));
    }
    for (const std::string& key : doomed) defaults.remove(key);
    // Written last: a run that ends before this line is repeated at the next launch.
    defaults.setInteger(windowRestorationMigrationVersionKey, 1);
}

}  // namespace corvane
