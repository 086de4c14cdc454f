/*
 * Runs one set of SHA-256 checks over the dispatched interface and over each available
 * implementation by name. HashPath hides which of the two is in use, so the parameterised tests
 * are written once and instantiated for the list that everyPath builds. Expected digests come from
 * fixed vectors or from OpenSSL, so an error shared by the implementations would still show. The
 * remaining tests work below that level, on raw block compression and on hex formatting.
 */
#include "storage/hashing/SHA256.hpp"

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The same count and seed give the same bytes on each run, so a failing length or split can be
// reproduced. Only the low byte of each generated number is kept.
std::vector<std::uint8_t> randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> out(count);
    for (auto& b : out) b = static_cast<std::uint8_t>(generator());
    return out;
}

// OpenSSL's SHA-256 as an independent reference.
SHA256::Digest referenceDigest(const std::uint8_t* data, std::size_t count) {
    SHA256::Digest out{};
    unsigned length = 0;
    EVP_Digest(data, count, out.data(), &length, EVP_sha256(), nullptr);
    return out;
}
SHA256::Digest referenceDigest(const std::vector<std::uint8_t>& bytes) {
    return referenceDigest(bytes.data(), bytes.size());
}

// A way of hashing: the dispatcher's own choice through the plain interface, or one
// implementation named explicitly.
struct HashPath {
    // Empty means the plain interface, where the dispatcher chooses.
    std::optional<SHA256::Implementation> implementation;

    std::string name() const {
        if (!implementation) return "dispatched";
        std::string out(SHA256::implementationName(*implementation));
        // GoogleTest parameter names may hold only letters, digits and underscores, so a hyphen in
        // an implementation name has to be replaced.
        std::replace(out.begin(), out.end(), '-', '_');
        return out;
    }
    void update(SHA256::Hasher& hasher, const void* data, std::size_t count) const {
        if (implementation) {
            hasher.updateWith(*implementation, data, count);
        } else {
            hasher.update(data, count);
        }
    }
    SHA256::Digest finalize(SHA256::Hasher& hasher) const {
        return implementation ? hasher.finalizeWith(*implementation) : hasher.finalize();
    }
    SHA256::Digest digest(const void* data, std::size_t count) const {
        return implementation ? SHA256::digestWith(*implementation, data, count) : SHA256::digest(data, count);
    }
};

void PrintTo(const HashPath& path, std::ostream* out) { *out << path.name(); }

std::vector<HashPath> everyPath() {
    // The default HashPath comes first and stands for the dispatched route. Whichever
    // implementation it picks is tested again under its own name.
    std::vector<HashPath> out{HashPath{}};
    for (auto implementation : SHA256::availableImplementations()) out.push_back(HashPath{implementation});
    return out;
}

class SHA256Path : public testing::TestWithParam<HashPath> {};

INSTANTIATE_TEST_SUITE_P(EveryPath, SHA256Path, testing::ValuesIn(everyPath()),
                         [](const testing::TestParamInfo<HashPath>& info) { return info.param.name(); });

TEST_P(SHA256Path, StandardTestVectors) {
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
    // The million-byte row sends many whole blocks through in one call, while the short rows test
    // mostly padding.
    for (const Row& row : rows) {
        EXPECT_EQ(hexString(GetParam().digest(row.input.data(), row.input.size())), row.digest)
            << row.input.size() << " bytes";
    }
}

TEST_P(SHA256Path, PaddingBoundariesMatchTheReference) {
    // Padding adds one marker byte and an 8-byte length. At 55 bytes that makes exactly 64 and
    // fits one block; at 56 it spills into a second. The same edge returns a block later at 119
    // and 120.
    for (std::size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65537}) {
        const auto bytes = randomBytes(length, static_cast<std::uint32_t>(length));
        EXPECT_EQ(GetParam().digest(bytes.data(), bytes.size()), referenceDigest(bytes)) << length;
    }
}

TEST_P(SHA256Path, EverySplitIntoThreeUpdatesGivesTheSameDigest) {
    const HashPath& path = GetParam();
    const auto bytes = randomBytes(200, 7);
    const SHA256::Digest whole = referenceDigest(bytes);
    // With 200 bytes and i <= j there are 201 * 202 / 2 = 20301 splits, including those where one
    // or more pieces are empty.
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        for (std::size_t j = i; j <= bytes.size(); ++j) {
            SHA256::Hasher hasher;
            path.update(hasher, bytes.data(), i);
            // An empty update with a valid pointer must leave the state alone, just like the null
            // one further down.
            path.update(hasher, bytes.data() + i, 0);
            path.update(hasher, bytes.data() + i, j - i);
            path.update(hasher, nullptr, 5);  // an absent range is ignored
            path.update(hasher, bytes.data() + j, bytes.size() - j);
            ASSERT_EQ(path.finalize(hasher), whole) << "split at " << i << " and " << j;
        }
    }
}

// Lengths across several groups of blocks, cut at random points into a random number of updates.
TEST_P(SHA256Path, RandomLengthsAndSplitsMatchOpenSSL) {
    const HashPath& path = GetParam();
    std::mt19937 generator(20240917);
    const auto bytes = randomBytes(4096, 5);
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 4096)(generator);
        // The upper bound depends on the length already drawn, so start + length never passes the
        // 4096 bytes available.
        const std::size_t start = std::uniform_int_distribution<std::size_t>(0, 4096 - length)(generator);
        const std::size_t cutCount = std::uniform_int_distribution<std::size_t>(0, 6)(generator);
        // The two ends are fixed cuts, so the sorted list always covers the whole message. Equal
        // cuts are allowed and become empty updates; six extra cuts give seven updates.
        std::vector<std::size_t> cuts{0, length};
        for (std::size_t c = 0; c < cutCount; ++c) {
            cuts.push_back(std::uniform_int_distribution<std::size_t>(0, length)(generator));
        }
        std::sort(cuts.begin(), cuts.end());
        SHA256::Hasher hasher;
        for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
            path.update(hasher, bytes.data() + start + cuts[c], cuts[c + 1] - cuts[c]);
        }
        ASSERT_EQ(path.finalize(hasher), referenceDigest(bytes.data() + start, length))
            << length << " bytes from offset " << start << " in " << cuts.size() - 1 << " updates";
    }
}

TEST_P(SHA256Path, ByteAtATimeAndCopiesFork) {
    const HashPath& path = GetParam();
    const auto bytes = randomBytes(300, 11);
    SHA256::Hasher hasher;
    for (std::size_t i = 0; i < 150; ++i) path.update(hasher, &bytes[i], 1);
    // Copied in the middle of a block: 150 bytes are two full blocks of 64 plus 22 still buffered.
    // Each hasher then continues with different data, so a shared buffer would spoil at least one
    // of the digests.
    SHA256::Hasher fork = hasher;
    EXPECT_EQ(fork.messageBytes, 150u);
    EXPECT_EQ(fork.blockFill, 150 - 128);
    path.update(hasher, bytes.data() + 150, 150);
    path.update(fork, "other", 5);
    EXPECT_EQ(path.finalize(hasher), referenceDigest(bytes));
    std::vector<std::uint8_t> forked(bytes.begin(), bytes.begin() + 150);
    forked.insert(forked.end(), {'o', 't', 'h', 'e', 'r'});
    EXPECT_EQ(path.finalize(fork), referenceDigest(forked));
}

TEST(SHA256, SingleBlockCompressionFollowsTheStandard) {
    // "abc" padded by hand into one block.
    std::array<std::uint8_t, 64> block{};
    // The standard's padding is a 0x80 byte after the message, zeros, and the length in bits as a
    // big-endian number at the end: 3 * 8 = 24.
    block[0] = 'a';
    block[1] = 'b';
    block[2] = 'c';
    block[3] = 0x80;
    block[63] = 24;
    SHA256::State state = SHA256::initialState;
    SHA256::compressBlock(state, block.data());
    // The first and last state words are the first and last eight hex digits of the "abc" digest
    // in the vector table.
    EXPECT_EQ(state[0], 0xba7816bfu);
    EXPECT_EQ(state[7], 0xf20015adu);
}

TEST(SHA256, EveryAvailableImplementationAgreesWithThePortableOne) {
    const auto implementations = SHA256::availableImplementations();
    ASSERT_FALSE(implementations.empty());
    // The list has a fixed order: the portable version is first and the one the dispatcher uses is
    // last.
    EXPECT_EQ(implementations.front(), SHA256::Implementation::portable);
    EXPECT_EQ(implementations.back(), SHA256::activeImplementation());
    const auto bytes = randomBytes(64 * 37, 3);
    // Block counts around every group size the vector kernels use (four and eight blocks).
    for (std::size_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 37u}) {
        // The raw state is compared without padding or finalizing, so a mismatch points at the
        // block kernel itself. Both sides must start from a fresh initial state because
        // compression updates it in place.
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
    // Bytes below 0x10 show that the leading zero is kept: 0x0f must give "0f".
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hexString(bytes), "000fa0ff");
    const std::string text = hexString(SHA256::digest(std::string_view("abc")));
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace corvane
