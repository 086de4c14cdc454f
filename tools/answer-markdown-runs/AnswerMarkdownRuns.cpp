// answer-markdown-runs: reads one reply line per input line and prints, per line, the inline runs
// the reader makes of it (links still attached) as a JSON array of [text, emphasis, strong, code,
// strikethrough, link-or-null]. Scripts compare it with other markdown readers.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "answer-markdown/InlineMarkdown.hpp"
#include "tools/support/HelpOption.hpp"

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: answer-markdown-runs < LINES\n  Reads one reply line per input line and prints each "
                     "line's inline runs as a JSON array; no options.\n";
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json runs = nlohmann::json::array();
        for (const auto& run : corvane::markdown::parseInline(line)) {
            runs.push_back({run.text, run.style.emphasis, run.style.strong, run.style.code, run.style.strikethrough,
                            run.link ? nlohmann::json(*run.link) : nlohmann::json(nullptr)});
        }
        std::cout << runs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return 0;
}
