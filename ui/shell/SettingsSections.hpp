// The settings window's sections as its sidebar lists them: title, symbol and page background per
// section, the visible list (Downloads only while there is download activity), and the selection
// kept when that activity ends.
#pragma once

#include <string>
#include <vector>

#include "app/state/AppModel.hpp"
#include "ui/design/CVColor.hpp"

namespace corvane {

struct SettingsSectionLook {
    std::string title;
    std::string systemImage;
    CVDynamicColor background;
};

SettingsSectionLook settingsSectionLook(AppModel::SettingsSection section);

std::vector<AppModel::SettingsSection> visibleSettingsSections(bool hasDownloadActivity);

// The selection after download activity changed to `hasDownloadActivity`: Downloads falls back to
// Models when the activity ends; every other case keeps the selection.
AppModel::SettingsSection settingsSectionAfterDownloadActivity(AppModel::SettingsSection selected,
                                                               bool hasDownloadActivity);

}  // namespace corvane
