// Hostile tokenizer files against every tokenizer's file reader: each case reads in a forked child
// under an address-space limit and a watchdog and must end in its typed refusal.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/HostileOutcome.hpp"
#include "platform/testing/IsolatedCase.hpp"
#include "tokenizers/TokenizerFileCap.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"

namespace corvane {
namespace {

void tokenizerHostileWrite(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct TokenizerHostileCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string expected;
};

struct TokenizerHostileReader {
    const char* name;
    std::function<void(const std::string& path)> read;
};

TEST(TokenizerFileHostile, EveryReaderEndsEveryCaseInItsTypedRefusal) {
    const std::vector<TokenizerHostileCase> cases = {
        {"/dev/zero behind a symbolic link",
         [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, "symbolicLink"},
        {"a FIFO with no writer", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "notARegularFile"},
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, "notARegularFile"},
        {"a file over the tokenizer cap",
         [](const std::string& path) {
             tokenizerHostileWrite(path, "");
             ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(tokenizerFileCap.maximumBytes + 1)), 0);
         },
         "tooLarge"},
        {"arrays nested 100,000 levels deep",
         [](const std::string& path) {
             tokenizerHostileWrite(path, std::string(100'000, '[') + std::string(100'000, ']'));
         },
         "refused"},
        {"non-UTF-8 text", [](const std::string& path) { tokenizerHostileWrite(path, "\xff\xfe\xfd 0\n"); },
         "refused"},
        {"only NUL bytes", [](const std::string& path) { tokenizerHostileWrite(path, std::string(64, '\0')); },
         "refused"},
    };
    const std::vector<TokenizerHostileReader> readers = {
        {"DeepSeekV4Vocabulary", [](const std::string& path) { (void)DeepSeekV4Vocabulary::fromFile(path); }},
        {"TikTokenVocabulary", [](const std::string& path) { (void)TikTokenVocabulary::fromFile(path); }},
        {"Qwen4Tokenizer", [](const std::string& path) { (void)Qwen4Tokenizer::fromFile(path); }},
    };
    for (const TokenizerHostileCase& c : cases) {
        TemporaryFolder folder;
        const std::string path = folder.path() + "/tokenizer";
        c.make(path);
        for (const TokenizerHostileReader& reader : readers) {
            SCOPED_TRACE(std::string(c.name) + " read by " + reader.name);
            const IsolatedOutcome outcome =
                runIsolatedCase([&] { return hostileOutcome([&] { reader.read(path); }); }, 512ull << 20,
                                std::chrono::seconds(30));
            EXPECT_TRUE(outcome.finished) << outcome.text;
            EXPECT_FALSE(outcome.crashed) << outcome.text;
            EXPECT_EQ(outcome.text, c.expected);
        }
    }
}

}  // namespace
}  // namespace corvane
