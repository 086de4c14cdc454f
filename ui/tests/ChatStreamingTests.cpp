/*
 * Compares chat widgets with a reference worked out during the run, so no pixel heights or HTML
 * are written down and fonts may differ between machines. A table of row sets goes through the
 * transcript layout and through a QVBoxLayout holding equal rows, and the two must agree. A second
 * test grows a row after it was measured and then deletes it. The last one feeds a reply in pieces
 * and compares it at each prefix with a newly built renderer. The widgets are never shown, so
 * sizes come from direct calls, and a QApplication must exist before a test body runs.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "ui/chat/TranscriptRowsLayout.hpp"
#include "ui/markdown/AnswerText.hpp"

namespace corvane {
namespace {

struct StreamingRowSpec {
    std::string text;  // empty: a fixed-height row without height-for-width
    bool hidden = false;
};

struct StreamingRowsCase {
    // Becomes the suffix of the test's name, so GoogleTest requires it to be unique and made of
    // letters, digits and underscores.
    const char* name;
    std::vector<StreamingRowSpec> rows;
    int spacing;
    int margin;
    int width;
};

// Builds the same rows under a container laid out by `layout`.
std::unique_ptr<QWidget> streamingRowsContainer(const StreamingRowsCase& c, QLayout* layout,
                                                std::vector<QWidget*>& rows) {
    // setLayout hands the layout to the container, which also parents the rows. The raw pointers
    // the caller keeps are therefore valid only while the returned container lives.
    auto container = std::make_unique<QWidget>();
    container->setLayout(layout);
    layout->setSpacing(c.spacing);
    layout->setContentsMargins(c.margin, c.margin, c.margin, c.margin);
    for (const auto& wanted : c.rows) {
        QWidget* row = nullptr;
        if (wanted.text.empty()) {
            row = new QWidget(container.get());
            row->setFixedHeight(30);
        } else {
            auto* label = new QLabel(QString::fromStdString(wanted.text), container.get());
            // Word wrap is what makes a QLabel report a height that depends on its width.
            label->setWordWrap(true);
            row = label;
        }
        layout->addWidget(row);
        // An explicit hide sets the flag that isHidden reads. isVisible could not tell the rows
        // apart, since the container is never shown.
        if (wanted.hidden) row->hide();
        rows.push_back(row);
    }
    return container;
}

class TranscriptRowsMatchABoxLayout : public ::testing::TestWithParam<StreamingRowsCase> {};

// The rows stack as a vertical box layout would stack them: same height for the width, same places.
TEST_P(TranscriptRowsMatchABoxLayout, HeightAndPlaces) {
    const auto& c = GetParam();
    std::vector<QWidget*> ourRows, boxRows;
    auto* ours = new TranscriptRowsLayout();
    auto* box = new QVBoxLayout();
    auto ourContainer = streamingRowsContainer(c, ours, ourRows);
    auto boxContainer = streamingRowsContainer(c, box, boxRows);
    // Fatal on a mismatch, because the area for both layouts is built from this height.
    ASSERT_EQ(ours->heightForWidth(c.width), box->heightForWidth(c.width)) << c.name;
    const QRect area(0, 0, c.width, box->heightForWidth(c.width));
    // With no window shown, no layout pass would place the rows, so both layouts get the same
    // rectangle by hand.
    ours->setGeometry(area);
    box->setGeometry(area);
    for (std::size_t i = 0; i < ourRows.size(); ++i) {
        // Hidden rows are in both vectors too, so equal indices still mean the same row. Their
        // geometry is not compared, as a layout does not place them.
        if (ourRows[i]->isHidden()) continue;
        EXPECT_EQ(ourRows[i]->geometry(), boxRows[i]->geometry()) << c.name << " row " << i;
    }
}

const std::string streamingLongText =
    "a row whose words wrap over several lines at a narrow width, so its height follows the width it gets";

// After the rows come spacing, margin and width: FixedRowAmongWrapping has 10, 6 and 220, which
// leaves 220 - 2 * 6 = 208 for the rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptRowsMatchABoxLayout,
    ::testing::Values(
        StreamingRowsCase{"NoRows", {}, 24, 0, 300}, StreamingRowsCase{"OneShortRow", {{"short"}}, 24, 0, 300},
        StreamingRowsCase{"WrappingRowsWithSpacing", {{streamingLongText}, {"x"}, {streamingLongText}}, 24, 0, 180},
        StreamingRowsCase{"FixedRowAmongWrapping", {{streamingLongText}, {""}, {"y"}}, 10, 6, 220},
        StreamingRowsCase{"HiddenRowTakesNoSpace", {{"one"}, {streamingLongText, true}, {"three"}}, 24, 0, 200}),
    [](const ::testing::TestParamInfo<StreamingRowsCase>& info) { return std::string(info.param.name); });

// A row that grows after it was measured is measured again.
TEST(TranscriptRowsHeights, FollowARowThatChanged) {
    QWidget container;
    auto* rows = new TranscriptRowsLayout(&container);
    rows->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(QStringLiteral("short"), &container);
    label->setWordWrap(true);
    rows->addWidget(label);
    // Measured once before the change, so that a height remembered for width 160 would show up as
    // stale below.
    const int before = rows->heightForWidth(160);
    label->setText(QString::fromStdString(streamingLongText));
    EXPECT_GT(rows->heightForWidth(160), before);
    // The row goes without a removeWidget call, so the layout has to drop its item by itself or it
    // would keep a pointer to a dead widget.
    delete label;
    EXPECT_EQ(rows->count(), 0);
}

// Rendering a reply as it grows token by token leaves the same document as rendering each prefix
// afresh, caret included, and heights at other widths follow the growth.
TEST(AnswerTextStreaming, EachGrowthEqualsAFreshRender) {
    // The cuts fall inside bold text, a code fence, a heading and a link, so many prefixes end in
    // an unfinished construct that a later token turns into something else.
    const std::vector<std::string> tokens = {
        "Intro ",  "*with* ",    "**bo",     "ld** and ", "`pread`", ".\n",   "Next line",      "\n\n",   "- ",
        "first ",  "item\n",     "- second", "\n\n",      "```",     "cpp\n", "int x ",         "= 1;\n", "```\n\n",
        "# Head",  "ing\n",      "> quo",    "te\n\n",    "see ",    "[docs", "](https://x.y)", " and ",  "~~old",
        "~~ text", "\nwrapped ", "on"};
    AnswerText streamed;
    streamed.setCaret(QStringLiteral("|"));
    std::string text;
    for (const auto& token : tokens) {
        text += token;
        // Takes the whole text so far, not the new token.
        streamed.setSource(text);
        AnswerText fresh;
        fresh.setCaret(QStringLiteral("|"));
        fresh.setSource(text);
        ASSERT_EQ(streamed.document()->toHtml().toStdString(), fresh.document()->toHtml().toStdString())
            << "after " << text;
        ASSERT_EQ(streamed.blocks(), fresh.blocks()) << "after " << text;
        ASSERT_EQ(streamed.heightForWidth(150), fresh.heightForWidth(150)) << "after " << text;
    }
}

}  // namespace
}  // namespace corvane
