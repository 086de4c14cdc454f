/*
 * Turns a finished verification into a notification request that carries a settings section in its
 * userInfo, and reads that section back when the notification is clicked. The click is then handed
 * to the main executor, where the action given to setOnOpenModels runs.
 */
#include "app/notifications/UserNotificationAnnouncer.hpp"

#include "platform/text/Uuid.hpp"

namespace corvane {

std::shared_ptr<UserNotificationAnnouncer> UserNotificationAnnouncer::make(std::shared_ptr<NotificationCenter> center,
                                                                           MainExecutor& main) {
    // The constructor is private, so make_shared cannot reach it. Going through make ensures a
    // shared owner, without which weak_from_this in didReceive would yield an empty pointer.
    return std::shared_ptr<UserNotificationAnnouncer>(new UserNotificationAnnouncer(std::move(center), main));
}

void UserNotificationAnnouncer::requestAuthorization() {
    // The registry may mark the announcer as asked before it calls; the question itself is asked once.
    didRequestAuthorization = true;
    if (authorizationAsked_) return;
    authorizationAsked_ = true;
    center_->requestAuthorization(true, true);
}

void UserNotificationAnnouncer::announce(const VerificationAnnouncement& announcement) {
    NotificationRequest request;
    request.identifier = std::string(identifierPrefix) + Uuid::random().text();
    request.content.title = announcement.title;
    request.content.body = announcement.body;
    request.content.defaultSound = true;
    request.content.categoryIdentifier = std::string(categoryIdentifier);
    // didReceive looks for exactly this key and value; a request without them opens nothing.
    request.content.userInfo.emplace(std::string(settingsSectionKey), std::string(modelsSection));
    center_->add(request);
}

NotificationPresentationOptions UserNotificationAnnouncer::willPresent(const NotificationRequest&) const { return {}; }

void UserNotificationAnnouncer::didReceive(const NotificationResponse& response, std::function<void()> completion) {
    const auto& userInfo = response.request.content.userInfo;
    const auto section = userInfo.find(std::string(settingsSectionKey));
    // is_string comes first because get<std::string> throws on a JSON value of another type.
    const bool opensModels =
        section != userInfo.end() && section->second.is_string() && section->second.get<std::string>() == modelsSection;
    if (!opensModels) {
        if (completion) completion();
        return;
    }
    // A pending click does not keep the announcer alive. If it is gone by then, the action is
    // skipped but completion still runs.
    main_.async([weak = weak_from_this(), completion = std::move(completion)] {
        if (const auto self = weak.lock()) {
            // The action is read here, on the main executor, so a click runs the one set at that
            // moment.
            if (self->onOpenModels_) self->onOpenModels_();
        }
        if (completion) completion();
    });
}

}  // namespace corvane
