// The dial's read per token against the turn it prices, over the generated Qwen4 chat preset as a
// sample model, through the application's entry offscreen: at the dial's Floor and Generous presets,
// pressed, the figure the dial shows for what a later token reads is the instruments' data per
// decode token after the turn sent at that budget, and the bytes behind it are the bytes the run
// counted per decode token. (Beside what the window process holds, this small model's least budget
// already holds every weight: each preset reads the embedding row and n-gram pages alone.)
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/samples/FamilySampleFolder.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "run-control/snapshot/RunSnapshot.hpp"
#include "ui/budget/BudgetPresetsSection.hpp"
#include "ui/budget/MemoryDialView.hpp"
#include "ui/budget/PlanFiguresPanel.hpp"
#include "ui/chat/ChatTranscript.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/chat/PendingTurnView.hpp"
#include "ui/instruments/RateReadouts.hpp"
#include "ui/shell/CorvaneCommands.hpp"
#include "ui/shell/CorvaneMain.hpp"
#include "ui/shell/CorvaneWindow.hpp"
#include "ui/shell/MacRootView.hpp"
#include "ui/testing/FamilySampleCheckpoints.hpp"
#include "ui/testing/WindowHome.hpp"

namespace corvane {
namespace dialreadendtoend {

namespace fs = std::filesystem;

// A private home with the XDG folders and a writable copy of the checkpoint prepared as a sample.
struct DialReadHome : windowtest::WindowTestHome {
    explicit DialReadHome(const fs::path& generated) : WindowTestHome("corvane-ui-dial-read-") {
        windowtest::copyFamilySample(generated, sample);
    }

    int run(std::function<void(CorvaneWindow&)> onWindow) {
        return WindowTestHome::run({"-CorvaneSampleModel", sample.string()}, std::move(onWindow));
    }
};

using DialReadQuitAfter = windowtest::WindowTestQuitAfter;

template <typename Widget>
Widget* dialReadChild(QWidget& window) {
    for (QWidget* child : window.findChildren<QWidget*>()) {
        if (auto* found = dynamic_cast<Widget*>(child)) return found;
    }
    return nullptr;
}

// The dial's figure for what a token after the first reads; empty when it shows none.
QString dialReadFigure(MemoryDialView& dial) {
    for (const PlanFigureRow& row : dial.figures()->rows()) {
        for (const PlanFigureCell& cell : row.cells) {
            if (cell.label == QStringLiteral("Later-token read") || cell.label == QStringLiteral("Read per token"))
                return cell.value;
        }
    }
    return {};
}

void dialReadSendAndWait(CorvaneWindow& window, ConversationView& chat, const QString& prompt) {
    auto* field = chat.findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
    ASSERT_NE(field, nullptr);
    window.activateWindow();
    field->setFocus();
    QTest::keyClicks(field, prompt);
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    QApplication::processEvents();
    const auto running = [&] { return chat.transcript()->pendingTurn() != nullptr; };
    ASSERT_TRUE(QTest::qWaitFor(running, 60000))
        << "the turn started; preparation error: "
        << window.services().model->runPreparationError(chat.conversationID()).value_or("none");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !running(); }, 300000)) << "the turn ended";
    QTest::qWait(20);
}

TEST(ShellDialReadEndToEnd, TheQwen4DialsReadPerTokenIsWhatItsTurnReads) {
    DialReadHome home(windowtest::generatedQwen4Checkpoint());
    std::vector<std::uint64_t> figures;
    const int status = home.run([&](CorvaneWindow& window) {
        const DialReadQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const std::shared_ptr<AppModel>& model = window.services().model;
        ConversationView* chat = windowtest::openChat(window);
        ASSERT_NE(chat, nullptr);
        const Uuid id = chat->conversationID();
        window.services().chat->setModel(ModelID::qwen4_35bA3b, id);
        QApplication::processEvents();
        // A first turn, so that the dial prices the chat's next turn.
        dialReadSendAndWait(window, *chat, QStringLiteral("the cat sat"));
        if (::testing::Test::HasFatalFailure()) return;

        for (const auto& [index, prompt] :
             {std::pair{std::size_t{0}, "and the dog"}, std::pair{std::size_t{2}, "the end"}}) {
            SCOPED_TRACE("preset " + std::to_string(index));
            model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
            QApplication::processEvents();
            auto* dial = dialReadChild<MemoryDialView>(window);
            ASSERT_NE(dial, nullptr);
            ASSERT_GT(dial->presets()->buttons().size(), index);
            QTest::mouseClick(dial->presets()->buttons()[index], Qt::LeftButton);
            QApplication::processEvents();
            dial = dialReadChild<MemoryDialView>(window);
            ASSERT_NE(dial, nullptr);
            const QString dialRead = dialReadFigure(*dial);
            ASSERT_FALSE(dialRead.isEmpty()) << "the dial says what a later token reads";
            const std::uint64_t planned = dial->plan().bytesReadPerToken();
            figures.push_back(planned);

            dialReadSendAndWait(window, *chat, QString::fromUtf8(prompt));
            if (::testing::Test::HasFatalFailure()) return;
            EXPECT_FALSE(model->runPreparationError(id)) << *model->runPreparationError(id);
            EXPECT_FALSE(model->conversation(id)->messages.back().namedError)
                << model->conversation(id)->messages.back().namedError.value_or("");
            model->setConversationPanel(AppModel::ConversationPanel::instruments);
            QApplication::processEvents();
            auto* readouts = dialReadChild<RateReadoutsView>(window);
            ASSERT_NE(readouts, nullptr);
            EXPECT_EQ(readouts->readouts().readouts[1].value, dialRead.toStdString())
                << "the instruments' data per decode token is the dial's read per token";
            const RunSnapshot snapshot = model->runSnapshot(id);
            ASSERT_TRUE(snapshot.telemetry && snapshot.telemetry->bytesPerToken);
            // Within 2 %, never above: n-gram rows of two heads that lie in one page read it once.
            const std::uint64_t read = *snapshot.telemetry->bytesPerToken;
            EXPECT_LE(read, planned) << "the run read per decode token no more than the dial said";
            EXPECT_GE(read, planned - planned / 50) << "the run read per decode token what the dial said";
        }
    });
    ASSERT_EQ(status, 0);
    ASSERT_EQ(figures.size(), 2u);
    EXPECT_LE(figures[1], figures[0]) << "a richer preset never reads more";
}

}  // namespace dialreadendtoend
}  // namespace corvane
