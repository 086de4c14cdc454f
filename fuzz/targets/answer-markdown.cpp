// A model's reply read as light markdown: any bytes give blocks, inline runs and a plain text.
#include "answer-markdown/CVAnswerMarkdown.hpp"
#include "fuzz/support/FuzzSupport.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    for (const auto& block : CVAnswerMarkdown::parse(text)) (void)CVAnswerMarkdown::inlineText(block.text);
    (void)CVAnswerMarkdown::render(text);
    return 0;
}
