#include "tools/ui-screenshots/FamilyTurnShots.hpp"

#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/sample/SampleModelFolder.hpp"
#include "app/samples/FamilySampleFolder.hpp"
#include "ui/budget/BudgetPresetsSection.hpp"
#include "ui/budget/MemoryDialView.hpp"
#include "ui/chat/ChatTranscript.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/chat/PendingTurnView.hpp"
#include "ui/instruments/InstrumentPanelView.hpp"
#include "ui/shell/CorvaneCommands.hpp"
#include "ui/shell/CorvaneMain.hpp"
#include "ui/shell/CorvaneWindow.hpp"
#include "ui/shell/MacRootView.hpp"
#include "ui/shell/SidebarView.hpp"
#include "ui/testing/FamilySampleCheckpoints.hpp"
#include "ui/testing/WindowHome.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// One family's sample: its generated checkpoint, and whether every state of its window is taken.
struct FamilySample {
    windowtest::FamilyCheckpoint checkpoint;
    bool allStates = false;
};

std::vector<FamilySample> familySamples() {
    std::vector<FamilySample> samples;
    for (const windowtest::FamilyCheckpoint& family : windowtest::familyCheckpoints())
        samples.push_back({family, family.model == ModelID::kimiK3});
    return samples;
}

using QuitAfter = windowtest::WindowTestQuitAfter;

// The window's steps over one sample, each ending in a screenshot; false with a reason on the first
// step that does not come about.
class FamilyWindowSteps {
public:
    // `prefix` starts the file names ("family", or "storage-added" for a copy added in Storage, whose
    // turn runs in a new chat).
    FamilyWindowSteps(CorvaneWindow& window, const FamilySample& family, const QString& directory,
                      QString prefix = QStringLiteral("family"))
        : window_(window), family_(family), directory_(directory), prefix_(std::move(prefix)) {}

    bool run() {
        if (!QTest::qWaitForWindowExposed(&window_)) return fail("the window was not shown");
        window_.resize(1120, 720);
        if (prefix_ != QStringLiteral("family")) {
            window_.services().model->closeSettings();
            window_.commands()->newChat()->trigger();
            QTest::qWait(100);
        }
        ConversationView* chat = windowtest::openChat(window_);
        if (chat == nullptr) return fail("no chat opened");
        const Uuid id = chat->conversationID();
        window_.services().chat->setModel(family_.checkpoint.model, id);
        QApplication::processEvents();
        // Beside the turns the launch's own sample ran, a new chat's budget may no longer cover the
        // process: it states the budget the dial calls Balanced, as a user would raise it.
        if (prefix_ != QStringLiteral("family") && !window_.services().model->canSendNow(id)) {
            window_.services().model->chooseBudgetPreset(BudgetPlan::Preset::balanced, id);
            QApplication::processEvents();
        }
        if (!typeAndSend(*chat, "the cat sat on the mat") || !waitForTurn(*chat) || !shoot("turn")) return false;
        if (!shootInstrumentsEnd("turn-instruments-end")) return false;
        if (!family_.allStates) return true;

        window_.commands()->regenerate()->trigger();
        if (!waitForTurn(*chat) || !shoot("regenerated")) return false;

        // A budget too small for the next prompt: the refusal beside the composer.
        const std::shared_ptr<AppModel>& model = window_.services().model;
        const std::uint64_t budget = model->conversation(id)->settings.memoryBudgetBytes;
        model->setMemoryBudget(1'000'000, id);
        if (!paste(*chat, "and then the dog ran after the cat") || !send(*chat) || !shoot("budget-refusal"))
            return false;
        // The refused budget's plan panel: what a token would read streamed, in words.
        model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
        QApplication::processEvents();
        if (!shoot("budget-refusal-panel")) return false;
        model->setMemoryBudget(budget, id);

        // Floor pressed once follows the chat: a long prompt is priced at the Floor it needs, shown
        // checked, and runs without Floor pressed again.
        if (!pressPreset(0)) return false;
        std::string words;
        for (int i = 0; i < 200; ++i) words += i % 2 ? " cat" : " the";
        if (!paste(*chat, words) || !shoot("floor-followed")) return false;
        if (!send(*chat) || !waitForTurn(*chat) || !shoot("floor-followed-turn")) return false;

        // A paste past the model's positions: refused for them, with a new chat to start.
        if (!paste(*chat, std::string(100'000, 'a')) || !send(*chat) || !shoot("context-limit")) return false;
        if (!paste(*chat, "")) return false;

        // Another chat, then this one again from the sidebar: it opens at its top.
        window_.commands()->newChat()->trigger();
        QApplication::processEvents();
        window_.layout()->sidebar()->select(id);
        QApplication::processEvents();
        return shoot("reopened");
    }

private:
    bool fail(const std::string& reason) {
        std::cerr << "ui-screenshots: " << family_.checkpoint.slug << ": " << reason << "\n";
        return false;
    }
    bool paste(ConversationView& chat, const std::string& text) {
        auto* field = chat.findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
        if (field == nullptr) return fail("no composer");
        window_.activateWindow();
        if (!QTest::qWaitForWindowActive(&window_)) return fail("the window did not become active");
        field->setFocus();
        field->setPlainText(QString::fromStdString(text));
        QApplication::processEvents();
        return true;
    }
    bool send(ConversationView& chat) {
        auto* field = chat.findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
        if (field == nullptr) return fail("no composer");
        QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
        QApplication::processEvents();
        QTest::qWait(50);
        return true;
    }
    // Presses the dial's preset at `index` (Floor, Balanced, Generous) in the chat settings panel.
    bool pressPreset(std::size_t index) {
        window_.services().model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
        QApplication::processEvents();
        MemoryDialView* dial = nullptr;
        for (QWidget* child : window_.findChildren<QWidget*>())
            if (auto* found = dynamic_cast<MemoryDialView*>(child)) dial = found;
        if (dial == nullptr) return fail("the chat settings show no dial");
        QTest::mouseClick(dial->presets()->buttons()[index], Qt::LeftButton);
        QApplication::processEvents();
        return true;
    }
    bool typeAndSend(ConversationView& chat, const std::string& text) { return paste(chat, text) && send(chat); }
    bool waitForTurn(ConversationView& chat) {
        const auto running = [&] { return chat.transcript()->pendingTurn() != nullptr; };
        if (!QTest::qWaitFor(running, 60000))
            return fail("the turn did not start: " +
                        window_.services().model->runPreparationError(chat.conversationID()).value_or("no error"));
        if (!QTest::qWaitFor([&] { return !running(); }, 300000)) return fail("the turn did not end");
        if (!QTest::qWaitFor([&] { return !window_.services().model->run().snapshot().state.isLive(); }, 60000))
            return fail("the run did not end");
        return true;
    }
    // The instruments panel, scrolled to its end.
    bool shootInstrumentsEnd(const std::string& state) {
        window_.services().model->setConversationPanel(AppModel::ConversationPanel::instruments);
        QApplication::processEvents();
        InstrumentPanelView* panel = nullptr;
        for (QWidget* child : window_.findChildren<QWidget*>())
            if (auto* found = dynamic_cast<InstrumentPanelView*>(child); found != nullptr && found->isVisible())
                panel = found;
        if (panel == nullptr) return fail("no instruments panel is shown");
        QApplication::processEvents();
        panel->verticalScrollBar()->setValue(panel->verticalScrollBar()->maximum());
        return shoot(state);
    }
    bool shoot(const std::string& state) {
        // The scroll that follows the newest row runs its course first.
        QTest::qWait(400);
        const QString path = QStringLiteral("%1/window-%2-%3-%4.png")
                                 .arg(directory_, prefix_, QString::fromStdString(family_.checkpoint.slug),
                                      QString::fromStdString(state));
        if (!window_.grab().save(path)) return fail("cannot write " + path.toStdString());
        ++written;
        return true;
    }

    CorvaneWindow& window_;
    const FamilySample& family_;
    QString directory_;
    QString prefix_;

public:
    int written = 0;
};

}  // namespace

namespace {

// The V4, V4.1 and Qwen4 copies added in Storage beside a K3 launch: Storage and Models once all
// three are verified (`window-storage-added-{storage,models}.png`), then a turn of each in a new chat
// (`window-storage-added-<family>-turn.png` and its instruments). The number written, or -1.
int writeStorageAddedShots(const QString& directory) {
    const windowtest::WindowTestHome home("corvane-shots-storage-added-");
    std::vector<FamilySample> added;
    try {
        windowtest::copyFamilySample(windowtest::generatedK3Checkpoint(), home.sample);
        for (const FamilySample& family : familySamples()) {
            if (family.checkpoint.model == ModelID::kimiK3) continue;
            windowtest::copyFamilySample(family.checkpoint.generated(),
                                         home.base / ("added-" + family.checkpoint.slug));
            added.push_back({family.checkpoint, false});
        }
    } catch (const std::exception& error) {
        std::cerr << "ui-screenshots: storage-added: " << error.what() << "\n";
        return -1;
    }
    int written = 0;
    bool done = false;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const QuitAfter quit;
        if (!QTest::qWaitForWindowExposed(&window)) return;
        window.resize(1120, 720);
        const std::shared_ptr<AppModel>& model = window.services().model;
        for (const FamilySample& family : added) {
            model->installed()->addLocation((home.base / ("added-" + family.checkpoint.slug)).string());
            const auto verified = [&] {
                for (const DiscoveredArtifact& copy :
                     model->installed()->report().artifactsFor(family.checkpoint.model))
                    if (copy.verification == ArtifactVerification::fullyVerified) return true;
                return false;
            };
            if (!QTest::qWaitFor(verified, 120000)) {
                std::cerr << "ui-screenshots: storage-added: the " << family.checkpoint.slug
                          << " copy was not verified\n";
                return;
            }
        }
        for (const auto& [section, name] : {std::pair{AppModel::SettingsSection::storage, "storage"},
                                            std::pair{AppModel::SettingsSection::models, "models"}}) {
            model->openSettings(section);
            QTest::qWait(400);
            if (!window.grab().save(QStringLiteral("%1/window-storage-added-%2.png").arg(directory, name))) return;
            ++written;
        }
        for (const FamilySample& family : added) {
            FamilyWindowSteps steps(window, family, directory, QStringLiteral("storage-added"));
            const bool ran = steps.run();
            written += steps.written;
            if (!ran) return;
        }
        done = true;
    });
    if (status != 0 || !done) {
        std::cerr << "ui-screenshots: the storage-added window ended with status " << status << "\n";
        return -1;
    }
    return written;
}

}  // namespace

int writeFamilyTurnShots(const QString& directory) {
    int written = 0;
    for (const FamilySample& family : familySamples()) {
        const windowtest::WindowTestHome home("corvane-shots-family-");
        try {
            windowtest::copyFamilySample(family.checkpoint.generated(), home.sample);
        } catch (const std::exception& error) {
            std::cerr << "ui-screenshots: " << family.checkpoint.slug << ": " << error.what() << "\n";
            return -1;
        }
        bool done = false;
        const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
            const QuitAfter quit;
            FamilyWindowSteps steps(window, family, directory);
            done = steps.run();
            written += steps.written;
        });
        if (status != 0 || !done) {
            std::cerr << "ui-screenshots: the " << family.checkpoint.slug << " window ended with status " << status
                      << "\n";
            return -1;
        }
    }
    const int added = writeStorageAddedShots(directory);
    return added < 0 ? -1 : written + added;
}

}  // namespace corvane
