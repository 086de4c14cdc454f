/*
 * Passes addresses to Qt's desktop services and ignores the returned success flag.
 */
#include "ui/about/UrlOpener.hpp"

#include <QDesktopServices>

namespace corvane {

void DesktopUrlOpener::open(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace corvane
