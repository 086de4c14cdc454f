// Where the views hand a web address to be opened in the user's browser: the desktop's handler in
// the application, a recording stand-in in tests.
#pragma once

#include <QUrl>
#include <memory>

namespace corvane {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Hands the address on; whether a browser opens it is the desktop's business.
    virtual void open(const QUrl& url) = 0;
};

class DesktopUrlOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override;
};

}  // namespace corvane
