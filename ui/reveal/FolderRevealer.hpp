// Showing a folder in the desktop's file manager. Only a real directory is shown (never a file, a
// link or a launcher planted at the path, which a plain URL open would open or run): through the
// file manager's D-Bus interface, and through the desktop's URL opener only when that call fails.
#pragma once

#include <QDBusConnection>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>

class QObject;

namespace corvane {

class FolderRevealer {
public:
    virtual ~FolderRevealer() = default;
    virtual void reveal(const std::string& path) = 0;
};

class FileManagerFolderRevealer : public FolderRevealer {
public:
    using OpenURL = std::function<bool(const QUrl&)>;
    enum class Outcome { requested, openedByURL, refused };

    // The session bus and the desktop's URL opener unless told otherwise.
    FileManagerFolderRevealer();
    FileManagerFolderRevealer(QDBusConnection bus, OpenURL fallback);
    ~FileManagerFolderRevealer() override;

    void reveal(const std::string& path) override { revealFolder(path); }
    // `requested` once the file manager was asked (its failure falls back to the URL opener later).
    Outcome revealFolder(const std::string& path);

    // The path names a directory itself, not a link to one.
    static bool isRealDirectory(const std::string& path);

private:
    QDBusConnection bus_;
    OpenURL fallback_;
    std::unique_ptr<QObject> context_;
};

}  // namespace corvane
