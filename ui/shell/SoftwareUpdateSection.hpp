// The general settings' software-update rows: the automatic-check switch with a caption that words
// the updater's state, and "Check now" beside the last check (or why checks are unavailable).
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>

#include "platform/json/DateText.hpp"
#include "ui/shell/SoftwareUpdater.hpp"

class QAbstractButton;

namespace corvane {

class SettingFigure;

// The automatic-check row's caption for a state; `host` is the feed's host name.
std::string softwareUpdateCaption(SoftwareUpdaterState state, const std::string& host);
// The figure beside "Check now".
std::string softwareUpdateFigure(SoftwareUpdaterState state, std::optional<SystemTime> lastCheck, SystemTime now);

class SoftwareUpdateSection : public QWidget {
public:
    // `updater` must outlive the section; `host` names the feed's host in the caption.
    SoftwareUpdateSection(SoftwareUpdater& updater, const std::string& host, QWidget* parent = nullptr);
    ~SoftwareUpdateSection() override;

    // Re-reads the updater (after a check ends or the switch changed).
    void refresh();

    QAbstractButton* automaticSwitch() const { return switch_; }
    QAbstractButton* checkNow() const { return checkNow_; }
    SettingFigure* figure() const { return figure_; }

private:
    SoftwareUpdater& updater_;
    QAbstractButton* switch_ = nullptr;
    QAbstractButton* checkNow_ = nullptr;
    SettingFigure* figure_ = nullptr;
    std::uint64_t updaterObserver_ = 0;
};

}  // namespace corvane
