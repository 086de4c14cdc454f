// The Kimi K3 tiktoken.model rank file; when it loads, a fixed text is encoded and decoded.
#include "fuzz/support/FuzzSupport.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] {
        const TikTokenVocabulary vocabulary(fuzz::asText(data, size));
        std::vector<std::int64_t> ids;
        fuzz::refusalsAllowed([&] { ids = vocabulary.encodeOrdinary("Hello, world! 12345 \xc3\xa9t\xc3\xa9\n"); });
        ids.push_back(-1);
        ids.push_back(vocabulary.vocabularySize());
        (void)vocabulary.decode(ids);
    });
    return 0;
}
