// The published-model browser over a real application state whose catalog service lists an account
// on a hub stand-in on 127.0.0.1: the sheet's first load goes from "Updating the list" to
// "Up to date" with the account's models as rows; when the hub then answers 500, the refresh shows
// that Hugging Face could not be reached, labels the source "Saved list, offline" and keeps the
// rows already shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <vector>

#include "app/testing/AppStateHarness.hpp"
#include "hub/catalog-source/HuggingFaceCatalogSource.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "ui/catalog/AppCatalogSource.hpp"
#include "ui/catalog/CatalogRowList.hpp"
#include "ui/catalog/RemoteCatalogRefreshButton.hpp"
#include "ui/catalog/RemoteModelBrowserView.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;
using testing::HubStandIn;
using testing::StandInFile;

const std::string kCatalogEndToEndRevision = "0123456789abcdef0123456789abcdef01234567";

class CatalogEndToEndRevealer : public FolderRevealer {
public:
    void reveal(const std::string&) override {}
};

std::vector<std::string> catalogEndToEndRowTitles(RemoteModelBrowserView& browser) {
    std::vector<std::string> titles;
    for (const auto& row : browser.list()->rowModel()->rows()) titles.push_back(row.title.toStdString());
    return titles;
}

// Every label text in the browser's error cards, cards waiting for deletion left out.
std::vector<QString> catalogEndToEndCardTexts(RemoteModelBrowserView& browser) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::vector<QString> texts;
    for (auto* label : browser.cardsArea()->findChildren<QLabel*>()) texts.push_back(label->text());
    return texts;
}

bool catalogEndToEndHas(const std::vector<QString>& texts, const QString& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(CatalogEndToEnd, TheBrowserListsTheHubThenKeepsTheListWhenTheHubFails) {
    HubStandIn hub;
    hub.addRepository({"selvarek/Kimi-K3-corvane", kCatalogEndToEndRevision, {StandInFile::git("index.json", "{}")}});
    hub.addRepository({"selvarek/Foo-corvane", kCatalogEndToEndRevision, {StandInFile::git("README.md", "hello")}});
    hub.addRepository({"someone/Other-corvane", kCatalogEndToEndRevision, {StandInFile::git("a.md", "x")}});

    AppStateHarness harness;
    harness.arguments.snapshot =
        AppStateHarness::fixtureSnapshot({ModelID::kimiK3}, ModelCatalogSnapshot::Origin::cached);
    harness.arguments.catalogService = std::make_shared<ModelCatalog>(
        std::make_shared<HuggingFaceCatalogSource>("selvarek", hub.baseURL(), std::make_shared<URLSessionTransport>()),
        ModelCatalogSnapshot{}, nullptr);
    harness.arguments.allowsLiveCatalogRefresh = true;
    auto model = harness.make();
    model->connectOrchestration();
    harness.settle();
    ASSERT_FALSE(model->didAttemptPublishedModelLoadThisLaunch.get());

    auto source = std::make_shared<AppCatalogSource>(model, std::make_shared<CatalogEndToEndRevealer>());
    QWidget window;
    window.resize(900, 760);
    window.show();
    auto* browser = new RemoteModelBrowserView(source, &window);
    browser->open();
    QCoreApplication::processEvents();

    // The first open of the launch loads the list from the hub.
    ASSERT_TRUE(model->isRefreshingPublishedModels.get());
    EXPECT_EQ(browser->sourceLabel()->text().toStdString(), "Updating the list");
    EXPECT_TRUE(browser->refreshButton()->showsSpinner());
    ASSERT_TRUE(harness.main.pumpUntil([&] { return !model->isRefreshingPublishedModels.get(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(browser->sourceLabel()->text().toStdString(), "Up to date");
    EXPECT_EQ(browser->countLabel()->text().toStdString(), "2 published models")
        << "only the account's own repositories";
    EXPECT_EQ(browser->bodyIndex(), 1);
    const std::vector<std::string> listed{"Foo", "Kimi K3"};
    EXPECT_EQ(catalogEndToEndRowTitles(*browser), listed);
    EXPECT_TRUE(catalogEndToEndCardTexts(*browser).empty());
    EXPECT_FALSE(hub.requests().empty());

    // The hub now fails every request; the refresh button asks again.
    hub.setOverride([](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
        return true;
    });
    hub.clearRequests();
    ASSERT_TRUE(browser->refreshButton()->button()->isEnabled());
    browser->refreshButton()->button()->click();
    ASSERT_TRUE(model->isRefreshingPublishedModels.get());
    EXPECT_EQ(browser->sourceLabel()->text().toStdString(), "Updating the list");
    ASSERT_TRUE(harness.main.pumpUntil([&] { return !model->isRefreshingPublishedModels.get(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(hub.requests().empty()) << "the refresh reached the stand-in";

    const auto cards = catalogEndToEndCardTexts(*browser);
    EXPECT_TRUE(catalogEndToEndHas(cards, "Hugging Face could not be reached.")) << cards.size() << " card texts";
    EXPECT_TRUE(catalogEndToEndHas(cards, "Showing the last saved model list."));
    EXPECT_EQ(browser->sourceLabel()->text().toStdString(), "Saved list, offline")
        << "the list fetched earlier stays, no longer known to be current";
    EXPECT_EQ(browser->countLabel()->text().toStdString(), "2 published models");
    EXPECT_EQ(browser->bodyIndex(), 1);
    EXPECT_EQ(catalogEndToEndRowTitles(*browser), listed) << "the earlier rows stay";
    EXPECT_TRUE(browser->refreshButton()->button()->isEnabled()) << "a failed refresh may be tried again";

    delete browser;
    harness.settle();
}

// A hub that cannot be reached at all (nothing listens on its port): the card says so, and the
// error under it names the connection that failed, not a malformed response that never arrived.
TEST(CatalogEndToEnd, AHubThatCannotBeReachedIsNotCalledAMalformedResponse) {
    const URL closed = [] {
        HubStandIn gone;
        return gone.baseURL();
    }();
    AppStateHarness harness;
    harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
    harness.arguments.catalogService = std::make_shared<ModelCatalog>(
        std::make_shared<HuggingFaceCatalogSource>("selvarek", closed, std::make_shared<URLSessionTransport>()),
        ModelCatalogSnapshot{}, nullptr);
    harness.arguments.allowsLiveCatalogRefresh = true;
    auto model = harness.make();
    model->connectOrchestration();
    harness.settle();

    auto source = std::make_shared<AppCatalogSource>(model, std::make_shared<CatalogEndToEndRevealer>());
    QWidget window;
    window.resize(900, 760);
    window.show();
    auto* browser = new RemoteModelBrowserView(source, &window);
    browser->open();
    QCoreApplication::processEvents();
    ASSERT_TRUE(harness.main.pumpUntil([&] { return !model->isRefreshingPublishedModels.get(); }));
    QCoreApplication::processEvents();

    const auto cards = catalogEndToEndCardTexts(*browser);
    EXPECT_TRUE(catalogEndToEndHas(cards, "Hugging Face could not be reached.")) << cards.size() << " card texts";
    EXPECT_TRUE(catalogEndToEndHas(cards, QStringLiteral("could not connect to 127.0.0.1")));
    for (const QString& text : cards) EXPECT_FALSE(text.contains(QStringLiteral("malformed"))) << text.toStdString();
    EXPECT_TRUE(browser->refreshButton()->button()->isEnabled()) << "a failed refresh may be tried again";

    delete browser;
    harness.settle();
}

}  // namespace
}  // namespace corvane
