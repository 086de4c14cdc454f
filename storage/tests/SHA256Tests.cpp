#include "storage/hashing/SHA256.hpp"

#include <random>

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace corvane {
namespace {

std::string hexDigest(std::string_view text) { return hexString(SHA256::digest(text)); }

std::vector<std::uint8_t> randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> out(count);
    for (auto& b : out) b = static_cast<std::uint8_t>(generator());
    return out;
}

// OpenSSL's SHA-256 as an independent reference.
SHA256::Digest referenceDigest(const std::vector<std::uint8_t>& bytes) {
    SHA256::Digest out{};
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

TEST(SHA256, StandardTestVectors) {
    struct Row {
        std::string input;
        std::string digest;
    };
    const Row rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Row& row : rows) EXPECT_EQ(hexDigest(row.input), row.digest) << row.input.size() << " bytes";
}

TEST(SHA256, PaddingBoundariesMatchTheReference) {
    for (std::size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65537}) {
        const auto bytes = randomBytes(length, static_cast<std::uint32_t>(length));
        EXPECT_EQ(SHA256::digest(std::span<const std::uint8_t>(bytes)), referenceDigest(bytes)) << length;
    }
}

TEST(SHA256, EverySplitIntoThreeUpdatesGivesTheSameDigest) {
    const auto bytes = randomBytes(200, 7);
    const SHA256::Digest whole = SHA256::digest(bytes.data(), bytes.size());
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        for (std::size_t j = i; j <= bytes.size(); ++j) {
            SHA256::Hasher hasher;
            hasher.update(bytes.data(), i);
            hasher.update(bytes.data() + i, 0);
            hasher.update(bytes.data() + i, j - i);
            hasher.update(nullptr, 5);  // an absent range is ignored
            hasher.update(bytes.data() + j, bytes.size() - j);
            ASSERT_EQ(hasher.finalize(), whole) << "split at " << i << " and " << j;
        }
    }
}

TEST(SHA256, ByteAtATimeAndCopiesFork) {
    const auto bytes = randomBytes(300, 11);
    SHA256::Hasher hasher;
    for (std::size_t i = 0; i < 150; ++i) hasher.update(&bytes[i], 1);
    SHA256::Hasher fork = hasher;
    EXPECT_EQ(fork.messageBytes, 150u);
    EXPECT_EQ(fork.blockFill, 150 - 128);
    hasher.update(bytes.data() + 150, 150);
    fork.update(std::string_view("other"));
    EXPECT_EQ(hasher.finalize(), referenceDigest(bytes));
    std::vector<std::uint8_t> forked(bytes.begin(), bytes.begin() + 150);
    forked.insert(forked.end(), {'o', 't', 'h', 'e', 'r'});
    EXPECT_EQ(fork.finalize(), referenceDigest(forked));
}

TEST(SHA256, SingleBlockCompressionFollowsTheStandard) {
    // "abc" padded by hand into one block.
    std::array<std::uint8_t, 64> block{};
    block[0] = 'a';
    block[1] = 'b';
    block[2] = 'c';
    block[3] = 0x80;
    block[63] = 24;
    SHA256::State state = SHA256::initialState;
    SHA256::compressBlock(state, block.data());
    EXPECT_EQ(state[0], 0xba7816bfu);
    EXPECT_EQ(state[7], 0xf20015adu);
}

TEST(SHA256, EveryAvailableImplementationAgreesWithThePortableOne) {
    const auto implementations = SHA256::availableImplementations();
    ASSERT_FALSE(implementations.empty());
    EXPECT_EQ(implementations.front(), SHA256::Implementation::portable);
    EXPECT_NE(std::find(implementations.begin(), implementations.end(), SHA256::activeImplementation()),
              implementations.end());
    const auto bytes = randomBytes(64 * 37, 3);
    for (std::size_t blocks : {1u, 2u, 3u, 37u}) {
        SHA256::State expected = SHA256::initialState;
        SHA256::compressBlocksWith(SHA256::Implementation::portable, expected, bytes.data(), blocks);
        for (auto implementation : implementations) {
            SHA256::State state = SHA256::initialState;
            SHA256::compressBlocksWith(implementation, state, bytes.data(), blocks);
            EXPECT_EQ(state, expected) << SHA256::implementationName(implementation) << ", " << blocks << " blocks";
        }
    }
}

TEST(SHA256, HexString) {
    EXPECT_EQ(hexString(std::span<const std::uint8_t>()), "");
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hexString(bytes), "000fa0ff");
    const std::string text = hexString(SHA256::digest(std::string_view("abc")));
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace corvane
