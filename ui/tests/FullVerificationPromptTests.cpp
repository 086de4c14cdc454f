/*
 * Checks the confirmation shown before a full verification, from its wording to the call it
 * finally makes. Presenting a copy opens a window-modal dialog and holds that copy as pending.
 * Confirming closes the dialog, clears the copy and queues a job on the manual executor; the
 * scripted model records a call only once drain() runs that job. The tests use this gap to check
 * the order of events and to destroy the screen or the model while the job is still waiting.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/concurrency/ManualMainExecutor.hpp"
#include "ui/chat/FullVerificationPrompt.hpp"
#include "ui/testing/ScriptedChatModel.hpp"

namespace corvane {
namespace {

// The root path is what the recorded verification call names later. The two byte counts feed the
// amount in the confirmation text.
DiscoveredArtifact verificationPromptCopy(std::optional<std::uint64_t> expected, std::uint64_t onDisk) {
    DiscoveredArtifact copy;
    copy.rootPath = "/models/qwen4";
    copy.locationPath = "/models";
    copy.model = ModelID::qwen4_35bA3b;
    copy.expectedBytes = expected;
    copy.bytesOnDisk = onDisk;
    return copy;
}

TEST(FullVerificationWording, TheByteCountOfTheConfirmation) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> expected;
        std::uint64_t onDisk;
        const char* amount;
    };
    // An expected count wins whenever it is present, even when it is zero: 0 expected with
    // 4,200,000,000 on disk reads "not published", while nullopt with the same bytes on disk falls
    // back to "4.20 GB".
    const std::vector<Case> cases = {
        {"expected bytes first", 21'500'000'000, 3'000'000'000, "21.5 GB"},
        {"bytes on disk without an expected count", std::nullopt, 4'200'000'000, "4.20 GB"},
        {"expected zero is not published", 0, 4'200'000'000, "not published"},
        {"nothing expected and nothing measured", std::nullopt, 0, "not published"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verifyConfirmationText(verificationPromptCopy(c.expected, c.onDisk)),
                  std::string("This will read approximately ") + c.amount +
                      " and may take a long time. It checks published digests, does not modify model files, and "
                      "can be cancelled.")
            << c.name;
}

// Member order matters. The prompt is built from the model, the executor and the screen, so these
// are declared before it, and on destruction the screen goes before the executor and the model.
// The prompt is a raw pointer because the screen is its Qt parent.
struct VerificationPromptHarness {
    ScriptedChatModel model;
    ManualMainExecutor main;
    std::unique_ptr<QWidget> screen = std::make_unique<QWidget>();
    FullVerificationPrompt* prompt = new FullVerificationPrompt(model, main, screen.get());

    VerificationPromptHarness() {
        screen->resize(500, 400);
        screen->show();
        QApplication::processEvents();
    }
    void present() {
        prompt->present(verificationPromptCopy(21'500'000'000, 0));
        QApplication::processEvents();
    }
};

TEST(FullVerificationDialog, OpensWindowModalWhileACopyIsPending) {
    VerificationPromptHarness harness;
    EXPECT_EQ(harness.prompt->dialog(), nullptr);
    harness.present();
    QMessageBox* dialog = harness.prompt->dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Verify every model file?");
    EXPECT_EQ(dialog->text().toStdString(), "Verify every model file?");
    EXPECT_EQ(dialog->informativeText().toStdString(),
              verifyConfirmationText(verificationPromptCopy(21'500'000'000, 0)));
    EXPECT_EQ(harness.prompt->startButton()->text().toStdString(), "Start full verification");
    EXPECT_EQ(harness.prompt->cancelButton()->text().toStdString(), "Cancel");
    EXPECT_TRUE(harness.prompt->pending().has_value());
}

TEST(FullVerificationDialog, EveryOtherWayOutStartsNothingAndClearsTheCopy) {
    struct Case {
        const char* name;
        std::function<void(FullVerificationPrompt&)> dismiss;
    };
    const std::vector<Case> cases = {
        {"Cancel", [](FullVerificationPrompt& p) { QTest::mouseClick(p.cancelButton(), Qt::LeftButton); }},
        {"Esc", [](FullVerificationPrompt& p) { QTest::keyClick(p.dialog(), Qt::Key_Escape); }},
        {"closed", [](FullVerificationPrompt& p) { p.dialog()->close(); }},
    };
    for (const auto& c : cases) {
        VerificationPromptHarness harness;
        harness.present();
        c.dismiss(*harness.prompt);
        QApplication::processEvents();
        // Draining before the check makes the empty call list meaningful: a job queued by mistake
        // would run here and be recorded.
        harness.main.drain();
        EXPECT_FALSE(harness.prompt->dialog()->isVisible()) << c.name;
        EXPECT_FALSE(harness.prompt->pending().has_value()) << c.name;
        EXPECT_TRUE(harness.model.calls.empty()) << c.name;
    }
}

TEST(FullVerificationDialog, StartClosesTheDialogBeforeTheRecordedCall) {
    VerificationPromptHarness harness;
    harness.present();
    QTest::mouseClick(harness.prompt->startButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(harness.prompt->dialog()->isVisible());
    EXPECT_FALSE(harness.prompt->pending().has_value());
    // The click has only queued the job so far, so the model must still be untouched while the
    // dialog is already gone.
    EXPECT_TRUE(harness.model.calls.empty());
    EXPECT_EQ(harness.main.drain(), 1);
    EXPECT_EQ(harness.model.calls, std::vector<std::string>{"startVerification /models/qwen4 full resumeIfPossible"});
}

TEST(FullVerificationDialog, TheQueuedJobOutlivesItsScreen) {
    VerificationPromptHarness harness;
    harness.present();
    QTest::mouseClick(harness.prompt->startButton(), Qt::LeftButton);
    QApplication::processEvents();
    // Destroying the screen takes the prompt with it, so harness.prompt must not be used from here
    // on. The queued job has to carry all it needs by itself.
    harness.screen.reset();
    harness.main.drain();
    EXPECT_EQ(harness.model.calls, std::vector<std::string>{"startVerification /models/qwen4 full resumeIfPossible"});
}

TEST(FullVerificationDialog, AJobWhoseModelIsGoneDoesNothing) {
    ManualMainExecutor main;
    auto model = std::make_unique<ScriptedChatModel>();
    QWidget screen;
    screen.show();
    auto* prompt = new FullVerificationPrompt(*model, main, &screen);
    prompt->present(verificationPromptCopy(1'000'000, 0));
    QApplication::processEvents();
    QTest::mouseClick(prompt->startButton(), Qt::LeftButton);
    QApplication::processEvents();
    model.reset();
    // The job still runs and is counted, but has to notice that its model is gone. The call list
    // went with the model, so completing the drain is the check.
    EXPECT_EQ(main.drain(), 1);
}

}  // namespace
}  // namespace corvane
