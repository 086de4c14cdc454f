// The Qwen4 tiktoken.model rank file. A real file holds exactly 248,044 ranks, far more than one
// input, so an input whose first byte is odd is a patch: its lines stand in for the first lines of
// a seeded rank file of 512 ranks (as many lines as the patch has line feeds), read as a file of
// that many ranks, with the same checks, which lets the fuzzer reach past the rank-count check and
// into the merge table in about a millisecond (a full-size file takes hundreds of milliseconds to
// load under the sanitizers). Otherwise the input is the whole file, read as a real one.
// After the first "\n##text##\n" comes the text that a loaded tokenizer encodes (both with and
// without special texts) and decodes again. Inputs are at most 8 KiB (fuzz/targets.txt): room for
// a patch of every line of the patched file and a text; the tokenizer-encode target encodes texts
// with tokenizers it builds once.
#include "fuzz/support/FuzzSupport.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "tokenizers/testing/Qwen4RankFileGenerator.hpp"
#include "tokenizers/testing/Qwen4ShortRankFiles.hpp"

#include <algorithm>

using namespace corvane;

namespace {

inline constexpr std::string_view textSeparator = "\n##text##\n";

// The ranks of the file the patches apply to: the seeded stand-in's first ranks (its bytes and
// learned merges, which the seeds' patches repeat, then padding).
constexpr std::int64_t patchedRankCount = 512;

const std::string& baseRankFile() {
    static const std::string file = [] {
        std::vector<std::string> tokens = tokenizertesting::seededQwen4Ranks(5, 20'000, 200).tokens;
        tokens.resize(static_cast<std::size_t>(patchedRankCount));
        return tokenizertesting::joinedLines(tokenizertesting::rankFileLines(tokens));
    }();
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
    const bool patch = (data[0] & 1) != 0;
    const std::string file = patch ? patched(parts[0]) : std::string(parts[0]);
    const std::string_view text = parts.size() > 1 ? parts[1] : std::string_view("Hello <|im_start|> world 123\n");
    const fuzz::AllocationBound bound(file.size() + text.size());
    fuzz::refusalsAllowed([&] {
        const Qwen4Tokenizer tokenizer =
            patch ? tokenizertesting::Qwen4ShortRankFiles::read(file, patchedRankCount) : Qwen4Tokenizer(file);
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
