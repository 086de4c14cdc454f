// The About page's fixed facts: this build's version and build (build-time values, the source
// revision standing for an unset build number, "—" when neither is known), the product web site and the icon set's source, all secure addresses.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>
#include <string>

namespace corvane {

struct AboutBuildValues {
    std::optional<std::string> version;
    std::optional<std::string> build;

    // The values this binary was built with (an empty build setting counts as none; without one the
    // build is the source revision the binary was configured from, when it is known).
    static AboutBuildValues compiled();
};

struct AboutFacts {
    static const QString productName;
    static const QString tagline;
    static const QString storageNote;
    static const QString iconCredit;
    // The web site's host, shown without scheme; the icon set's repository, shown without scheme.
    static const QString websiteHost;
    static const QString iconSetShown;

    // The value shown for a version or build: the text as it stands, or "—" when absent.
    static QString shownValue(const std::optional<std::string>& value);

    static QUrl websiteURL();
    static QUrl privacyURL();
    static QUrl termsURL();
    static QUrl iconSetURL();
};

}  // namespace corvane
