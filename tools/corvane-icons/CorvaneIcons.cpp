// Draws the application icon into a hicolor theme tree under DIR at build time.
#include <QGuiApplication>
#include <iostream>

#include <cstdio>

#include "tools/support/HelpOption.hpp"
#include "ui/shell/AppIcon.hpp"

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: corvane-icons DIR\n  Writes the application icon's PNG sizes into DIR.\n";
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane-icons DIR\n");
        return 2;
    }
    QGuiApplication application(argc, argv);
    if (auto error = corvane::writeAppIconTree(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "corvane-icons: %s\n", error->toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
