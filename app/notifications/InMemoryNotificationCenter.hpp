// A notification centre that keeps what it is given: the authorization questions and the posted
// requests. It serves tests and launches that show nothing on the desktop.
#pragma once

#include <mutex>
#include <vector>

#include "app/notifications/NotificationCenter.hpp"

namespace corvane {

class InMemoryNotificationCenter final : public NotificationCenter {
public:
    struct AuthorizationQuestion {
        bool alert = false;
        bool sound = false;
        bool operator==(const AuthorizationQuestion&) const = default;
    };

    void requestAuthorization(bool alert, bool sound) override {
        std::lock_guard guard(lock_);
        questions_.push_back({alert, sound});
    }
    void add(const NotificationRequest& request) override {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
    }
    std::vector<AuthorizationQuestion> authorizationQuestions() const {
        std::lock_guard guard(lock_);
        return questions_;
    }
    std::vector<NotificationRequest> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    mutable std::mutex lock_;
    std::vector<AuthorizationQuestion> questions_;
    std::vector<NotificationRequest> requests_;
};

}  // namespace corvane
