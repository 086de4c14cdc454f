// The desktop's notification service over D-Bus (org.freedesktop.Notifications): posts each
// request with a "default" action, and hands a click ("ActionInvoked" with "default") on one of
// its own notifications back as a response, once.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <functional>
#include <map>

#include "app/notifications/NotificationCenter.hpp"

namespace corvane {

class DBusNotificationCenter : public QObject, public NotificationCenter {
    Q_OBJECT

public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* interface = "org.freedesktop.Notifications";

    // Called on the Qt main thread when one of this centre's notifications is clicked.
    using ResponseHandler = std::function<void(const NotificationResponse&)>;

    explicit DBusNotificationCenter(QDBusConnection connection = QDBusConnection::sessionBus(),
                                    QObject* parent = nullptr);

    void setResponseHandler(ResponseHandler handler) { onResponse_ = std::move(handler); }

    // Nothing to ask on this desktop: the notification service shows what it is sent.
    void requestAuthorization(bool alert, bool sound) override;
    // Sends the request without waiting; a failed call posts nothing and is not reported.
    void add(const NotificationRequest& request) override;

    // Notifications posted and not yet clicked or closed.
    std::size_t pendingCount() const { return posted_.size(); }

private Q_SLOTS:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    QDBusConnection connection_;
    std::map<uint, NotificationRequest> posted_;
    ResponseHandler onResponse_;
};

}  // namespace corvane
