// Encoding any bytes through each family's tokenizer (special texts allowed and not), and
// decoding any id list. The tokenizers are built once from seeded generated vocabularies. The
// first byte chooses the tokenizer and the operation; the rest is the text, or the ids as
// little-endian 32-bit signed values.
#include "fuzz/support/FuzzSupport.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "tokenizers/qwen4/Qwen4StreamingDecoder.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "tokenizers/testing/Qwen4RankFileGenerator.hpp"

using namespace corvane;
using namespace corvane::tokenizertesting;

namespace {

// One instance per family, filled together and afterwards reached only through a const reference,
// so no input can replace the vocabularies that a later one runs against.
struct Tokenizers {
    DeepSeekV4Vocabulary deepSeek;
    TikTokenVocabulary k3;
    Qwen4Tokenizer qwen4;
};

const Tokenizers& tokenizers() {
    // A function-local static is initialised on the first call only; later calls return the same
    // object. One trained vocabulary feeds the first two tokenizers, while the third gets its own
    // generated ranks.
    static const Tokenizers built = [] {
        const ByteLevelBpe bpe = trainOnMixedText(11, 20'000, 300);
        return Tokenizers{
            DeepSeekV4Vocabulary(
                tokenizerJson(bpe, deepSeekControlTokens(static_cast<std::int64_t>(bpe.tokens.size())))),
            TikTokenVocabulary(tiktokenModel(bpe)),
            Qwen4Tokenizer(joinedLines(rankFileLines(seededQwen4Ranks(11, 20'000, 300).tokens))),
        };
    }();
    return built;
}

std::vector<std::int64_t> idsOf(std::string_view bytes) {
    std::vector<std::int64_t> ids;
    // Only whole groups of four bytes become ids, so 10 bytes give two ids and the last two bytes
    // are dropped.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        std::uint32_t raw = 0;
        // The cast through uint8_t matters where char is signed: a byte of 0xFF would otherwise
        // widen to 0xFFFFFFFF and overwrite the higher bits. The bytes 01 02 00 00 give 513.
        for (std::size_t i = 0; i < 4; ++i) raw |= std::uint32_t(std::uint8_t(bytes[at + i])) << (8 * i);
        // Narrowing to 32 signed bits first turns FF FF FF FF into -1 instead of 4294967295, so
        // negative ids reach the decoders too.
        ids.push_back(static_cast<std::int32_t>(raw));
    }
    return ids;
}

}  // namespace

// libFuzzer calls this once before the first input, so the tokenizers are built outside the scope
// of an input's AllocationBound.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)tokenizers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    // The mode byte read below needs at least one byte of input.
    if (size == 0) return 0;
    const Tokenizers& t = tokenizers();
    const std::uint8_t mode = data[0];
    const auto rest = fuzz::asText(data + 1, size - 1);
    const bool decoding = (mode & 1) != 0;
    const bool allowSpecial = (mode & 2) != 0;
    // Bits 0 and 1 are the flags and the upper six bits pick the family. A mode of 10 means
    // encode, special texts allowed, and 10 >> 2 = 2, the default case.
    switch ((mode >> 2) % 3) {
        case 0:
            // Decoding runs outside refusalsAllowed, unlike encoding: an exception thrown for some
            // id list leaves this function.
            if (decoding) {
                (void)t.deepSeek.decode(idsOf(rest));
            } else {
                fuzz::refusalsAllowed([&] {
                    const auto ids = t.deepSeek.encode(rest);
                    (void)t.deepSeek.decode(ids);
                });
                if (allowSpecial) fuzz::refusalsAllowed([&] { (void)t.deepSeek.structuralTokenID(rest); });
            }
            break;
        case 1:
            if (decoding) {
                (void)t.k3.decode(idsOf(rest));
            } else {
                fuzz::refusalsAllowed([&] {
                    const auto ids = t.k3.encodeOrdinary(rest);
                    (void)t.k3.decode(ids);
                });
                if (allowSpecial && !rest.empty()) fuzz::refusalsAllowed([&] { (void)t.k3.bytePairEncode(rest); });
            }
            break;
        default:
            if (decoding) {
                const auto ids = idsOf(rest);
                (void)t.qwen4.decode(ids);
                // The same ids go through the streaming decoder one at a time, with the flush
                // after the last.
                Qwen4StreamingDecoder streaming(t.qwen4);
                for (const auto id : ids) (void)streaming.push(id);
                (void)streaming.flush();
            } else {
                fuzz::refusalsAllowed([&] {
                    const auto ids = t.qwen4.encode(rest, allowSpecial);
                    (void)t.qwen4.decode(ids);
                });
                if (!rest.empty()) fuzz::refusalsAllowed([&] { (void)t.qwen4.bytePairEncode(rest); });
            }
            break;
    }
    return 0;
}
