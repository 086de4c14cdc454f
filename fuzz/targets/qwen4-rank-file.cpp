// The Qwen4 tiktoken.model rank file. A real file holds exactly 248,044 ranks, far more than one
// input, so an input whose first byte is odd is a patch: its lines stand in for the first lines of
// a seeded full rank file (as many lines as the patch has line feeds), which lets the fuzzer reach
// past the rank-count check and into the merge table. Otherwise the input is the whole file.
// After the first "\n##text##\n" comes the text that a loaded tokenizer encodes (both with and
// without special texts) and decodes again.
#include "fuzz/support/FuzzSupport.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "tokenizers/testing/Qwen4RankFileGenerator.hpp"

#include <algorithm>

using namespace corvane;

namespace {

inline constexpr std::string_view textSeparator = "\n##text##\n";

// The seeded stand-in rank file the patches apply to (the seeds are cut from the same file).
const std::string& baseRankFile() {
    static const std::string file = tokenizertesting::joinedLines(
        tokenizertesting::rankFileLines(tokenizertesting::seededQwen4Ranks(5, 20'000, 200).tokens));
    return file;
}

// The base file with its first lines replaced by the patch's.
std::string patched(std::string_view patch) {
    const std::string& base = baseRankFile();
    const auto lines = static_cast<std::size_t>(std::count(patch.begin(), patch.end(), '\n'));
    std::size_t at = 0;
    for (std::size_t line = 0; line < lines && at != std::string::npos; ++line) {
        at = base.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    std::string file(patch);
    if (at != std::string::npos) file.append(base, at);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)baseRankFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto parts = fuzz::splitInput(fuzz::asText(data + 1, size - 1), textSeparator, 2);
    const std::string file = (data[0] & 1) != 0 ? patched(parts[0]) : std::string(parts[0]);
    const std::string_view text = parts.size() > 1 ? parts[1] : std::string_view("Hello <|im_start|> world 123\n");
    const fuzz::AllocationBound bound(file.size() + text.size());
    fuzz::refusalsAllowed([&] {
        const Qwen4Tokenizer tokenizer(file);
        for (const bool allowSpecial : {false, true}) {
            std::vector<std::int64_t> ids;
            fuzz::refusalsAllowed([&] { ids = tokenizer.encode(text, allowSpecial); });
            ids.push_back(-1);
            ids.push_back(Qwen4Tokenizer::vocabularySize);
            (void)tokenizer.decode(ids);
        }
    });
    return 0;
}
