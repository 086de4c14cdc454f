// The D-Bus notification poster against a fake notification server on a private bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QProcess>

#include <vector>

#include "ui/shell/DBusNotificationCenter.hpp"

namespace corvane {
namespace {

// Answers Notify with ids 7, 8, ... and records each call's arguments.
class ShellFakeNotificationServer : public QDBusVirtualObject {
public:
    std::vector<QList<QVariant>> calls;
    // Incremented once per answered Notify, so the first notification of a test has id 7 and a
    // repeated one 8. The signals sent later rely on these numbers.
    uint nextId = 7;

    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false tells Qt that the message was not handled, so any other method gets an
        // error reply and is not recorded in calls.
        if (message.member() != QStringLiteral("Notify")) return false;
        calls.push_back(message.arguments());
        // The id must travel as an unsigned 32-bit integer, the type Notify returns. The uint type
        // of nextId gives the variant that type.
        connection.send(message.createReply(QVariant::fromValue(nextId++)));
        return true;
    }
};

// A private session bus for one test: dbus-daemon started here and stopped at the end.
struct ShellPrivateBus {
    QProcess daemon;
    QString address;

    ShellPrivateBus() {
        // With --nofork the daemon stays the direct child of this QProcess, so the destructor can
        // stop it. With --print-address it writes its address to standard output, where the
        // constructor reads it.
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        // If the program is missing or prints nothing, the address stays empty. A constructor
        // cannot use ASSERT macros, so the test checks the address itself.
        if (daemon.waitForStarted() && daemon.waitForReadyRead()) {
            address = QString::fromLocal8Bit(daemon.readLine()).trimmed();
        }
    }
    ~ShellPrivateBus() {
        daemon.terminate();
        // Waiting lets the daemon exit before the QProcess member is destroyed, which would
        // otherwise kill a process that is still running.
        daemon.waitForFinished();
    }
};

// Runs the event loop until `done` holds; fails the wait (not a timing check) after a long guard.
template <class Done>
bool shellPumpUntil(Done done) {
    QDeadlineTimer guard(20000);
    while (!done() && !guard.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asks once more after the loop, so a condition met by the last round of events counts even if
    // the guard expired meanwhile.
    return done();
}

TEST(ShellNotifications, DefaultActionOnOurNotificationOpensModelsOnce) {
    ShellPrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    // Server and poster have separate connections with names of their own, so they are two peers
    // and their traffic passes through the daemon as it would between two processes. Both are
    // served by this thread's event loop, which is why each wait has to pump events.
    QDBusConnection serverBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("shell-fake-server"));
    QDBusConnection clientBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("shell-poster"));
    ASSERT_TRUE(serverBus.isConnected());
    ShellFakeNotificationServer server;
    // The object is registered before the service name is claimed, so a caller that finds the name
    // also finds something answering at the path.
    ASSERT_TRUE(serverBus.registerVirtualObject(QString::fromLatin1(DBusNotificationCenter::path), &server));
    ASSERT_TRUE(serverBus.registerService(QString::fromLatin1(DBusNotificationCenter::service)));

    {
        // The inner scope destroys the poster before its connection is closed below.
        DBusNotificationCenter center(clientBus);
        int opens = 0;
        center.setResponseHandler([&opens](const NotificationResponse& response) {
            if (response.request.identifier == "corvane.verification.1") ++opens;
        });
        NotificationRequest request;
        request.identifier = "corvane.verification.1";
        request.content.title = "Verification finished";
        request.content.body = "Kimi K3 is verified.";
        center.add(request);
        // The signals below name id 7, so the test first waits until the poster counts the
        // notification as pending.
        ASSERT_TRUE(shellPumpUntil([&] { return center.pendingCount() == 1; }));
        ASSERT_EQ(server.calls.size(), 1u);
        // Notify's arguments are positional: index 3 is the summary and index 5 the action list,
        // which alternates keys and labels. The key "default" stands for a click on the
        // notification itself.
        EXPECT_EQ(server.calls[0].at(3).toString(), QStringLiteral("Verification finished"));
        EXPECT_EQ(server.calls[0].at(5).toStringList(),
                  (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));

        auto emitSignal = [&](const QString& name, const QList<QVariant>& arguments) {
            QDBusMessage signal =
                QDBusMessage::createSignal(QString::fromLatin1(DBusNotificationCenter::path),
                                           QString::fromLatin1(DBusNotificationCenter::interface), name);
            signal.setArguments(arguments);
            // Sent from the connection that owns the service name and without a destination, so
            // the bus broadcasts it to whoever has subscribed.
            serverBus.send(signal);
        };
        // Another action key, another program's id, then our click twice: one open.
        emitSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(7u), QStringLiteral("snooze")});
        emitSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(99u), QStringLiteral("default")});
        // The first click takes the notification off the pending list, so the second finds no
        // match for id 7 and must not call the handler.
        emitSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(7u), QStringLiteral("default")});
        emitSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(7u), QStringLiteral("default")});
        ASSERT_TRUE(shellPumpUntil([&] { return center.pendingCount() == 0; }));
        // A round trip through the bus after the signals: every one of them has arrived.
        center.add(request);
        // The bus keeps the order of one sender's messages. The reply to this second Notify leaves
        // the server after the four signals, so once it has been counted the duplicate click has
        // also been delivered, and opens can be checked without a delay.
        ASSERT_TRUE(shellPumpUntil([&] { return center.pendingCount() == 1; }));
        EXPECT_EQ(opens, 1);
    }
    serverBus.unregisterService(QString::fromLatin1(DBusNotificationCenter::service));
    // Qt keeps named connections for the whole process until they are disconnected, so a later
    // test using the same name would get this one back.
    QDBusConnection::disconnectFromBus(QStringLiteral("shell-fake-server"));
    QDBusConnection::disconnectFromBus(QStringLiteral("shell-poster"));
}

TEST(ShellNotifications, NoBusPostsNothingAndDoesNotFail) {
    // No socket exists at this path, so the connection object is created but not connected. Both
    // calls must then return quietly and leave nothing pending.
    DBusNotificationCenter center(
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("shell-no-bus")));
    center.requestAuthorization(true, true);
    center.add(NotificationRequest{"x", {}});
    EXPECT_EQ(center.pendingCount(), 0u);
    QDBusConnection::disconnectFromBus(QStringLiteral("shell-no-bus"));
}

}  // namespace
}  // namespace corvane
