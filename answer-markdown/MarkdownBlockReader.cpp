/*
 * Sorts lines into blocks, carrying the lines of an open paragraph or an open fence from one call
 * to the next. `line` tries a fence first, then a blank line, a list item, a heading and a quote;
 * what matches none of them joins the paragraph. The paragraph is flushed before a new block
 * starts, so blocks come out in source order.
 */
#include "answer-markdown/MarkdownBlockReader.hpp"

#include "answer-markdown/MarkdownCharacters.hpp"

namespace corvane::markdown {

namespace {

using Block = CVAnswerMarkdown::Block;
using Kind = CVAnswerMarkdown::Block::Kind;

std::string blockReaderJoined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

void MarkdownBlockReader::flushParagraph(std::vector<Block>& out) {
    if (paragraph_.empty()) return;
    out.push_back({Kind::paragraph(), blockReaderJoined(paragraph_), 0});
    paragraph_.clear();
}

void MarkdownBlockReader::closeCode(std::vector<Block>& out) {
    out.push_back({Kind::code(codeLanguage_), blockReaderJoined(codeLines_), 0});
    inCode_ = false;
    codeLanguage_.reset();
    codeLines_.clear();
}

void MarkdownBlockReader::line(std::string_view line, std::vector<Block>& out) {
    const auto trimmed = trimmedHorizontalSpace(line);
    const bool fence = trimmed.starts_with("```");
    if (inCode_) {
        // Text after the backticks does not matter here: "```py" inside an open fence closes it
        // and opens nothing.
        if (fence)
            closeCode(out);
        else
            codeLines_.emplace_back(line);
        return;
    }
    if (fence) {
        flushParagraph(out);
        inCode_ = true;
        const auto language = trimmedHorizontalSpace(trimmed.substr(3));
        if (!language.empty()) codeLanguage_ = std::string(language);
        return;
    }
    if (trimmed.empty()) {
        flushParagraph(out);
        return;
    }
    // Gets the untrimmed line because leading space sets the item's indent; headings and quotes
    // ignore it.
    std::optional<Block> block = CVAnswerMarkdown::listItem(line);
    if (!block) block = CVAnswerMarkdown::heading(trimmed);
    if (!block && (trimmed == ">" || trimmed.starts_with("> "))) {
        block = Block{Kind::quote(), std::string(trimmedHorizontalSpace(trimmed.substr(1))), 0};
    }
    if (block) {
        flushParagraph(out);
        out.push_back(std::move(*block));
    } else {
        paragraph_.emplace_back(line);
    }
}

void MarkdownBlockReader::finish(std::vector<Block>& out) {
    // An unclosed fence still gives a code block, even one without lines.
    if (inCode_) closeCode(out);
    flushParagraph(out);
}

}  // namespace corvane::markdown
