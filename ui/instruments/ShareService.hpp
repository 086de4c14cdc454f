// Sharing a run's record file on Linux: reveal it in the desktop's file manager or put it on the
// clipboard as a file; neither writes anything nor opens the file in another program.
#pragma once

#include <string>

namespace corvane {

class ShareService {
public:
    virtual ~ShareService() = default;
    // Asks the file manager to show the file selected in its folder.
    virtual void showInFileManager(const std::string& path) = 0;
    // Puts the file on the clipboard as a file reference (text/uri-list).
    virtual void copyFile(const std::string& path) = 0;
};

// org.freedesktop.FileManager1.ShowItems over the session bus, and the application clipboard.
class DesktopShareService final : public ShareService {
public:
    void showInFileManager(const std::string& path) override;
    void copyFile(const std::string& path) override;
};

}  // namespace corvane
