// Reads a reply's blocks line by line: blocks that are complete go to the caller's list, while the
// open paragraph or code fence stays here until a later line (or the end of the reply) closes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer-markdown/CVAnswerMarkdown.hpp"

namespace corvane::markdown {

class MarkdownBlockReader {
public:
    // One line of well-formed UTF-8, without its line break.
    void line(std::string_view line, std::vector<CVAnswerMarkdown::Block>& out);
    // Closes the open block, if any, as the end of the reply does.
    void finish(std::vector<CVAnswerMarkdown::Block>& out);

private:
    void flushParagraph(std::vector<CVAnswerMarkdown::Block>& out);
    void closeCode(std::vector<CVAnswerMarkdown::Block>& out);

    std::vector<std::string> paragraph_;
    bool inCode_ = false;
    std::optional<std::string> codeLanguage_;
    std::vector<std::string> codeLines_;
};

}  // namespace corvane::markdown
