/*
 * Hands a file to the desktop as a file URL, either in a session bus call to the file manager or
 * as clipboard data.
 */
#include "ui/instruments/ShareService.hpp"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace corvane {

namespace {

QUrl shareFileUrl(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }

}  // namespace

void DesktopShareService::showInFileManager(const std::string& path) {
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    message << QStringList{shareFileUrl(path).toString(QUrl::FullyEncoded)} << QString();
    // Fire and forget: a desktop without a file manager service simply shows nothing.
    QDBusConnection::sessionBus().send(message);
}

void DesktopShareService::copyFile(const std::string& path) {
    // Not deleted here, because setMimeData passes ownership to the clipboard.
    auto* data = new QMimeData();
    data->setUrls({shareFileUrl(path)});
    QGuiApplication::clipboard()->setMimeData(data);
}

}  // namespace corvane
