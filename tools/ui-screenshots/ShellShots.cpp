/*
 * Draws the application window offscreen in a table of arranged states and saves every state at
 * two sizes. writeShellShots builds a new harness, model, updater and window for each picture, so
 * nothing a case changes reaches the next one. A case acts on the live model and window through a
 * ShellShotScene and leaves there any sheet or dialog it opened, which shellShotGrab then paints
 * over the window's own picture. Model changes must be followed by shellShotSettle before widgets
 * are read or grabbed, because the views catch up through posted events.
 */
#include "tools/ui-screenshots/ShellShots.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <functional>
#include <utility>
#include <vector>

#include "app/testing/AppStateHarness.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/chat/RenameConversationSheet.hpp"
#include "ui/shell/CorvaneWindow.hpp"
#include "ui/shell/MacRootView.hpp"
#include "ui/shell/SettingsView.hpp"
#include "ui/shell/ShellSymbols.hpp"
#include "ui/shell/SidebarView.hpp"
#include "ui/shell/SoftwareUpdater.hpp"

namespace corvane {
namespace {

// The id is random, so a caller that wants to open the chat later must keep it. Both dates take
// the same moment, and the budget is 2^33 bytes, which is 8 GiB.
Conversation shellShotChat(const std::string& title, SystemTime at) {
    Conversation chat;
    chat.id = Uuid::random();
    chat.title = title;
    chat.createdAt = at;
    chat.updatedAt = at;
    chat.settings.model = ModelID::kimiK3;
    chat.settings.memoryBudgetBytes = 1ull << 33;
    chat.settings.maximumNewTokens = 256;
    return chat;
}

// What a case arranges on: the state, the window, the first chat, and the dialog it opened (drawn
// over the window, as a sheet at the top or a dialog in the middle).
struct ShellShotScene {
    // The references bind to locals of writeShellShots, so a scene must not outlive the picture it
    // was made for.
    AppModel& model;
    CorvaneWindow& window;
    Uuid first;
    // Neither pointer owns its widget. A case that opens nothing leaves both null, and the grab
    // then draws the window alone.
    QWidget* sheet = nullptr;
    QWidget* dialog = nullptr;
};

struct ShellShotCase {
    // Becomes part of the file name, so it must differ between cases: a repeated name would
    // overwrite the earlier picture and still be counted.
    QString name;
    bool withChats = true;
    bool refused = false;
    std::function<void(ShellShotScene&)> arrange;
};

// Handling one event can post others, hence several rounds. Deferred deletions are sent explicitly
// because processEvents does not deliver them when no event loop is running, and dead widgets
// would otherwise linger into the picture.
void shellShotSettle() {
    for (int round = 0; round < 3; ++round) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void shellShotOpenSettings(ShellShotScene& scene, AppModel::SettingsSection section) {
    scene.model.openSettings(section);
}

// Opens the first chat alone and asks the sidebar to delete it; the sidebar, or none.
SidebarView* shellShotAskToDeleteFirst(ShellShotScene& scene) {
    scene.model.openConversation(scene.first);
    scene.model.setConversationPanel(std::nullopt);
    // The sidebar is looked up after the events have run, so the pointer belongs to the layout
    // that shows the opened chat.
    shellShotSettle();
    SidebarView* sidebar = scene.window.layout()->sidebar();
    if (sidebar != nullptr) sidebar->requestDeletion(scene.first);
    return sidebar;
}

std::vector<ShellShotCase> shellShotCases() {
    using Section = AppModel::SettingsSection;
    // The fields are the name, whether sample chats are loaded, whether the launch is refused, and
    // the arranging step. The lambdas receive their scene when called, so the table can be built
    // before any window exists.
    return {
        {"empty", false, false, [](ShellShotScene& s) { s.model.destination.set(AppModel::Destination::chats()); }},
        {"chats", true, false, [](ShellShotScene& s) { s.model.destination.set(AppModel::Destination::chats()); }},
        {"chat-settings", true, false,
         [](ShellShotScene& s) {
             s.model.openConversation(s.first);
             s.model.setConversationPanel(AppModel::ConversationPanel::chatSettings);
         }},
        {"chat-instruments", true, false,
         [](ShellShotScene& s) {
             s.model.openConversation(s.first);
             s.model.setConversationPanel(AppModel::ConversationPanel::instruments);
         }},
        {"chat-alone", true, false,
         [](ShellShotScene& s) {
             s.model.openConversation(s.first);
             s.model.setConversationPanel(std::nullopt);
         }},
        {"settings-general", true, false, [](ShellShotScene& s) { shellShotOpenSettings(s, Section::general); }},
        {"settings-storage", true, false, [](ShellShotScene& s) { shellShotOpenSettings(s, Section::storage); }},
        {"settings-models", true, false, [](ShellShotScene& s) { shellShotOpenSettings(s, Section::models); }},
        {"settings-about", true, false, [](ShellShotScene& s) { shellShotOpenSettings(s, Section::about); }},
        {"default-budget", true, false,
         [](ShellShotScene& s) {
             shellShotOpenSettings(s, Section::general);
             // The settings view is asked for only after the section change has been processed;
             // until then the layout may have none to return.
             shellShotSettle();
             if (auto* layout = s.window.layout(); layout != nullptr && layout->settings() != nullptr)
                 layout->settings()->showDefaultBudgetPage(ModelID::kimiK3);
         }},
        {"sidebar-rename", true, false,
         [](ShellShotScene& s) {
             s.model.destination.set(AppModel::Destination::chats());
             shellShotSettle();
             if (auto* sidebar = s.window.layout()->sidebar()) {
                 // The request comes first because it is what opens the sheet that renameSheet
                 // then hands over for drawing.
                 sidebar->requestRename(s.first);
                 s.sheet = sidebar->renameSheet();
             }
         }},
        {"sidebar-delete", true, false,
         [](ShellShotScene& s) {
             if (auto* sidebar = shellShotAskToDeleteFirst(s)) s.dialog = sidebar->deletionDialog();
         }},
        {"sidebar-deleted", true, false,
         [](ShellShotScene& s) {
             if (auto* sidebar = shellShotAskToDeleteFirst(s)) {
                 // The dialog's own button, as a user presses it.
                 for (QAbstractButton* button : sidebar->deletionDialog()->buttons())
                     if (button->text() == QStringLiteral("Delete conversation")) button->click();
             }
             // Lets the click's effects run, so the picture shows the sidebar after the deletion.
             shellShotSettle();
         }},
        {"review-banner", true, false,
         [](ShellShotScene& s) {
             s.model.visualReviewNotice.set(std::string("Visual review preview: sample conversations and models."));
             s.model.destination.set(AppModel::Destination::chats());
         }},
        {"refusal", false, true, [](ShellShotScene&) {}},
    };
}

// The window with the open sheet or dialog drawn where the desktop would show it.
QPixmap shellShotGrab(const ShellShotScene& scene) {
    // Grabbing the window leaves out separate top-level windows, so sheets and dialogs are grabbed
    // on their own and painted on.
    QPixmap image = scene.window.grab();
    QPainter painter(&image);
    const auto overlay = [&](QWidget* widget, bool atTop) {
        if (widget == nullptr) return;
        widget->adjustSize();
        const QPixmap front = widget->grab();
        const int top = scene.window.menuBar()->height();
        // Centred across the window, and for a dialog also in the space below the menu bar. With a
        // 720 high image, a 24 high bar and a 200 high dialog, the top is 24 + (720 - 24 - 200) /
        // 2 = 272.
        const QPoint at((image.width() - front.width()) / 2,
                        atTop ? top : top + (image.height() - top - front.height()) / 2);
        // The shadow goes down first so that the widget covers its middle, leaving a soft edge of
        // 3 pixels at the sides and 6 below.
        painter.fillRect(QRect(at + QPoint(0, 3), front.size()).adjusted(-3, 0, 3, 3), QColor(0, 0, 0, 40));
        painter.drawPixmap(at, front);
        painter.setPen(QColor(0, 0, 0, 60));
        // drawRect strokes one pixel past the given width and height, so the rectangle is shrunk
        // by one to keep the outline on the widget's edge.
        painter.drawRect(QRect(at, front.size()).adjusted(0, 0, -1, -1));
    };
    overlay(scene.sheet, true);
    overlay(scene.dialog, false);
    return image;
}

// Every symbol the window names, large, with its name: a sheet to look the drawings over.
bool writeShellSymbolSheet(const QString& path) {
    const std::vector<std::string> names = {"square.and.pencil",
                                            "gearshape",
                                            "slider.horizontal.3",
                                            "chevron.left",
                                            "chevron.right",
                                            "exclamationmark.shield.fill",
                                            "eye.trianglebadge.exclamationmark",
                                            "bubble.left.and.bubble.right",
                                            "arrow.triangle.2.circlepath",
                                            "wifi.exclamationmark",
                                            "folder.badge.plus",
                                            "externaldrive",
                                            "checkmark.shield",
                                            "square.stack.3d.up",
                                            "arrow.down.circle",
                                            "info.circle",
                                            "doc.badge.xmark"};
    constexpr int cell = 120;
    constexpr int columns = 6;
    // Rounds up, so a part-filled last row gets its space: 17 names give (17 + 5) / 6 = 3 rows and
    // a 720 by 360 image.
    const int rows = static_cast<int>((names.size() + columns - 1) / columns);
    QImage sheet(columns * cell, rows * cell, QImage::Format_ARGB32);
    sheet.fill(QColor(0xF7, 0xF8, 0xFA));
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Index 8 falls in column 2 of row 1, at (240, 120).
        const QPoint origin(static_cast<int>(i % columns) * cell, static_cast<int>(i / columns) * cell);
        ShellSymbols::paint(painter, names[i], QRectF(origin + QPointF(30, 14), QSizeF(60, 60)),
                            QColor(0x10, 0x13, 0x17));
        // The same symbol again at 16 pixels, where fine strokes are most likely to merge.
        ShellSymbols::paint(painter, names[i], QRectF(origin + QPointF(52, 82), QSizeF(16, 16)),
                            QColor(0x10, 0x13, 0x17));
        painter.setPen(QColor(0x5A, 0x62, 0x6D));
        QFont font = painter.font();
        font.setPixelSize(8);
        painter.setFont(font);
        painter.drawText(QRect(origin + QPoint(2, 102), QSize(cell - 4, 16)), Qt::AlignCenter,
                         QString::fromStdString(names[i]));
    }
    // The painter must let go of the image before it is saved.
    painter.end();
    return sheet.save(path);
}

}  // namespace

int writeShellShots(const QString& directory, const QString& appearanceName) {
    const bool dark = appearanceName == QStringLiteral("dark");
    int written = 0;
    // The sheet's colours are fixed, so one copy is enough and the dark run skips it.
    if (!dark) {
        if (!writeShellSymbolSheet(QStringLiteral("%1/window-symbols.png").arg(directory))) return -1;
        ++written;
    }
    for (const ShellShotCase& shot : shellShotCases()) {
        for (const QSize size : {QSize(1120, 720), QSize(960, 560)}) {
            testing::AppStateHarness harness;
            // The harness arguments have to be complete before make() builds the model from them,
            // the launch refusal included; that is why the refusal case has nothing to arrange.
            harness.arguments.snapshot = testing::AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
            if (shot.refused) harness.arguments.launchRefusal = AppModel::visualReviewRefusal();
            auto model = harness.make();
            harness.settle();
            model->setAppearance(dark ? AppAppearance::dark : AppAppearance::light);
            const Conversation first = shellShotChat("Trip to the coast", harness.launchDate);
            const Conversation second =
                shellShotChat("Why experts stream from disk", harness.launchDate - std::chrono::hours(26));
            if (shot.withChats) model->conversations.set({first, second});
            // Declared outside the window's block because the services carry its plain address,
            // which must stay valid until the window is gone.
            SoftwareUpdater updater(SoftwareUpdaterConfiguration{}, nullptr, harness.userDefaults, nullptr);
            ShellServices services;
            services.model = model;
            services.chat = std::make_shared<AppChatModel>(model);
            services.updater = &updater;
            {
                CorvaneWindow window(services, [] {});
                window.resize(size);
                window.show();
                shellShotSettle();
                ShellShotScene scene{*model, window, first.id};
                if (shot.arrange) shot.arrange(scene);
                harness.settle();
                shellShotSettle();
                const QString path = QStringLiteral("%1/window-%2-%3x%4-%5.png")
                                         .arg(directory, shot.name, QString::number(size.width()),
                                              QString::number(size.height()), appearanceName);
                if (!shellShotGrab(scene).save(path)) return -1;
                ++written;
                if (scene.sheet != nullptr) scene.sheet->close();
                if (scene.dialog != nullptr) scene.dialog->close();
                window.hide();
            }
            // Runs deletions left by the closed window while the model and updater still exist.
            shellShotSettle();
        }
    }
    return written;
}

}  // namespace corvane
