// The read-ahead picker's look: in light and dark alike the chosen option is outlined in the
// interactive colour over a washed fill, and the other option is not.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <cstdlib>

#include "ui/budget/ReadAheadSection.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVTheme.hpp"
#include "ui/testing/BudgetTestPlans.hpp"

namespace corvane {
namespace {

using budgettesting::GB;

// Shows a real section in a host widget, grabs its two option buttons and judges them by one
// outline pixel and one fill pixel each. The outline is matched per channel against the
// interactive colour, while the fills are compared only with each other.
bool readAheadLookNear(QColor a, QColor b, int tolerance = 8) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Adds up the channel differences, so the result runs from 0 to 765; a gap of 8 in each channel
// gives 24, the least the fills may differ by.
int readAheadLookDistance(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

TEST(BudgetReadAheadLook, TheChosenOptionStandsOutInBothAppearances) {
    struct Case {
        const char* name;
        CVAppearance appearance;
        std::optional<std::int64_t> stored;
    };
    const Case cases[] = {
        {"light, Auto chosen", CVAppearance::light, std::nullopt},
        {"light, Off chosen", CVAppearance::light, 0},
        {"dark, Auto chosen", CVAppearance::dark, std::nullopt},
        {"dark, Off chosen", CVAppearance::dark, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The section's callbacks capture this copy by reference. It is declared before `host`, so
        // it is destroyed after the host and the section the host owns.
        std::optional<std::int64_t> stored = c.stored;
        QWidget host;
        // The palette is the only route by which the appearance reaches the section.
        host.setPalette(CVTheme::palette(c.appearance));
        auto* section = new ReadAheadSection(
            {[&stored] { return stored; }, [&stored](std::optional<std::int64_t> depth) { stored = depth; }},
            MemoryDialPresentation::detailed, &host);
        section->refresh(budgettesting::layers61Plan(60 * GB, 256 * GB, c.stored.value_or(1)), false);
        section->resize(600, section->sizeHint().height());
        host.resize(600, 200);
        host.show();
        // Lets the pending show and layout events run before the buttons are grabbed.
        QApplication::processEvents();

        // This tests whether a depth is stored, not its value: a stored 0 counts as true and picks
        // Off.
        QAbstractButton* chosen = c.stored ? section->offButton() : section->autoButton();
        QAbstractButton* other = c.stored ? section->autoButton() : section->offButton();
        ASSERT_TRUE(chosen->isChecked());
        ASSERT_FALSE(other->isChecked());
        const QImage chosenImage = chosen->grab().toImage();
        const QImage otherImage = other->grab().toImage();
        const QColor interactive = CVColor::interactive.resolved(c.appearance);
        // The top edge's middle is the outline; a point inside, clear of the title, is the fill.
        const auto edge = [](const QImage& image) { return image.pixelColor(image.width() / 2, 0); };
        const auto fill = [](const QImage& image) { return image.pixelColor(6, image.height() / 2); };
        EXPECT_TRUE(readAheadLookNear(edge(chosenImage), interactive)) << edge(chosenImage).name().toStdString();
        EXPECT_FALSE(readAheadLookNear(edge(otherImage), interactive)) << edge(otherImage).name().toStdString();
        EXPECT_GE(readAheadLookDistance(fill(chosenImage), fill(otherImage)), 24)
            << fill(chosenImage).name().toStdString() << " against " << fill(otherImage).name().toStdString();
    }
}

}  // namespace
}  // namespace corvane
