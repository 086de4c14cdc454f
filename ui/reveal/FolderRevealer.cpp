/*
 * Checks that a path is a directory, then asks the file manager over D-Bus to show it, without
 * waiting for the reply. The URL opener steps in at once when the bus is not connected, or later
 * when the call returns an error.
 */
#include "ui/reveal/FolderRevealer.hpp"

#include <sys/stat.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QObject>
#include <QStringList>

namespace corvane {

FileManagerFolderRevealer::FileManagerFolderRevealer()
    : FileManagerFolderRevealer(QDBusConnection::sessionBus(),
                                [](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}

FileManagerFolderRevealer::FileManagerFolderRevealer(QDBusConnection bus, OpenURL fallback)
    : bus_(std::move(bus)), fallback_(std::move(fallback)), context_(std::make_unique<QObject>()) {}

FileManagerFolderRevealer::~FileManagerFolderRevealer() = default;

bool FileManagerFolderRevealer::isRealDirectory(const std::string& path) {
    // c_str() ends at the first NUL, so a path containing one would be checked under a shorter
    // name.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat facts {};
    // Unlike stat, lstat reports on a link itself, so a path naming a link to a directory is
    // refused.
    if (::lstat(path.c_str(), &facts) != 0) return false;
    return S_ISDIR(facts.st_mode);
}

FileManagerFolderRevealer::Outcome FileManagerFolderRevealer::revealFolder(const std::string& path) {
    if (!isRealDirectory(path)) return Outcome::refused;
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
    if (!bus_.isConnected()) {
        if (fallback_) fallback_(url);
        return Outcome::openedByURL;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowFolders");
    call << QStringList{url.toString(QUrl::FullyEncoded)} << QString();
    // The watcher belongs to context_, so destroying the revealer drops pending replies and their
    // fallback.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), context_.get());
    // The lambda holds its own copy and needs nothing from this object.
    OpenURL fallback = fallback_;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                     [watcher, fallback, url](QDBusPendingCallWatcher*) {
                         if (watcher->isError() && fallback) fallback(url);
                         watcher->deleteLater();
                     });
    return Outcome::requested;
}

}  // namespace corvane
