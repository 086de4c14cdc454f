// A design text repaints only when what it shows changes: setting the text or colour it already
// has leaves it alone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <functional>

#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

class DesignTextPaintCounter : public QObject {
public:
    int paints = 0;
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
        QApplication::processEvents();
        DesignTextPaintCounter counter;
        text->installEventFilter(&counter);
        c.change(*text);
        QApplication::processEvents();
        EXPECT_EQ(counter.paints > 0, c.repaints);
        EXPECT_EQ(text->text(), c.text);
        EXPECT_EQ(text->color(), c.color);
    }
}

}  // namespace

}  // namespace corvane
