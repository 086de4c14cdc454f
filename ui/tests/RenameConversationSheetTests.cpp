/*
 * Drives the rename sheet against a scripted chat model that records the calls made to it. The
 * sheet reads the title from the model when it opens, and only an accepted rename may reach the
 * model, so most tests end by comparing the recorded calls. Events are processed after opening and
 * after each closing key or click, so that the sheet's state is up to date before it is read.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include "ui/chat/RenameConversationSheet.hpp"
#include "ui/testing/ScriptedChatModel.hpp"

namespace corvane {
namespace {

// Only spaces and tabs count as blank. A newline or a no-break space counts as content, so a
// general trim such as QString::trimmed(), which strips both, would fail two of these cases.
TEST(RenameSheetRule, RenameIsOfferedForAnythingButSpacesAndTabs) {
    struct Case {
        const char* name;
        QString title;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"empty", "", false},
        {"spaces only", "   ", false},
        {"spaces and tabs", " \t \t", false},
        {"newlines only", "\n\n", true},
        {"a word between spaces", "  Trip  ", true},
        {"no-break space", QString(QChar(0x00A0)), true},
    };
    for (const auto& c : cases) EXPECT_EQ(RenameConversationSheet::renameEnabled(c.title), c.enabled) << c.name;
}

// The model is declared before the window, so it is destroyed after it: the window deletes the
// sheet while the model still exists.
struct RenameSheetHarness {
    ScriptedChatModel model;
    QWidget window;
    Uuid id;
    RenameConversationSheet* sheet;
    RenameSheetHarness() {
        // Quotes and a tag in the title show that it reaches the field character for character,
        // not as rich text.
        id = model.addConversation("Trip \"plans\" <b>", ModelID::qwen4_35bA3b).id;
        sheet = new RenameConversationSheet(model, id, &window);
        window.resize(600, 400);
        window.show();
        QApplication::processEvents();
    }
    void open() {
        sheet->open();
        QApplication::processEvents();
    }
};

TEST(RenameSheetWidget, FillsWithTheCurrentTitleOnEveryShowing) {
    RenameSheetHarness harness;
    harness.open();
    EXPECT_EQ(harness.sheet->windowModality(), Qt::WindowModal);
    EXPECT_GE(harness.sheet->width(), 360);
    EXPECT_GE(harness.sheet->height(), 200);
    EXPECT_EQ(harness.sheet->titleField()->text().toStdString(), "Trip \"plans\" <b>");
    EXPECT_TRUE(harness.sheet->renameButton()->isEnabled());
    harness.sheet->titleField()->setText("half typed");
    harness.sheet->reject();
    // The title changes in the model while the sheet is closed. The next opening must show it, and
    // neither the old title nor the abandoned text.
    harness.model.conversations.front().title = "Renamed elsewhere";
    harness.open();
    EXPECT_EQ(harness.sheet->titleField()->text().toStdString(), "Renamed elsewhere");
    EXPECT_TRUE(harness.model.calls.empty());
}

TEST(RenameSheetWidget, ReturnRenamesWithTheTextAsTyped) {
    RenameSheetHarness harness;
    harness.open();
    harness.sheet->titleField()->selectAll();
    QTest::keyClicks(harness.sheet->titleField(), "  Holiday  ");
    QTest::keyClick(harness.sheet->titleField(), Qt::Key_Return);
    QApplication::processEvents();
    // The record is the call's name, one space, then the text. The three spaces are that one plus
    // the two typed, so the title was not trimmed.
    EXPECT_EQ(harness.model.calls, std::vector<std::string>{"renameConversation   Holiday  "});
    EXPECT_FALSE(harness.sheet->isVisible());
}

TEST(RenameSheetWidget, EscAndCancelRenameNothing) {
    RenameSheetHarness harness;
    harness.open();
    QTest::keyClick(harness.sheet->titleField(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_FALSE(harness.sheet->isVisible());
    // Opened again because each way of closing is tried on its own.
    harness.open();
    QTest::mouseClick(harness.sheet->cancelButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(harness.sheet->isVisible());
    EXPECT_TRUE(harness.model.calls.empty());
}

TEST(RenameSheetWidget, OnlySpacesKeepRenameOffAndReturnDoesNothing) {
    RenameSheetHarness harness;
    harness.open();
    harness.sheet->titleField()->selectAll();
    QTest::keyClicks(harness.sheet->titleField(), "   ");
    EXPECT_FALSE(harness.sheet->renameButton()->isEnabled());
    // Return must respect the same rule as the disabled button and not slip past it.
    QTest::keyClick(harness.sheet->titleField(), Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_TRUE(harness.model.calls.empty());
}

TEST(RenameSheetWidget, AChatThatIsGoneStartsEmptyAndDisabled) {
    ScriptedChatModel model;
    QWidget window;
    window.show();
    // A fresh random id matches no conversation in the empty model, so there is no title to fill
    // in.
    auto* sheet = new RenameConversationSheet(model, Uuid::random(), &window);
    sheet->open();
    QApplication::processEvents();
    EXPECT_TRUE(sheet->titleField()->text().isEmpty());
    EXPECT_FALSE(sheet->renameButton()->isEnabled());
}

}  // namespace
}  // namespace corvane
