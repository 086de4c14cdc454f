/*
 * Holds the fixed facts and rules about settings sections as pure functions, so the sidebar list,
 * the page headers and the selection logic draw on one source.
 */
#include "ui/shell/SettingsSections.hpp"

namespace corvane {

SettingsSectionLook settingsSectionLook(AppModel::SettingsSection section) {
    using Section = AppModel::SettingsSection;
    // There is no default label, so a compiler can warn when a new section lacks a case. The
    // return after the switch covers a value outside the enum, as a cast from an integer could
    // give.
    switch (section) {
        case Section::general:
            return {"General", "gearshape", CVColor::surface};
        case Section::storage:
            return {"Storage", "externaldrive", CVColor::surface};
        case Section::models:
            return {"Models", "square.stack.3d.up", CVColor::canvas};
        case Section::downloads:
            return {"Downloads", "arrow.down.circle", CVColor::canvas};
        case Section::about:
            return {"About", "info.circle", CVColor::surface};
    }
    return {"General", "gearshape", CVColor::surface};
}

std::vector<AppModel::SettingsSection> visibleSettingsSections(bool hasDownloadActivity) {
    std::vector<AppModel::SettingsSection> sections;
    // The order of allSettingsSections() is kept, so Downloads appears at its usual place when
    // activity starts.
    for (AppModel::SettingsSection section : AppModel::allSettingsSections()) {
        if (section == AppModel::SettingsSection::downloads && !hasDownloadActivity) continue;
        sections.push_back(section);
    }
    return sections;
}

AppModel::SettingsSection settingsSectionAfterDownloadActivity(AppModel::SettingsSection selected,
                                                               bool hasDownloadActivity) {
    if (!hasDownloadActivity && selected == AppModel::SettingsSection::downloads) {
        return AppModel::SettingsSection::models;
    }
    return selected;
}

}  // namespace corvane
