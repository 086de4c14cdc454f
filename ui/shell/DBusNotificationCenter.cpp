/*
 * Posts notifications with asynchronous D-Bus calls and matches the server's signals to the
 * requests behind them. The reply to add() supplies the id under which a request is kept, and a
 * click or a close later removes that entry. This id map is what tells the program's own
 * notifications from others on the shared bus.
 */
#include "ui/shell/DBusNotificationCenter.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

namespace corvane {

DBusNotificationCenter::DBusNotificationCenter(QDBusConnection connection, QObject* parent)
    : QObject(parent), connection_(std::move(connection)) {
    // The empty service name accepts the signal from any sender, so the slots depend on the id
    // lookup.
    connection_.connect(QString(), QString::fromLatin1(path), QString::fromLatin1(interface),
                        QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    connection_.connect(QString(), QString::fromLatin1(path), QString::fromLatin1(interface),
                        QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
}

void DBusNotificationCenter::requestAuthorization(bool, bool) {}

void DBusNotificationCenter::add(const NotificationRequest& request) {
    if (!connection_.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       QString::fromLatin1(interface), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("oxel.tavernicolan.corvane"));
    if (!request.content.defaultSound) hints.insert(QStringLiteral("suppress-sound"), true);
    // Id 0 asks for a new notification, not a replacement, and -1 leaves the display time to the
    // server.
    call << QStringLiteral("Corvane") << uint(0) << QStringLiteral("oxel.tavernicolan.corvane")
         << QString::fromStdString(request.content.title) << QString::fromStdString(request.content.body)
         << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
    // The id is known only when the reply arrives, so the lambda carries a copy of the request
    // until then.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, request](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<uint> reply = *finished;
        if (!reply.isError()) posted_[reply.value()] = request;
        finished->deleteLater();
    });
}

void DBusNotificationCenter::actionInvoked(uint id, const QString& actionKey) {
    if (actionKey != QStringLiteral("default")) return;
    const auto found = posted_.find(id);
    if (found == posted_.end()) return;  // another program's notification, or one already answered
    // The request is copied out and erased before the handler runs, so a repeated signal for the
    // same id finds nothing.
    NotificationResponse response{found->second};
    posted_.erase(found);
    if (onResponse_) onResponse_(response);
}

void DBusNotificationCenter::notificationClosed(uint id, uint) { posted_.erase(id); }

}  // namespace corvane
