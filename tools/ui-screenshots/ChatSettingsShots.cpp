/*
 * Builds the settings panel, chat list, dialogs and about page in fixed states. Most panel cases
 * start from shotModel(), adjust the scripted model and end in addPanel(), which keeps the
 * scrolling panel tall enough for its content. Dialogs are windows of their own, so
 * addDialogPicture() shows each one briefly and puts a grabbed image on the page. Model state is
 * set before the panel is constructed, and widgets get the page's owner as parent.
 */
#include "ChatSettingsShots.hpp"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "conversations/fixtures/CatalogFixtures.hpp"
#include "platform/concurrency/ManualMainExecutor.hpp"
#include "ui/about/AboutPage.hpp"
#include "ui/about/UrlOpener.hpp"
#include "ui/chat/ConversationRow.hpp"
#include "ui/chat/ConversationSettingsView.hpp"
#include "ui/chat/FullVerificationPrompt.hpp"
#include "ui/chat/RenameConversationSheet.hpp"
#include "ui/chat/ResponseLimitControl.hpp"
#include "ui/testing/ScriptedChatModel.hpp"

namespace corvane {

namespace {

// A decimal gigabyte, so 12 * shotGB is 12,000,000,000 bytes and not 12 GiB.
constexpr std::uint64_t shotGB = 1'000'000'000;

// Stands in for the real opener and does nothing, so a link used on the pictured page starts no
// browser.
class ShotUrlOpener final : public UrlOpener {
public:
    void open(const QUrl&) override {}
};

// A scripted chat model owned by the page, with one chat of `model`.
ScriptedChatModel* shotModel(QWidget* owner, const ModelID& model, std::set<std::string> knobs, bool listed) {
    auto* scripted = new ScriptedChatModel(owner);
    Conversation& chat = scripted->addConversation("Trip to Lisbon", model);
    chat.settings.maximumNewTokens = 1024;
    chat.settings.memoryBudgetBytes = 12 * shotGB;
    chat.settings.reasoningEffort = "high";
    chat.settings.expertPoolSlots = 16;
    // A model the fixtures do not know gets neither a catalog entry nor a plan, but its chat and
    // runtime are still made.
    if (const auto entry = CatalogFixtures::shared().entry(model)) {
        scripted->catalog.emplace(model, *entry);
        // The budget of 12 GB and the limit of 1024 repeat the chat settings above. If one is
        // changed alone, the plan no longer describes the chat.
        scripted->plans.emplace(chat.id, BudgetPlan(model, entry->descriptor.displayName, entry->memory, 12 * shotGB,
                                                    1024, 64 * shotGB, std::nullopt, 1));
    }
    RunnerCapabilities capabilities;
    capabilities.model = model;
    capabilities.supportedKnobs = std::move(knobs);
    scripted->runtimes[model] = capabilities;
    // The choices are the same two whatever the chat's model is. That is how the unlisted case
    // works: its chat uses an id that is not among them.
    if (listed)
        scripted->pickerChoices = {
            {"model.qwen4-35b-a3b", ModelID::qwen4_35bA3b, "Qwen4 35B A3B", ChatModel::RunAvailability::available},
            {"model.deepseek-v41-flash", ModelID::deepseekV41Flash, "DeepSeek V4.1 Flash",
             ChatModel::RunAvailability::available}};
    return scripted;
}

// Keeps a scrolling panel as tall as its content at the width it is given, so the picture shows
// all of it: wrapped texts take more lines on a narrower page than the size hint assumes.
class PanelFitsContent : public QObject {
public:
    // The panel is also the parent, so the filter is deleted together with the panel it points to.
    explicit PanelFitsContent(QScrollArea* panel) : QObject(panel), panel_(panel) {}
    bool eventFilter(QObject*, QEvent* event) override {
        QWidget* content = panel_->widget();
        // The content widget can be null, and content whose height does not depend on its width
        // needs no correction, so both cases are left alone.
        if (event->type() == QEvent::Resize && content != nullptr && content->hasHeightForWidth()) {
            // The frame takes space on both sides: a panel 300 wide with a frame of 1 leaves 298
            // for the content.
            const int width = panel_->width() - 2 * panel_->frameWidth();
            // The height follows from the width and the content, not from the panel's current
            // height. A further resize at the same width therefore sets the same value again and
            // the process settles.
            panel_->setMinimumHeight(std::max(content->heightForWidth(width), content->minimumSizeHint().height()) + 4);
        }
        // Returning false lets the panel handle the event as usual; true would swallow the resize.
        return false;
    }

private:
    QScrollArea* panel_;
};

void addPanel(QVBoxLayout* layout, QWidget* owner, ScriptedChatModel* model, const Uuid& id) {
    auto* panel = new ConversationSettingsView(*model, id, owner);
    // A first estimate from the size hint, which the filter corrects once the real width is known.
    // The filter is installed before the panel joins the layout, so it sees the resize that the
    // layout causes.
    if (panel->widget() != nullptr) panel->setMinimumHeight(panel->widget()->sizeHint().height() + 4);
    panel->installEventFilter(new PanelFitsContent(panel));
    layout->addWidget(panel);
}

// A dialog drawn as a picture on the page (it is a window of its own).
void addDialogPicture(QVBoxLayout* layout, QWidget* owner, QDialog* dialog) {
    // The dialog is shown and its pending events are handled before the grab, so that it is laid
    // out and polished by then. The grab is a copy, which is why the dialog can be hidden before
    // the picture is used.
    dialog->show();
    QApplication::processEvents();
    auto* picture = new QLabel(owner);
    // Scaled down to the narrow page, which is narrower than the sheet's minimum width.
    QPixmap grabbed = dialog->grab();
    // Only wider images are scaled, with their proportions kept: 600 by 400 becomes 300 by 200,
    // while one 280 wide stays as it is.
    if (grabbed.width() > 300) grabbed = grabbed.scaledToWidth(300, Qt::SmoothTransformation);
    picture->setPixmap(grabbed);
    dialog->hide();
    layout->addWidget(picture);
}

}  // namespace

std::vector<ChatSettingsShot> chatSettingsShots() {
    std::vector<ChatSettingsShot> out;
    // Captured by value in the builders that use it, because they run after this function has
    // returned.
    const std::set<std::string> both = {"expertReadAhead", "expertPoolSlots"};
    out.push_back({"chat-settings", "idle-qwen4", [both](QVBoxLayout* layout, QWidget* owner) {
                       auto* model = shotModel(owner, ModelID::qwen4_35bA3b, both, true);
                       addPanel(layout, owner, model, model->conversations.front().id);
                   }});
    out.push_back({"chat-settings", "locked", [both](QVBoxLayout* layout, QWidget* owner) {
                       auto* model = shotModel(owner, ModelID::qwen4_35bA3b, both, true);
                       // The run belongs to the very chat the panel shows, and it is set before
                       // the panel is built, so the panel opens with its chat already running.
                       model->runningConversation = model->conversations.front().id;
                       model->run.state = RunSnapshot::State::running();
                       addPanel(layout, owner, model, model->conversations.front().id);
                   }});
    out.push_back({"chat-settings", "no-chat", [](QVBoxLayout* layout, QWidget* owner) {
                       auto* model = new ScriptedChatModel(owner);
                       // The model is empty, so the random id matches no chat.
                       addPanel(layout, owner, model, Uuid::random());
                   }});
    out.push_back({"chat-settings", "unlisted-model", [](QVBoxLayout* layout, QWidget* owner) {
                       auto* model = shotModel(owner, ModelID{"retired-model"}, {}, true);
                       model->availability[ModelID{"retired-model"}] = ChatModel::RunAvailability::missingFromCatalog;
                       addPanel(layout, owner, model, model->conversations.front().id);
                   }});
    out.push_back({"chat-settings", "no-verified-models", [](QVBoxLayout* layout, QWidget* owner) {
                       // Passing false leaves the picker without choices, which together with the
                       // unverified copy gives the case its name.
                       auto* model = shotModel(owner, ModelID::deepseekV41Flash, {}, false);
                       model->availability[ModelID::deepseekV41Flash] = ChatModel::RunAvailability::unverifiedArtifact;
                       addPanel(layout, owner, model, model->conversations.front().id);
                   }});
    out.push_back({"chat-settings", "pool-only-runtime", [](QVBoxLayout* layout, QWidget* owner) {
                       // Only one of the two knobs is supported here, where the idle case has
                       // both.
                       auto* model = shotModel(owner, ModelID::deepseekV41Flash, {"expertPoolSlots"}, true);
                       addPanel(layout, owner, model, model->conversations.front().id);
                   }});
    out.push_back({"chat-settings", "response-ceilings", [](QVBoxLayout* layout, QWidget* owner) {
                       layout->addWidget(new ResponseLimitControl(1, 1, true, {}, owner));
                       layout->addWidget(new ResponseLimitControl(512, 4096, false, {}, owner));
                   }});
    out.push_back(
        {"chat-list", "rows", [](QVBoxLayout* layout, QWidget* owner) {
             using namespace std::chrono_literals;
             // A fixed moment keeps the ages the same on every run. The list model and the
             // delegate get the same clock, so they cannot disagree about the age of a row.
             const SystemTime now = SystemTime(std::chrono::seconds(1'900'000'000));
             const auto clock = [now] { return now; };
             auto* list = new QListView(owner);
             auto* rows = new ConversationListModel(clock, list);
             list->setModel(rows);
             list->setItemDelegate(new ConversationRowDelegate(clock, list));
             // Each date is the fixed moment minus the age, so 30 seconds gives 1,899,999,970 and
             // two hours gives 1,899,992,800.
             const auto row = [&](std::string title, std::string model, std::chrono::seconds age, bool running) {
                 return ConversationRow{Uuid::random(), std::move(title), now - age, std::move(model), running, false};
             };
             // The titles cover ordinary text, then quotes and markup characters, then 300 letters
             // followed by a line break, with a model name of 200 letters.
             rows->setRows({row("Trip to Lisbon", "Qwen4 35B A3B", 30s, true),
                            row("Quarterly \"numbers\" <b>review</b>", "DeepSeek V4.1 Flash", 2h, false),
                            row(std::string(300, 'L') + "\nsecond line", std::string(200, 'M'), 48h, false)});
             // The rows must be set first, because the size hint comes from row 0. Its height is
             // used for all three rows.
             list->setMinimumHeight(3 * list->sizeHintForRow(0) + 8);
             layout->addWidget(list);
         }});
    out.push_back({"rename-sheet", "filled", [](QVBoxLayout* layout, QWidget* owner) {
                       auto* model = shotModel(owner, ModelID::qwen4_35bA3b, {}, true);
                       auto* sheet = new RenameConversationSheet(*model, model->conversations.front().id, owner);
                       // Modality has to be set before the dialog is shown, which
                       // addDialogPicture() does; otherwise the visible sheet could block the
                       // other windows.
                       sheet->setWindowModality(Qt::NonModal);
                       addDialogPicture(layout, owner, sheet);
                   }});
    out.push_back({"about", "page", [](QVBoxLayout* layout, QWidget* owner) {
                       // The page in its scroll view, as the settings window shows it.
                       auto* view = new AboutView(std::make_shared<ShotUrlOpener>(), {"0.1", std::nullopt}, owner);
                       view->setMinimumHeight(720);
                       layout->addWidget(view);
                   }});
    out.push_back({"chat", "verify-dialog", [](QVBoxLayout* layout, QWidget* owner) {
                       auto* model = new ScriptedChatModel(owner);
                       // Static because the prompt is given this executor and stays with the page
                       // after the builder returns. A local one would be destroyed too early.
                       static ManualMainExecutor main;
                       auto* prompt = new FullVerificationPrompt(*model, main, owner);
                       DiscoveredArtifact copy;
                       copy.rootPath = "/models/qwen4";
                       copy.expectedBytes = 21'500'000'000;
                       // The dialog is fetched only after present() has been given the copy it
                       // asks about.
                       prompt->present(copy);
                       prompt->dialog()->setWindowModality(Qt::NonModal);
                       addDialogPicture(layout, owner, prompt->dialog());
                   }});
    return out;
}

}  // namespace corvane
