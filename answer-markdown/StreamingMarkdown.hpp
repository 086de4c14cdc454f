// The blocks of a reply that grows at its end, read again after each growth: lines read before stay
// read (blocks closed by them are final), so each read costs the new lines and the open block.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "answer-markdown/CVAnswerMarkdown.hpp"
#include "answer-markdown/MarkdownBlockReader.hpp"

namespace corvane {

class StreamingMarkdown {
public:
    // The blocks of `reply`, equal to `CVAnswerMarkdown::parse(reply)`. A reply that does not extend
    // the complete lines read before is read from its start.
    const std::vector<CVAnswerMarkdown::Block>& read(std::string_view reply);
    const std::vector<CVAnswerMarkdown::Block>& blocks() const { return blocks_; }
    // How many leading blocks the last read left as the read before gave them.
    std::size_t keptBlocks() const { return kept_; }
    // The last reply read as plain text, equal to `CVAnswerMarkdown::render(reply)`.
    std::string plainText();

private:
    void restart();

    // The bytes of the complete lines read so far, line breaks included.
    std::string consumed_;
    markdown::MarkdownBlockReader reader_;
    std::vector<CVAnswerMarkdown::Block> blocks_;
    // Blocks closed by the complete lines: the rest of `blocks_` belongs to the unfinished line.
    std::size_t settled_ = 0;
    std::size_t kept_ = 0;
    // Plain text of the first `plainBlocks_` settled blocks.
    std::string settledPlain_;
    std::size_t plainBlocks_ = 0;
};

}  // namespace corvane
