// A design text repaints only when what it shows changes: setting the text or colour it already
// has leaves it alone. A wrapping text takes the height of its lines at the width a layout gives it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QVBoxLayout>
#include <functional>

#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

class DesignTextPaintCounter : public QObject {
public:
    int paints = 0;
    // Counts the paint events and returns false, so they still reach the text and it paints as
    // usual. Returning true would swallow them.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

TEST(DesignText, RepaintsOnlyWhenWhatItShowsChanges) {
    struct Case {
        const char* name;
        std::function<void(CVText&)> change;
        bool repaints;
        QString text;
        CVDynamicColor color;
    };
    // Every case starts from "60.0 GB" in plain ink. Opacity is part of a colour's identity: ink
    // at 0.8 differs from ink, so setting it must repaint.
    const Case cases[] = {
        {"the same text", [](CVText& t) { t.setText(QStringLiteral("60.0 GB")); }, false, "60.0 GB", CVColor::ink},
        {"the same colour", [](CVText& t) { t.setColor(CVColor::ink); }, false, "60.0 GB", CVColor::ink},
        {"the same text and colour again",
         [](CVText& t) {
             t.setText(QStringLiteral("60.0 GB"));
             t.setColor(CVColor::ink);
         },
         false, "60.0 GB", CVColor::ink},
        {"a new text", [](CVText& t) { t.setText(QStringLiteral("61.5 GB")); }, true, "61.5 GB", CVColor::ink},
        {"a new colour", [](CVText& t) { t.setColor(CVColor::danger); }, true, "60.0 GB", CVColor::danger},
        {"a new opacity of the same colour", [](CVText& t) { t.setColor(CVColor::ink.withOpacity(0.8)); }, true,
         "60.0 GB", CVColor::ink.withOpacity(0.8)},
        {"emptied", [](CVText& t) { t.setText(QString()); }, true, "", CVColor::ink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* text = new CVText(QStringLiteral("60.0 GB"), CVType::figure(), CVColor::ink, &window);
        text->resize(200, 40);
        window.resize(240, 60);
        window.show();
        // The first paint of the shown window is handled before the counter is installed;
        // otherwise it would count as a repaint in the cases that expect none.
        QApplication::processEvents();
        DesignTextPaintCounter counter;
        text->installEventFilter(&counter);
        c.change(*text);
        // A widget's update() only schedules a paint, which arrives when events are processed.
        // Several updates may merge into one paint, so the check below asks for more than zero and
        // not for an exact number.
        QApplication::processEvents();
        EXPECT_EQ(counter.paints > 0, c.repaints);
        EXPECT_EQ(text->text(), c.text);
        EXPECT_EQ(text->color(), c.color);
    }
}

TEST(DesignText, WrappingTextTakesTheHeightOfItsLinesAtItsWidth) {
    const QString words = QStringLiteral(
        "Corvane streams the weights of very large models from disk at every token, inside the memory budget "
        "that you state for each chat.");
    struct Case {
        const char* name;
        int width;
    };
    const Case cases[] = {
        {"a narrow column of many lines", 90},
        {"a sidebar-wide column", 240},
        {"a page-wide column", 520},
        {"wider than the text: one line", 1400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.setFixedWidth(c.width);
        auto* column = new QVBoxLayout(&window);
        // With no margins and no spacing, the text gets exactly the window's width and the marker
        // below starts right where the text ends.
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto* text = (new CVText(words, CVType::body(), CVColor::ink, &window))->wrapping();
        // A marker of known height: its position shows whether the layout left a gap under the
        // text.
        auto* below = new QWidget(&window);
        below->setFixedHeight(10);
        column->addWidget(text);
        column->addWidget(below);
        // The stretch takes up what is left of the 2000 pixels, so the text is not drawn out
        // beyond the height of its lines.
        column->addStretch(1);
        window.resize(c.width, 2000);
        window.show();
        QApplication::processEvents();

        const QFontMetrics metrics(text->font());
        // Used in the failure message alone; the check itself compares heights.
        const int lines = metrics.boundingRect(QRect(0, 0, c.width, 100000), Qt::TextWordWrap, words).height() /
                          metrics.lineSpacing();
        // The expected height comes from the text's own font, wrapped at the same width. The
        // 100000 pixels of height are merely ample room for the lines.
        const int wanted =
            metrics.boundingRect(QRect(0, 0, c.width, 100000), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, words)
                .height();
        EXPECT_EQ(text->width(), c.width);
        EXPECT_EQ(text->height(), wanted) << lines << " lines";
        // QRect::bottom() is top + height - 1: a text 30 pixels high at y 0 has its bottom at 29,
        // and the marker must start at 30.
        EXPECT_EQ(below->y(), text->geometry().bottom() + 1) << "no gap under the text";
        // The wrapped height has to pass from the text through the layout to the window; the 10 is
        // the marker, and the stretch adds nothing.
        EXPECT_EQ(window.heightForWidth(c.width), wanted + 10) << "the window asks for the lines it holds";
    }
}

}  // namespace

}  // namespace corvane
