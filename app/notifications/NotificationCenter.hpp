// The desktop's notification centre as the announcer sees it: ask once for permission to show
// alerts with sounds, and post a notification at once. The desktop poster (D-Bus) and the
// in-memory centre of tests and previews implement it.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

struct NotificationContent {
    std::string title;
    std::string body;
    bool defaultSound = false;
    std::string categoryIdentifier;
    // Values as the poster carries them; a click hands them back unchanged.
    std::map<std::string, nlohmann::json> userInfo;
    bool operator==(const NotificationContent&) const = default;
};

// A notification delivered at once (there is no trigger).
struct NotificationRequest {
    std::string identifier;
    NotificationContent content;
    bool operator==(const NotificationRequest&) const = default;
};

// What the user did with a delivered notification (a click): the request it answers.
struct NotificationResponse {
    NotificationRequest request;
};

// How a notification is presented while Corvane is frontmost; empty is not at all.
struct NotificationPresentationOptions {
    bool banner = false;
    bool list = false;
    bool sound = false;
    bool empty() const noexcept { return !banner && !list && !sound; }
    bool operator==(const NotificationPresentationOptions&) const = default;
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // The answer and any failure are the centre's business; nothing comes back.
    virtual void requestAuthorization(bool alert, bool sound) = 0;
    // Posts the request; a failure is not reported.
    virtual void add(const NotificationRequest& request) = 0;
};

}  // namespace corvane
