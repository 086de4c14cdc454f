// The reading of a model's reply as light markdown: line-based blocks (headings, list items, fenced
// code, quotes, paragraphs), the inline runs of each block, and the reply's plain-text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "answer-markdown/InlineMarkdown.hpp"

namespace corvane {

struct CVAnswerMarkdown {
    struct Block {
        struct Kind {
            struct Heading {
                int level = 1;
                bool operator==(const Heading&) const = default;
            };
            struct Ordered {
                int number = 0;
                bool operator==(const Ordered&) const = default;
            };
            struct Code {
                std::optional<std::string> language;
                bool operator==(const Code&) const = default;
            };
            struct Paragraph {
                bool operator==(const Paragraph&) const = default;
            };
            struct Bullet {
                bool operator==(const Bullet&) const = default;
            };
            struct Quote {
                bool operator==(const Quote&) const = default;
            };
            std::variant<Heading, Ordered, Code, Paragraph, Bullet, Quote> value;
            bool operator==(const Kind&) const = default;

            static Kind heading(int level) { return {Heading{level}}; }
            static Kind ordered(int number) { return {Ordered{number}}; }
            static Kind code(std::optional<std::string> language) { return {Code{std::move(language)}}; }
            static Kind paragraph() { return {Paragraph{}}; }
            static Kind bullet() { return {Bullet{}}; }
            static Kind quote() { return {Quote{}}; }
        };
        Kind kind;
        std::string text;
        int indent = 0;
        bool operator==(const Block&) const = default;
    };

    // Never fails: any bytes (ill-formed UTF-8 is repaired first); an empty text gives no blocks.
    static std::vector<Block> parse(std::string_view reply);
    // One untrimmed line as a list item, or nothing.
    static std::optional<Block> listItem(std::string_view line);
    // One line trimmed of white space as a heading, or nothing.
    static std::optional<Block> heading(std::string_view trimmedLine);
    // The inline runs of one block's text: emphasis, code and links read, links flattened to text
    // that shows their address.
    static std::vector<markdown::InlineRun> inlineText(std::string_view blockText);
    // One block as plain text: its list marker or code language, then its inline text.
    static std::string renderedBlock(const Block& block);
    // The whole reply as plain text, one line per block.
    static std::string render(std::string_view reply);
};

}  // namespace corvane
