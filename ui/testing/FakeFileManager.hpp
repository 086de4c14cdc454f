// A private session bus (a dbus-daemon of its own) with a stand-in desktop file manager that
// records the folders it is asked to show.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStringList>
#include <optional>

namespace corvane::model_page_testing {

// Runs a dbus-daemon as a child process, opens named connections to it, and answers ShowFolders
// messages by keeping their folder list. A test checks isRunning() before it connects, registers
// the file manager on such a connection, and reads shown once the message has been handled. The
// bus object has to outlive the use of its connections, since its destructor closes them.
class FakeFileManager : public QDBusVirtualObject {
public:
    std::vector<QStringList> shown;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false leaves the message unhandled, and QtDBus then answers the caller with an
        // error.
        if (message.member() != "ShowFolders") return false;
        shown.push_back(message.arguments().value(0).toStringList());
        // Without this reply a caller that waits for an answer would sit until its timeout.
        connection.send(message.createReply());
        return true;
    }
};

class PrivateSessionBus {
public:
    PrivateSessionBus() {
        // --nofork keeps the daemon as this QProcess's own child, so kill() reaches it, and
        // --print-address=1 writes the bus address to standard output, where readLine() picks it
        // up.
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        // On a failed start or no output address_ stays empty, which is what isRunning() reports.
        if (!daemon_.waitForStarted() || !daemon_.waitForReadyRead()) return;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateSessionBus() {
        for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
        daemon_.kill();
        daemon_.waitForFinished();
    }
    bool isRunning() const { return !address_.isEmpty(); }
    QDBusConnection connect(const QString& name) {
        names_.push_back(name);
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

}  // namespace corvane::model_page_testing
