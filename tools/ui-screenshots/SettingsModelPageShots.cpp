/*
 * Drives the settings view over a test harness into the states that lead to a model's page, and
 * saves each as an image. Every case gets its own harness, model and services, so clicks in one
 * cannot affect another. The harness snapshot and any transfer are put in place before the view is
 * built; the case's `reach` function then clicks its way from the opened section. Events are
 * settled before and after those clicks, because pages and sheets may appear only once queued work
 * has run.
 */
#include "tools/ui-screenshots/SettingsModelPageShots.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <functional>
#include <vector>

#include "app/testing/AppStateHarness.hpp"
#include "ui/catalog/ModelCatalogView.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/model-page/ModelDetailView.hpp"
#include "ui/model-page/ModelPageDestinations.hpp"
#include "ui/navigation/NavigationStack.hpp"
#include "ui/shell/SettingsView.hpp"

namespace corvane {
namespace {

// One pass may not be enough: finished harness work can post Qt events, and handling those can
// queue more work, so the pair runs three times. Deferred deletions are sent explicitly, for all
// receivers, since processEvents alone can leave them queued.
void settingsModelPageSettle(testing::AppStateHarness& harness) {
    for (int turn = 0; turn < 3; ++turn) {
        harness.settle();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Searches all descendants and returns the first whose text matches exactly, or null when there is
// none.
QPushButton* settingsModelPageLink(QWidget* within, const QString& text) {
    for (auto* button : within->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

struct SettingsModelPageCase {
    QString name;
    bool withTransfer;
    AppModel::SettingsSection section;
    // Reaches the state from the shown section; false when it cannot.
    std::function<bool(SettingsView&, testing::AppStateHarness&)> reach;
    // Whether the destination sheet is written too.
    bool writesSheet;
};

}  // namespace

// Returns the number of images written, or -1 at the first failure, leaving files already saved in
// place. A full run gives 4: three settings views and one sheet. The appearance name only goes
// into the file names here.
int writeSettingsModelPageShots(const QString& directory, const QString& appearanceName) {
    const auto openModelPageAndDownload = [](SettingsView& settings, testing::AppStateHarness& harness) {
        auto* catalog = dynamic_cast<ModelCatalogView*>(settings.page());
        // Works only from the models section, whose page is the catalog; the model's page is
        // pushed onto the catalog's own stack.
        if (catalog == nullptr || !catalog->stack()->push(ModelPageDestinations::model(ModelID::kimiK3))) return false;
        // The pushed page is settled before it is looked up and searched for its button.
        settingsModelPageSettle(harness);
        auto* page = dynamic_cast<ModelDetailView*>(catalog->stack()->currentPage());
        auto* download = page ? page->findChild<QAbstractButton*>(QStringLiteral("model-page-download")) : nullptr;
        if (download == nullptr) return false;
        download->click();
        return true;
    };
    const auto followLink = [](const QString& text) {
        // The text is captured by value because the returned function is stored in a case and runs
        // after this call has ended.
        return [text](SettingsView& settings, testing::AppStateHarness&) {
            QPushButton* link = settingsModelPageLink(settings.page(), text);
            if (link == nullptr) return false;
            link->click();
            return true;
        };
    };
    const std::vector<SettingsModelPageCase> cases = {
        {"model-page-destination", false, AppModel::SettingsSection::models, openModelPageAndDownload, true},
        {"downloads-open-model", true, AppModel::SettingsSection::downloads, followLink("Open model"), false},
        {"downloads-transfer-details", true, AppModel::SettingsSection::downloads, followLink("Transfer details"),
         false},
    };
    int written = 0;
    for (const auto& item : cases) {
        testing::AppStateHarness harness;
        // Set before make(), which builds the model from the harness.
        harness.arguments.snapshot = testing::AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
        auto model = harness.make();
        harness.settle();
        if (item.withTransfer) {
            // The draft is copied out before the drafts are cleared, then listed as a job under a
            // random identifier. This gives the downloads section a transfer whose links can be
            // followed.
            const auto draft = model->downloadDrafts.get().at(ModelID::kimiK3);
            model->downloadDrafts.edit([](auto& drafts) { drafts.clear(); });
            model->downloadJobs.edit([&](auto& jobs) { jobs.emplace(DownloadJobID::random(), draft); });
        }
        model->openSettings(item.section);
        ShellServices services;
        services.model = model;
        services.chat = std::make_shared<AppChatModel>(model);
        {
            // The inner scope destroys the view while the model, services and harness still exist,
            // and the settling after it clears deletions the view left behind.
            SettingsView settings(services);
            settings.resize(1120, 720);
            settings.show();
            settingsModelPageSettle(harness);
            if (!item.reach(settings, harness)) return -1;
            settingsModelPageSettle(harness);
            const QString path = QStringLiteral("%1/settings-%2-%3.png").arg(directory, item.name, appearanceName);
            if (!settings.grab().save(path)) return -1;
            ++written;
            if (item.writesSheet) {
                // The sheet is a dialog with a window of its own, so grabbing the settings view
                // does not include it and it is saved separately. This is also where a download
                // click that opened no sheet is noticed.
                auto* catalog = dynamic_cast<ModelCatalogView*>(settings.page());
                auto* page = catalog ? dynamic_cast<ModelDetailView*>(catalog->stack()->currentPage()) : nullptr;
                QDialog* sheet = page ? page->destinationSheet() : nullptr;
                if (sheet == nullptr) return -1;
                const QString sheetPath =
                    QStringLiteral("%1/settings-%2-sheet-%3.png").arg(directory, item.name, appearanceName);
                if (!sheet->grab().save(sheetPath)) return -1;
                ++written;
                // Rejecting closes the sheet without accepting a destination.
                sheet->reject();
            }
            settings.hide();
        }
        settingsModelPageSettle(harness);
    }
    return written;
}

}  // namespace corvane
