// The chat-ready tree's tokenizer files.
#include "qwen4/containers/testing/Qwen4ChatFiles.hpp"

#include <filesystem>

#include "platform/files/AtomicWrite.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "tokenizers/testing/Qwen4RankFileGenerator.hpp"

namespace corvane::qwen4testing {

// Derives a chat tree's revision text and tokenizer files from a seed. The revision keeps the
// first 40 of the 64 hexadecimal digits of a SHA-256 over a text naming the seed. The rank file is
// built as one string, which is both written and hashed.
std::string seededRevision(std::uint64_t seed) {
    const SHA256::Digest digest = SHA256::digest("tiny-qwen4 revision " + std::to_string(seed));
    return hexString(std::span(digest)).substr(0, 40);
}

nlohmann::json writeChatTokenizerFiles(const std::string& folder, std::uint64_t seed) {
    const std::filesystem::path root(folder);
    std::filesystem::create_directories(root);
    const std::string ranks = tokenizertesting::joinedLines(
        tokenizertesting::rankFileLines(tokenizertesting::seededQwen4Ranks(seed ^ 0x52414E4B53ull).tokens));
    writeFileAtomically((root / chatRankFileName).string(), ranks);
    writeFileAtomically((root / chatLicenceFileName).string(),
                        "Seeded test weights written by qwen4-tiny-generate (seed " + std::to_string(seed) +
                            "). They carry no trained knowledge; use them for any purpose.\n");
    // Size and digest come from the string just written, not from reading the file back, so both
    // describe the same bytes.
    const SHA256::Digest digest = SHA256::digest(ranks);
    return nlohmann::json{{"bytes", ranks.size()}, {"sha256", hexString(std::span(digest))}};
}

}  // namespace corvane::qwen4testing
