// Prints the environment report of this machine for a path: JSON (default, snake_case keys
// with --snake-case) or text (--text).
#include "storage/core/JSONOutput.hpp"
#include "storage/environment/EnvironmentReport.hpp"

#include <cstring>
#include <iostream>

// Captures one report for the given path and prints it in one of three forms. Any argument other
// than the three options is taken as the path, the last one winning, and with none the capture
// gets an empty string. --text takes precedence over --snake-case, and --help exits before
// anything is captured.
int main(int argc, char** argv) {
    std::string path;
    bool text = false;
    bool snake = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--text") == 0)
            text = true;
        else if (std::strcmp(argv[i], "--snake-case") == 0)
            snake = true;
        else if (std::strcmp(argv[i], "--help") == 0) {
            std::cout << "usage: environment-report [--text | --snake-case] [path]\n";
            return 0;
        } else
            path = argv[i];
    }
    const auto report = corvane::EnvironmentReport::capture(path);
    if (text)
        std::cout << report.textLines() << "\n";
    else if (snake)
        std::cout << corvane::JSONOutput::string(report, true) << "\n";
    else
        std::cout << nlohmann::json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
