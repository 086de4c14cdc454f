// A byte-level BPE tokenizer.json (vocabulary, merges, added tokens, pre-tokenizer splits);
// when it loads, a fixed text is encoded and decoded through it.
#include "fuzz/support/FuzzSupport.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] {
        const DeepSeekV4Vocabulary vocabulary(fuzz::asText(data, size));
        std::vector<std::int64_t> ids;
        fuzz::refusalsAllowed(
            [&] { ids = vocabulary.encode("Hello, world! 12345 \xc3\xa9t\xc3\xa9\n  tabs\tand spaces"); });
        ids.push_back(-1);
        ids.push_back(vocabulary.vocabularySize());
        ids.push_back(std::numeric_limits<std::int64_t>::max());
        (void)vocabulary.decode(ids);
        for (const auto& content : vocabulary.addedTokenContents()) {
            fuzz::refusalsAllowed([&] { (void)vocabulary.structuralTokenID(content); });
        }
    });
    return 0;
}
