#include "answer-markdown/StreamingMarkdown.hpp"

#include "platform/text/Utf8Repair.hpp"

namespace corvane {

void StreamingMarkdown::restart() {
    consumed_.clear();
    reader_ = {};
    blocks_.clear();
    settled_ = 0;
    settledPlain_.clear();
    plainBlocks_ = 0;
}

const std::vector<CVAnswerMarkdown::Block>& StreamingMarkdown::read(std::string_view reply) {
    if (reply.empty() || !reply.starts_with(consumed_)) restart();
    kept_ = settled_;
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(settled_), blocks_.end());
    if (reply.empty()) return blocks_;

    // A line break never sits inside a UTF-8 sequence, so repairing line by line repairs as the whole.
    const auto lastBreak = reply.rfind('\n');
    if (lastBreak != std::string_view::npos && lastBreak >= consumed_.size()) {
        const auto fresh = reply.substr(consumed_.size(), lastBreak + 1 - consumed_.size());
        const std::string text = repairedUtf8(fresh);
        std::size_t start = 0;
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            reader_.line(std::string_view(text).substr(start, end - start), blocks_);
            start = end + 1;
        }
        consumed_.append(fresh);
        settled_ = blocks_.size();
    }

    // The unfinished last line, then the end of the reply, on a copy of the open block.
    markdown::MarkdownBlockReader open = reader_;
    open.line(repairedUtf8(reply.substr(consumed_.size())), blocks_);
    open.finish(blocks_);
    return blocks_;
}

std::string StreamingMarkdown::plainText() {
    for (; plainBlocks_ < settled_; ++plainBlocks_) {
        if (plainBlocks_ > 0) settledPlain_ += '\n';
        settledPlain_ += CVAnswerMarkdown::renderedBlock(blocks_[plainBlocks_]);
    }
    std::string out = settledPlain_;
    for (std::size_t i = settled_; i < blocks_.size(); ++i) {
        if (i > 0) out += '\n';
        out += CVAnswerMarkdown::renderedBlock(blocks_[i]);
    }
    return out;
}

}  // namespace corvane
