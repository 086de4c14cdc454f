// The ui tests' entry: the QApplication the widgets need, offscreen and in UTC unless the caller
// chose otherwise, with the design system installed.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <ctime>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVTheme.hpp"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("TZ", "UTC", 0);
    tzset();
    QApplication application(argc, argv);
    corvane::CVTheme::apply(application, corvane::CVAppearance::light);
    corvane::CVAccessibility::install();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
