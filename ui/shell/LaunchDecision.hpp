// What the application entry decides before it builds anything: whether this is a refused review
// launch, and the one-time removal of window state that earlier layouts saved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/UserDefaults.hpp"

namespace corvane {

inline constexpr std::string_view reviewPreviewOption = "-CorvaneReviewPreview";
inline constexpr std::string_view windowRestorationMigrationVersionKey = "corvane.windowRestorationMigrationVersion";

// True when an argument after the program path begins with "-CorvaneReviewPreview".
bool isReviewPreviewLaunch(const std::vector<std::string>& arguments);

// Removes the old layout's saved window frames and panel keys once per defaults store, then
// records version 1. A review launch changes nothing.
void migrateWindowRestoration(bool isReviewLaunch, UserDefaults& defaults);

}  // namespace corvane
