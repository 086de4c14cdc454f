// The sidebar's conversation rows start their text on the same inset as the "Chats" heading above
// them, in light and dark alike.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <cstdlib>

#include "app/testing/AppStateHarness.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVTheme.hpp"
#include "ui/shell/SidebarView.hpp"

namespace corvane {
namespace {

// The leftmost column, within `band` of the image, whose pixels clearly differ from the
// background at the band's left edge; -1 when none does.
int sidebarInsetFirstInk(const QImage& image, const QRect& band) {
    // Columns form the outer loop, so the first hit is the leftmost one whatever its row. The left
    // edge is the reference and is not tested itself, so a hit is at least one column in.
    for (int x = band.left() + 1; x <= band.right(); ++x)
        for (int y = band.top(); y <= band.bottom(); ++y) {
            // Taken anew for each row, so a background that changes from top to bottom is not
            // mistaken for ink.
            const QColor background = image.pixelColor(band.left(), y);
            const QColor pixel = image.pixelColor(x, y);
            const int distance = std::abs(pixel.red() - background.red()) +
                                 std::abs(pixel.green() - background.green()) +
                                 std::abs(pixel.blue() - background.blue());
            // The sum runs from 0 to 765. A grey shift of 30 per channel gives 90 and is ignored;
            // 31 gives 93 and counts, so faint edges do not.
            if (distance > 90) return x;
        }
    return -1;
}

TEST(ShellSidebarInset, RowTextStartsUnderTheHeading) {
    for (const auto appearance : {CVAppearance::light, CVAppearance::dark}) {
        SCOPED_TRACE(appearance == CVAppearance::light ? "light" : "dark");
        testing::AppStateHarness harness;
        harness.arguments.snapshot = testing::AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
        auto model = harness.make();
        harness.settle();
        Conversation chat;
        chat.id = Uuid::random();
        chat.title = "Crossing notes";
        chat.createdAt = harness.launchDate;
        chat.updatedAt = harness.launchDate;
        chat.settings.model = ModelID::kimiK3;
        model->conversations.set({chat});
        // The conversation and destination are set before the sidebar is built, so its list has a
        // first row to measure.
        model->destination.set(AppModel::Destination::chats());
        AppChatModel chatModel(model);
        SidebarView sidebar(model, chatModel);
        sidebar.setPalette(CVTheme::palette(appearance));
        sidebar.resize(260, 500);
        sidebar.show();
        QApplication::processEvents();
        const QImage image = sidebar.grab().toImage();

        CVText* heading = nullptr;
        for (auto* text : sidebar.findChildren<CVText*>())
            if (text->text() == QStringLiteral("Chats")) heading = text;
        ASSERT_NE(heading, nullptr);
        // Mapped into sidebar coordinates, because the scan runs over an image of the whole
        // sidebar. Both bands start at x = 0, which makes the two results comparable.
        const QRect headingBand(0, heading->mapTo(&sidebar, QPoint(0, 0)).y(), 120, heading->height());
        const int headingInk = sidebarInsetFirstInk(image, headingBand);

        QListView* list = sidebar.list();
        const QRect row = list->visualRect(list->model()->index(0, 0));
        ASSERT_TRUE(row.isValid());
        // The title is the row's upper line.
        const QPoint rowTop = list->viewport()->mapTo(&sidebar, row.topLeft());
        // Half the row's height keeps the line under the title out of the scan.
        const QRect titleBand(0, rowTop.y(), 120, row.height() / 2);
        const int titleInk = sidebarInsetFirstInk(image, titleBand);

        // Rules out the -1 for no ink; two bands without ink would otherwise agree with each
        // other.
        ASSERT_GT(headingInk, 0);
        ASSERT_GT(titleInk, 0);
        EXPECT_NEAR(titleInk, headingInk, 2) << "heading ink at " << headingInk << ", row title ink at " << titleInk;
        // Pins the inset itself to 14 to 18, so heading and rows cannot drift together unnoticed.
        EXPECT_NEAR(headingInk, 16, 2);
    }
}

}  // namespace
}  // namespace corvane
