// Posts a desktop notification when a verification ends while Corvane is not frontmost, asks for
// permission to notify once per process, never presents a notification while Corvane is frontmost,
// and opens the Models settings when one of its notifications is clicked.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/installed/VerificationSeams.hpp"
#include "app/notifications/NotificationCenter.hpp"
#include "platform/concurrency/MainExecutor.hpp"

namespace corvane {

class UserNotificationAnnouncer final : public VerificationAnnouncing,
                                        public std::enable_shared_from_this<UserNotificationAnnouncer> {
public:
    static constexpr std::string_view categoryIdentifier = "corvane.verification";
    static constexpr std::string_view identifierPrefix = "corvane.verification.";
    static constexpr std::string_view settingsSectionKey = "corvane.settingsSection";
    static constexpr std::string_view modelsSection = "Models";

    // `main` must outlive the announcer's pending clicks.
    static std::shared_ptr<UserNotificationAnnouncer> make(std::shared_ptr<NotificationCenter> center,
                                                           MainExecutor& main);

    // Main executor only. Called when a verification notification is clicked; absent at creation.
    void setOnOpenModels(std::function<void()> action) { onOpenModels_ = std::move(action); }

    // Asks the centre for alerts and sounds the first time only; later calls do nothing.
    void requestAuthorization() override;
    // Posts one notification at once under a new identifier.
    void announce(const VerificationAnnouncement& announcement) override;

    // The centre asks how to present a notification while Corvane is frontmost: not at all.
    NotificationPresentationOptions willPresent(const NotificationRequest& request) const;
    // A click: when the notification carries the Models section, onOpenModels runs on the main
    // executor; `completion` runs last in every case (on the main executor after the action,
    // else on the calling thread).
    void didReceive(const NotificationResponse& response, std::function<void()> completion);

private:
    UserNotificationAnnouncer(std::shared_ptr<NotificationCenter> center, MainExecutor& main)
        : center_(std::move(center)), main_(main) {}

    std::shared_ptr<NotificationCenter> center_;
    MainExecutor& main_;
    std::function<void()> onOpenModels_;
    bool authorizationAsked_ = false;
};

}  // namespace corvane
