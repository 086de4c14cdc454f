/*
 * Builds the two update rows and keeps them in step with a SoftwareUpdater it borrows. User
 * actions go straight to the updater, and refresh() then re-reads its state into the switch, the
 * button and the figure, so the widgets hold no update state of their own. The same refresh() runs
 * when the updater announces a change, which is how the end of a background check reaches the
 * screen.
 */
#include "ui/shell/SoftwareUpdateSection.hpp"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/design/CVColor.hpp"
#include "ui/kit/CVSwitchToggle.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/shell/SettingRow.hpp"

namespace corvane {

std::string softwareUpdateCaption(SoftwareUpdaterState state, const std::string& host) {
    switch (state) {
        case SoftwareUpdaterState::running:
            return "Corvane asks " + host +
                   " once a day whether a newer signed build exists. Nothing about this computer or your "
                   "conversations is sent.";
        case SoftwareUpdaterState::unsignedBuild:
            return "This build carries no update-signing key, so it cannot verify a downloaded update. Updates are "
                   "disabled.";
        case SoftwareUpdaterState::notThisLaunch:
            return "Updates are disabled in this launch mode so a review build cannot change the installed app.";
    }
    // Reached only if state holds a value outside the enumerators handled above; the caption is
    // then empty.
    return {};
}

std::string softwareUpdateFigure(SoftwareUpdaterState state, std::optional<SystemTime> lastCheck, SystemTime now) {
    // The date is ignored unless the updater is running, so a build that cannot check never reads
    // "Never checked".
    if (state != SoftwareUpdaterState::running) return "Unavailable in this build";
    return SoftwareUpdater::lastCheckText(lastCheck, now);
}

SoftwareUpdateSection::SoftwareUpdateSection(SoftwareUpdater& updater, const std::string& host, QWidget* parent)
    : QWidget(parent), updater_(updater) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* toggle = new CVSwitchToggle(QString(), QStringLiteral("Automatically check for updates"));
    switch_ = toggle;
    column->addWidget(new SettingRow(QStringLiteral("Automatically check for updates"),
                                     QString::fromStdString(softwareUpdateCaption(updater_.state(), host)), toggle,
                                     this));
    // Writes only from the user's toggle; refresh() sets the value under a signal blocker.
    connect(toggle, &QAbstractButton::toggled, this, [this](bool on) {
        updater_.setAutomaticallyChecksForUpdates(on);
        refresh();
    });

    auto* controls = new QWidget;
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    checkNow_ = new CVButton(QStringLiteral("Check now"), CVButtonKind::outline);
    row->addWidget(checkNow_);
    figure_ = new SettingFigure(QString(), CVColor::inkSecondary);
    row->addWidget(figure_);
    row->addStretch(1);
    column->addWidget(new SettingRow(QStringLiteral("Check for updates"), std::nullopt, controls, this));
    // The result of checkForUpdates() is not needed: refresh() reads canCheckForUpdates(), which
    // is false while the check runs, so the button greys out at once.
    connect(checkNow_, &QAbstractButton::clicked, this, [this] {
        updater_.checkForUpdates();
        refresh();
    });
    // A check that ends re-enables "Check now" and shows its date; the updater tells on the main
    // executor, where this section lives.
    updaterObserver_ = updater_.observation().addObserver([this] { refresh(); });
    // The switch, the button and the empty figure get their first real values here.
    refresh();
}

// The observer captures this, so it has to be removed before the widget goes; the updater lives
// longer and would otherwise call into a destroyed section.
SoftwareUpdateSection::~SoftwareUpdateSection() { updater_.observation().removeObserver(updaterObserver_); }

void SoftwareUpdateSection::refresh() {
    {
        // setChecked() emits toggled when the value changes, and the handler would write the value
        // back and call refresh() again. The inner scope ends the blocking before the remaining
        // widgets are updated.
        const QSignalBlocker blocker(switch_);
        switch_->setCheckable(true);
        switch_->setChecked(updater_.automaticallyChecksForUpdates());
    }
    // When not running, the automatic setting also reads as false, so the switch shows off and
    // cannot be moved.
    switch_->setEnabled(updater_.state() == SoftwareUpdaterState::running);
    checkNow_->setEnabled(updater_.canCheckForUpdates());
    figure_->setText(QString::fromStdString(
        softwareUpdateFigure(updater_.state(), updater_.lastUpdateCheckDate(), std::chrono::system_clock::now())));
}

}  // namespace corvane
