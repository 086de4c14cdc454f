/*
 * Builds the About page and view over an opener that records addresses, then checks what the page
 * displays and which address a link button asks for. Build values go in through the constructor
 * and are read back from the value widgets; a mouse click goes through a button to the recording
 * opener. The link and layout tests show the widget and process events first, because clicks and
 * measurements need a finished layout. The last test depends on how the tree was configured and
 * skips where the revision cannot be compared.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <memory>
#include <vector>

#include "storage/core/BuildInfo.hpp"
#include "ui/about/AboutFacts.hpp"
#include "ui/about/AboutPage.hpp"
#include "ui/about/UrlOpener.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/page/PageFacts.hpp"

namespace corvane {
namespace {

class AboutRecordingOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override { opened.push_back(url); }
    std::vector<QUrl> opened;
};

// Values come back in the order findChildren visits the widgets, and the caller compares them by
// position, so the version has to come before the build.
std::vector<std::string> aboutFactValues(const QWidget& page) {
    std::vector<std::string> values;
    for (const auto* widget : page.findChildren<QWidget*>())
        if (const auto* value = dynamic_cast<const CVFactValue*>(widget)) values.push_back(value->text().toStdString());
    return values;
}

TEST(AboutPageFacts, VersionAndBuildShowTheirValuesOrADash) {
    struct Case {
        const char* name;
        AboutBuildValues values;
        std::vector<std::string> shown;
    };
    // An absent value becomes the dash U+2014: {"1.4", nullopt} reads back as "1.4" and a dash.
    // The markup case requires tags and quotes to come back as plain characters.
    const std::vector<Case> cases = {
        {"both", {"1.4", "207"}, {"1.4", "207"}},
        {"no build", {"1.4", std::nullopt}, {"1.4", "\u2014"}},
        {"neither", {std::nullopt, std::nullopt}, {"\u2014", "\u2014"}},
        {"text kept as it is", {"<b>2.0</b>", "\"7\""}, {"<b>2.0</b>", "\"7\""}},
    };
    for (const auto& c : cases) {
        AboutPage page(std::make_shared<AboutRecordingOpener>(), c.values);
        EXPECT_EQ(aboutFactValues(page), c.shown) << c.name;
    }
}

TEST(AboutPageLinks, EachLinkIsNamedAndOpensItsSecureAddress) {
    auto opener = std::make_shared<AboutRecordingOpener>();
    AboutPage page(opener, {"1.0", "1"});
    page.resize(600, 800);
    page.show();
    QApplication::processEvents();
    struct Case {
        const char* name;
        CVButton* button;
        QString shown;
        QString label;
        QString url;
    };
    const QString host = AboutFacts::websiteHost;
    const std::vector<Case> cases = {
        {"website", page.websiteLink(), host, "Website, " + host, "https://" + host},
        {"privacy", page.privacyLink(), host + "/privacy", "Privacy Policy, " + host + "/privacy",
         "https://" + host + "/privacy"},
        {"terms", page.termsLink(), host + "/terms", "Terms of Service, " + host + "/terms",
         "https://" + host + "/terms"},
        {"icon set, read by its title", page.iconSetLink(), AboutFacts::iconSetShown, AboutFacts::iconSetShown,
         "https://" + AboutFacts::iconSetShown},
    };
    for (const auto& c : cases) {
        // The opener is shared by all cases. Without this clear the second link would find two
        // recorded addresses and fail the size check.
        opener->opened.clear();
        EXPECT_EQ(c.button->text().toStdString(), c.shown.toStdString()) << c.name;
        EXPECT_EQ(c.button->accessibleName().toStdString(), c.label.toStdString()) << c.name;
        EXPECT_EQ(c.button->accessibleDescription().toStdString(), "Opens in your browser") << c.name;
        QTest::mouseClick(c.button, Qt::LeftButton);
        // A fatal check, since the next lines read opened[0].
        ASSERT_EQ(opener->opened.size(), 1U) << c.name;
        EXPECT_EQ(opener->opened[0].toString().toStdString(), c.url.toStdString()) << c.name;
        EXPECT_EQ(opener->opened[0].scheme().toStdString(), "https") << c.name;
    }
}

TEST(AboutPageLayout, NarrowWrapsAndWideKeepsTheContentAtTheLeadingEdge) {
    for (const int width : {320, 1400}) {
        AboutView view(std::make_shared<AboutRecordingOpener>(), {"1.0", "1"});
        view.resize(width, 700);
        view.show();
        QApplication::processEvents();
        auto* note = view.page()->findChild<QWidget*>(QStringLiteral("about.storage-note"));
        ASSERT_NE(note, nullptr);
        const QPoint at = note->mapTo(view.page(), QPoint(0, 0));
        // Equality with the padding fails if the wide view centres its content: at 1400 the note
        // must still start at the same x as at 320.
        EXPECT_EQ(at.x(), AboutPage::padding) << width;
        EXPECT_LE(note->width(), AboutPage::maximumContentWidth) << width;
        EXPECT_LE(at.x() + note->width(), width) << width;
    }
}

// A build without a build number of its own shows the source revision it was configured from.
TEST(AboutPageFacts, AnUnsetBuildNumberShowsTheSourceRevision) {
    if (BuildInfo::gitRevision() == "unknown") GTEST_SKIP() << "this tree has no known revision";
    const AboutBuildValues values = AboutBuildValues::compiled();
    // A missing build value does not skip here; it goes on to fail the comparison below.
    if (values.build && *values.build != BuildInfo::gitRevision()) GTEST_SKIP() << "this build sets its own number";
    EXPECT_EQ(values.build, std::string(BuildInfo::gitRevision()));
    EXPECT_NE(AboutFacts::shownValue(values.build), QStringLiteral("\u2014"));
}

}  // namespace
}  // namespace corvane
