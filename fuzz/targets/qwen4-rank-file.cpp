// The Qwen4 tiktoken.model rank file; when it loads, a fixed text is encoded and decoded.
#include "fuzz/support/FuzzSupport.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] {
        const Qwen4Tokenizer tokenizer(fuzz::asText(data, size));
        std::vector<std::int64_t> ids;
        fuzz::refusalsAllowed([&] { ids = tokenizer.encode("Hello <|im_start|> world 123\n", true); });
        ids.push_back(-1);
        (void)tokenizer.decode(ids);
    });
    return 0;
}
