/*
 * Supplies the About page's fixed texts, its link addresses and the version and build it shows.
 * Build-time macros become optionals, so an unset value stays apart from real text until
 * shownValue turns it into a dash. The addresses are put together from the same host and
 * repository constants that are shown to the user, so changing a constant changes both.
 */
#include "ui/about/AboutFacts.hpp"

#include "storage/core/BuildInfo.hpp"

namespace corvane {

#ifndef CORVANE_BUNDLE_SHORT_VERSION
#define CORVANE_BUNDLE_SHORT_VERSION ""
#endif
#ifndef CORVANE_BUNDLE_VERSION
#define CORVANE_BUNDLE_VERSION ""
#endif

namespace {
// Maps an empty setting to nullopt, so later code tests only for presence. The pointer must not be
// null, as it goes straight into a std::string.
std::optional<std::string> aboutBuildSetting(const char* value) {
    const std::string text(value);
    if (text.empty()) return std::nullopt;
    return text;
}
}  // namespace

AboutBuildValues AboutBuildValues::compiled() {
    AboutBuildValues values{aboutBuildSetting(CORVANE_BUNDLE_SHORT_VERSION), aboutBuildSetting(CORVANE_BUNDLE_VERSION)};
    // Without a build number of its own, the build is the source revision it was made from.
    if (!values.build && BuildInfo::gitRevision() != "unknown") values.build = std::string(BuildInfo::gitRevision());
    return values;
}

const QString AboutFacts::productName = QStringLiteral("Corvane");
const QString AboutFacts::tagline =
    QStringLiteral("Run large models on this device, streaming their weights from disk.");
const QString AboutFacts::storageNote =
    QStringLiteral("Conversations stay in Corvane's app data. Model files stay in folders you choose.");
const QString AboutFacts::iconCredit = QStringLiteral(
    "The publisher marks beside each model come from Lobe Icons, used under the MIT licence. Publisher names and "
    "logos remain trademarks of their owners and appear here only to identify their models.");
const QString AboutFacts::websiteHost = QStringLiteral("corvane.app");
const QString AboutFacts::iconSetShown = QStringLiteral("github.com/lobehub/lobe-icons");

QString AboutFacts::shownValue(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QStringLiteral("\u2014");
}

// Built once, on first use.
QUrl AboutFacts::websiteURL() {
    // websiteHost is itself initialised at run time, so the first call must not come from another
    // file's static initialiser, which could run before it.
    static const QUrl url(QStringLiteral("https://") + websiteHost);
    return url;
}

QUrl AboutFacts::privacyURL() {
    static const QUrl url(QStringLiteral("https://") + websiteHost + QStringLiteral("/privacy"));
    return url;
}

QUrl AboutFacts::termsURL() {
    static const QUrl url(QStringLiteral("https://") + websiteHost + QStringLiteral("/terms"));
    return url;
}

QUrl AboutFacts::iconSetURL() {
    static const QUrl url(QStringLiteral("https://") + iconSetShown);
    return url;
}

}  // namespace corvane
