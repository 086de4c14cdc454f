/*
 * Checks how a chat row words its age and running state, how the list model serves and refreshes
 * rows, how the delegate paints them, and what a deletion request says. A helper builds the rows
 * against one fixed instant, and the same instant is given to the model and the delegate as their
 * clock, so an age leads to one exact phrase. The painting test joins model, delegate and a shown
 * list view, then counts coloured pixels in a grab of the viewport.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <chrono>
#include <string>
#include <vector>

#include "ui/chat/ConversationDeletionRequest.hpp"
#include "ui/chat/ConversationRow.hpp"
#include "ui/design/CVColor.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Ages are measured from this constant and not from the system clock, so a row aged 59 s can't
// slip to 60 s while a test runs.
const SystemTime conversationRowNow = SystemTime(std::chrono::seconds(1'900'000'000));

// The age is subtracted from the fixed instant, so a negative age gives a change in the future:
// -30s sets updatedAt 30 s after it. The id is random on every call, so a test that needs the same
// chat twice must keep the row it got.
ConversationRow conversationRowSample(std::string title, std::chrono::seconds age, bool running) {
    Conversation chat;
    chat.id = Uuid::random();
    chat.title = std::move(title);
    chat.updatedAt = conversationRowNow - age;
    return ConversationRow::make(chat, "Qwen4 35B A3B", running);
}

TEST(ConversationRowWording, AgesAndTheRunningEnding) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool running;
        const char* value;
    };
    // The ages sit at the edges of their units to pin rounding down: 119 s is 1 min and not 2, 36
    // h is a day and a half but reads 1 day, and 48 h is the first age here to read 2 days.
    const std::vector<Case> cases = {
        {"59 s is just now", 59s, false, "Qwen4 35B A3B, updated just now"},
        {"119 s is one minute", 119s, false, "Qwen4 35B A3B, updated 1 min ago"},
        {"36 h is one day", 36h, false, "Qwen4 35B A3B, updated 1 day ago"},
        {"48 h is two days", 48h, false, "Qwen4 35B A3B, updated 2 days ago"},
        {"a running chat says so last", 59s, true, "Qwen4 35B A3B, updated just now, a turn is running"},
        {"a change in the future is just now", -30s, false, "Qwen4 35B A3B, updated just now"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversationRowSample("Trip", c.age, c.running).accessibilityValue(conversationRowNow), c.value)
            << c.name;
}

TEST(ConversationRowListModel, ServesTitleAndSpokenValueAtTheClocksTime) {
    // The model's clock captures this variable by reference, so moving it later changes the time
    // the model reads.
    SystemTime now = conversationRowNow;
    ConversationListModel model([&] { return now; });
    // Quotes and tags in the title must come back from the model character for character, neither
    // escaped nor stripped.
    model.setRows({conversationRowSample("First \"quoted\" <b>title</b>", 59s, true)});
    const QModelIndex index = model.index(0);
    EXPECT_EQ(model.data(index, Qt::AccessibleTextRole).toString().toStdString(), "First \"quoted\" <b>title</b>");
    EXPECT_EQ(model.data(index, Qt::AccessibleDescriptionRole).toString().toStdString(),
              "Qwen4 35B A3B, updated just now, a turn is running");
    // The row is now 59 s + 2 h = 7259 s old, which rounds down to 2 h. setRows is not called
    // again, so the description has to be worked out when it is asked for.
    now += 2h;
    EXPECT_EQ(model.data(index, Qt::AccessibleDescriptionRole).toString().toStdString(),
              "Qwen4 35B A3B, updated 2 h ago, a turn is running");
}

TEST(ConversationRowListModel, TheSameChatsUpdateInPlace) {
    ConversationListModel model([] { return conversationRowNow; });
    // Both rows are kept in variables because their ids are random; passing the same ids again is
    // what makes them the same chats.
    auto first = conversationRowSample("A", 10s, false);
    auto second = conversationRowSample("B", 10s, false);
    model.setRows({first, second});
    int resets = 0;
    int changes = 0;
    // Connected after the first setRows, so signals from the initial fill are not counted.
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    // Ids and order stay the same and one row's content differs, which must give one dataChanged
    // and no reset; a reset would make a view drop its selection.
    first.isRunning = true;
    model.setRows({first, second});
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(changes, 1);
    // The same two chats in another order are not an update in place, so this call resets the
    // model.
    model.setRows({second, first});
    EXPECT_EQ(resets, 1);
}

// Pixels of the sky colour within a rectangle of a painted row.
int conversationRowSkyPixels(const QImage& image, const QRect& area, const QColor& sky) {
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence <= in
    // both loops. An empty rectangle counts 0.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // A channel may differ by up to 39, so softened edge pixels near the sky colour still
            // count: for a channel of 150, values from 111 to 189 pass.
            if (std::abs(pixel.red() - sky.red()) < 40 && std::abs(pixel.green() - sky.green()) < 40 &&
                std::abs(pixel.blue() - sky.blue()) < 40)
                ++count;
        }
    return count;
}

TEST(ConversationRowPainting, OnlyARunningRowHasTheDotAndLongTextsStayOnOneLine) {
    struct Case {
        const char* name;
        std::string title;
        bool running;
    };
    const std::vector<Case> cases = {
        {"idle", "Trip plan", false},
        {"running", "Trip plan", true},
        {"10,000 characters with line breaks", std::string(5000, 'x') + "\n" + std::string(4999, 'y'), true},
    };
    for (const auto& c : cases) {
        // setModel and setItemDelegate take no ownership, so model and delegate live on the stack
        // beside the view for the length of one case.
        QListView view;
        ConversationListModel model([] { return conversationRowNow; });
        ConversationRowDelegate delegate([] { return conversationRowNow; });
        view.setModel(&model);
        view.setItemDelegate(&delegate);
        const auto row = conversationRowSample(c.title, 119s, c.running);
        model.setRows({row});
        view.resize(260, 120);
        view.show();
        QApplication::processEvents();
        const QRect itemRect = view.visualRect(model.index(0));
        // This option carries no rectangle, whereas the view asks with its own. A height that
        // depended on the width at hand, as with a wrapped title, would show up as a mismatch.
        const QSize hint = delegate.sizeHint(QStyleOptionViewItem(), model.index(0));
        EXPECT_EQ(itemRect.height(), hint.height()) << c.name;
        const QImage image = view.viewport()->grab().toImage();
        const QRect dot = delegate.runningDotRect(itemRect, row);
        if (c.running) {
            ASSERT_FALSE(dot.isEmpty()) << c.name;
            EXPECT_EQ(dot.size(), QSize(6, 6)) << c.name;
            EXPECT_TRUE(itemRect.contains(dot)) << c.name;
            // The dot's square holds 6 x 6 = 36 pixels; asking for more than 8 leaves room for
            // blended edges.
            EXPECT_GT(conversationRowSkyPixels(image, dot, CVColor::sky.resolved(&view)), 8) << c.name;
        } else {
            EXPECT_TRUE(dot.isEmpty()) << c.name;
            // The idle row is searched over its whole area, so a dot painted in some other place
            // would be found too.
            EXPECT_EQ(conversationRowSkyPixels(image, itemRect, CVColor::sky.resolved(&view)), 0) << c.name;
        }
    }
}

TEST(ConversationDeletionWording, MessageWithAndWithoutTheStoppingSentence) {
    struct Case {
        const char* name;
        std::string title;
        bool stops;
        std::string message;
    };
    // Begins with a space because it follows either the deletion sentence or the optional stopping
    // sentence on the same line.
    const std::string tail = " Model files and other conversations are not affected.";
    const std::string deletes = "This permanently deletes the conversation and cannot be undone.";
    const std::vector<Case> cases = {
        {"idle chat", "Trip", false, "Conversation: \u201CTrip\u201D\n\n" + deletes + tail},
        {"running chat", "Trip", true,
         "Conversation: \u201CTrip\u201D\n\n" + deletes +
             " The current response will be stopped safely before deletion." + tail},
        {"title holding quotes and markup", "Say \u201Chi\u201D \"now\" <i>x</i>", false,
         "Conversation: \u201CSay \u201Chi\u201D \"now\" <i>x</i>\u201D\n\n" + deletes + tail},
    };
    for (const auto& c : cases) {
        const ConversationDeletionRequest request{Uuid::random(), c.title, c.stops};
        EXPECT_EQ(request.message(), c.message) << c.name;
    }
}

}  // namespace
}  // namespace corvane
