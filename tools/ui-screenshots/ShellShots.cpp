#include "tools/ui-screenshots/ShellShots.hpp"

#include <QApplication>
#include <functional>
#include <utility>
#include <vector>

#include "app/testing/AppStateHarness.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/shell/CorvaneWindow.hpp"

namespace corvane {
namespace {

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

}  // namespace

int writeShellShots(const QString& directory, const QString& appearanceName) {
    const std::vector<std::pair<QString, std::function<void(AppModel&, const Uuid&)>>> cases = {
        {"chats", [](AppModel& model, const Uuid&) { model.destination.set(AppModel::Destination::chats()); }},
        {"chat-settings",
         [](AppModel& model, const Uuid& id) {
             model.openConversation(id);
             model.setConversationPanel(AppModel::ConversationPanel::chatSettings);
         }},
        {"chat-instruments",
         [](AppModel& model, const Uuid& id) {
             model.openConversation(id);
             model.setConversationPanel(AppModel::ConversationPanel::instruments);
         }},
        {"chat-alone",
         [](AppModel& model, const Uuid& id) {
             model.openConversation(id);
             model.setConversationPanel(std::nullopt);
         }},
        {"settings-general",
         [](AppModel& model, const Uuid&) { model.openSettings(AppModel::SettingsSection::general); }},
        {"settings-about", [](AppModel& model, const Uuid&) { model.openSettings(AppModel::SettingsSection::about); }},
    };
    int written = 0;
    for (const auto& [name, arrange] : cases) {
        for (const int width : {960, 1120}) {
            testing::AppStateHarness harness;
            harness.arguments.snapshot = testing::AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
            auto model = harness.make();
            harness.settle();
            const Conversation first = shellShotChat("Trip to the coast", harness.launchDate);
            const Conversation second =
                shellShotChat("Why experts stream from disk", harness.launchDate - std::chrono::hours(26));
            model->conversations.set({first, second});
            ShellServices services;
            services.model = model;
            services.chat = std::make_shared<AppChatModel>(model);
            {
                CorvaneWindow window(services, [] {});
                arrange(*model, first.id);
                window.resize(width, 720);
                window.show();
                QApplication::processEvents();
                QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                QApplication::processEvents();
                const QString path = QStringLiteral("%1/window-%2-%3-%4.png")
                                         .arg(directory, name, QString::number(width), appearanceName);
                if (!window.grab().save(path)) return -1;
                ++written;
                window.hide();
            }
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    return written;
}

}  // namespace corvane
