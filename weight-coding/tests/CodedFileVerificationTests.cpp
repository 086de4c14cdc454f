/*
 * Runs the whole-file verification over a small mixed coded file, first intact and then damaged in
 * one chosen place, and compares the complete error text. The fixture writes the file, keeps its
 * tables and original bytes, and lends one set of decode resources to each pass; flip rewrites the
 * file from the original bytes and outcome then reopens and verifies it. Most expectations are
 * computed from the tables, so they follow the layout of the test plan. Further tests cover which
 * error wins when several apply, cancellation, a file without groups and a file cut short during
 * the pass.
 */
#include <gtest/gtest.h>

#include "platform/errors/CancellationError.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/tests/CodedTestFiles.hpp"
#include "weight-coding/verification/CodedFileVerification.hpp"

namespace corvane {
namespace {

namespace V = CodedFileVerification;
using testing::OpenFile;

// Expected digests are passed to verify as vectors, not fixed arrays, so a test can also hand over
// one of the wrong length.
std::vector<std::uint8_t> bytesOf(const SHA256::Digest& digest) { return {digest.begin(), digest.end()}; }

// Every verification runs twice: with windows that hold each group whole, and with the
// smallest windows, which split groups into many pieces. Both must agree exactly.
const std::vector<std::uint64_t> windowSizes = {std::uint64_t{64} << 20, V::Options::minimumWindowBytes};

// Each test gets its own folder and file, so damage done in one never reaches another. The expert
// pool has a single slot, which makes a slot that was not given back visible as a free count of 0.
class CodedFileVerificationTest : public ::testing::Test {
protected:
    CodedFileVerificationTest()
        : path_(folder_.file("mixed.coded")),
          tables_(writeCodedRegionFile(path_, testing::mixedPlan(), syntheticBF16Content(5))),
          original_(testing::readWholeFile(path_)),
          resources_(CodedStagingBudget{1, 1, 2}, QoSClass::utility) {}

    // The outcome as text: the error's text, or "ok".
    std::string outcome(std::uint64_t window, const std::optional<std::vector<std::uint8_t>>& decoded = std::nullopt,
                        const std::optional<std::vector<std::uint8_t>>& transport = std::nullopt) {
        // Opened anew for each call, so that it reads the file as the latest flip or rewrite left
        // it.
        OpenFile file(path_);
        try {
            V::Options options;
            options.windowBytes = window;
            V::verify(file.fd(), path_, resources_, decoded, transport, {}, {}, options);
            return "ok";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Starts from the original bytes, not from the file, so calls do not add up: after two flips
    // only the second one is in the file.
    void flip(std::uint64_t offset, std::uint8_t mask = 0x01) {
        std::vector<std::uint8_t> bytes = original_;
        bytes[offset] ^= mask;
        testing::writeWholeFile(path_, bytes);
    }

    std::string quoted() const { return "'" + path_ + "'"; }

    // The order of these members matters, because C++ initializes them as declared: the folder
    // must exist before the path is formed, the file must be written before its bytes are read
    // back, and original_ must be taken before a test damages it.
    TemporaryFolder folder_;
    std::string path_;
    CodedRegionFile tables_;
    std::vector<std::uint8_t> original_;
    CodedDecodeResources resources_;
};

TEST_F(CodedFileVerificationTest, AValidFileYieldsBothDigests) {
    const std::vector<std::uint8_t> content = testing::decodedContent(syntheticBF16Content(5), tables_.decodedBytes);
    for (std::uint64_t window : windowSizes) {
        OpenFile file(path_);
        std::uint64_t reported = 0;
        V::Options options;
        options.windowBytes = window;
        // The counters run on across both passes, so each pass is measured as a difference.
        const auto before = resources_.statistics()->snapshot();
        const V::Result result = V::verify(
            file.fd(), path_, resources_, bytesOf(SHA256::digest(content)), bytesOf(SHA256::digest(original_)),
            [&](std::uint64_t n) { reported += n; }, [] { return false; }, options);
        EXPECT_EQ(result, (V::Result{SHA256::digest(content), SHA256::digest(original_), tables_.decodedBytes,
                                     tables_.storedBytes}));
        // The progress amounts add up to the stored size exactly, header and padding included,
        // whatever the window.
        EXPECT_EQ(reported, tables_.storedBytes);
        const auto delta = resources_.statistics()->snapshot().delta(before);
        ASSERT_TRUE(delta.has_value());
        // Three groups count as three reads and three digests even when small windows split them,
        // and each chunk is decoded once. A count taken per window would differ between the two
        // passes.
        EXPECT_EQ(delta->groupDigestsVerified, 3u);
        EXPECT_EQ(delta->codedReads, 3u);
        EXPECT_EQ(delta->decodedBytes, tables_.decodedBytes);
        EXPECT_EQ(delta->chunksDecoded, tables_.chunks.size());
    }
    EXPECT_EQ(resources_.expertStaging()->freeSlots(), 1);
}

// One flipped bit is placed in each kind of stored byte, and the message tells which check caught
// it: the frame checksum, the group digest, the padding scan or the digest in the header.
TEST_F(CodedFileVerificationTest, AFlippedByteIsCaughtInEveryKindOfStoredByte) {
    const CodedRegion& raw = tables_.regions[1];
    const CodedChunk& bytesChunk = tables_.chunks[1];
    const CodedChunk& bf16Chunk = tables_.chunks[3];
    const CodedGroup& g0 = tables_.groups[0];
    const std::uint64_t gapAfterGroup0 = g0.storedOffset + g0.storedLength + 5;
    ASSERT_LT(gapAfterGroup0, tables_.groups[1].storedOffset);
    const std::uint64_t lastGap = tables_.storedBytes - 1;
    const std::vector<std::uint8_t> content = testing::decodedContent(syntheticBF16Content(5), tables_.decodedBytes);
    // Builds the group message for a flip that reaches the decoded bytes. It changes the same bit
    // in a copy of the content and hashes only that group's part, so the computed digest is
    // predicted and not merely expected to differ.
    auto groupDigestText = [&](std::size_t g, std::uint64_t decodedOffset) {
        std::vector<std::uint8_t> changed = content;
        changed[decodedOffset] ^= 0x01;
        const CodedGroup& group = tables_.groups[g];
        const auto computed = SHA256::digest(std::span(changed).subspan(group.decodedOffset, group.decodedLength));
        return quoted() + " group " + std::to_string(g) + " decodes to SHA-256 " + hexString(computed) +
               ", the table records " + hexString(group.decodedSHA256);
    };
    struct Case {
        std::string name;
        std::uint64_t offset;
        std::string expected;
    };
    // A Zstandard frame ends with a four-byte checksum, so the last bytes of a frame damage the
    // checksum and not the data. The low plane follows the frame and is outside that checksum, so
    // only the group digest can notice it. Its byte 9 is the low byte of value 9, at 2 * 9 = 18 in
    // the decoded chunk, and chunk 3 is the second of its region, hence the 131072 added before
    // it.
    const std::vector<Case> cases = {
        {"raw region", raw.storedOffset + 17, groupDigestText(0, raw.decodedOffset + 17)},
        {"bytes frame checksum", bytesChunk.storedOffset + bytesChunk.frameBytes - 2,
         quoted() + " group 0 chunk 1: the frame's XXH64 content checksum does not match its decoded bytes"},
        {"BF16 frame checksum", bf16Chunk.storedOffset + bf16Chunk.frameBytes - 1,
         quoted() + " group 0 chunk 3: the frame's XXH64 content checksum does not match its decoded bytes"},
        {"BF16 low plane", bf16Chunk.storedOffset + bf16Chunk.frameBytes + 9,
         groupDigestText(0, tables_.regions[2].decodedOffset + 131072 + 18)},
        {"gap after a group", gapAfterGroup0,
         quoted() + " has a non-zero padding byte at stored offset " + std::to_string(gapAfterGroup0)},
        {"gap at the end of the file", lastGap,
         quoted() + " has a non-zero padding byte at stored offset " + std::to_string(lastGap)},
        {"header digest", 88,
         quoted() + " decodes to SHA-256 " + hexString(tables_.decodedSHA256) + ", expected " +
             [&] {
                 // Here the data is intact and the recorded digest is wrong, so the true digest
                 // appears as the computed one and the flipped digest as the expected one. Stored
                 // offset 88 is the first byte of that digest.
                 CodedDigest changed = tables_.decodedSHA256;
                 changed[0] ^= 0x01;
                 return hexString(changed);
             }()},
    };
    for (const Case& c : cases) {
        flip(c.offset);
        for (std::uint64_t window : windowSizes)
            EXPECT_EQ(outcome(window), c.expected) << c.name << " window " << window;
    }
    // Seven cases with two windows each have failed by now, and none of those fourteen passes kept
    // the slot.
    EXPECT_EQ(resources_.expertStaging()->freeSlots(), 1);
}

// The broken frame lies before the bad padding in the file, yet the padding is reported, so
// position does not decide. The transport mismatch wins over both, which means that a decode or
// padding error may not end the pass before the stored bytes are hashed to the end.
TEST_F(CodedFileVerificationTest, PaddingOutranksDecodingInItsGroupAndTheTransportDigestOutranksAll) {
    const CodedChunk& bytesChunk = tables_.chunks[0];
    const CodedGroup& g0 = tables_.groups[0];
    const std::uint64_t gap = g0.storedOffset + g0.storedLength + 100;
    std::vector<std::uint8_t> bytes = original_;
    bytes[bytesChunk.storedOffset + bytesChunk.frameBytes - 1] ^= 0x01;  // breaks a frame early in group 0
    bytes[gap] = 0x01;                                                   // and its trailing padding
    // A second bad byte right behind the first checks that the message names the lowest offset.
    bytes[gap + 1] = 0x02;
    testing::writeWholeFile(path_, bytes);
    const std::string padding = quoted() + " has a non-zero padding byte at stored offset " + std::to_string(gap);
    const auto expectedTransport = bytesOf(SHA256::digest(original_));
    const std::string transport = quoted() + " stored bytes hash to " + hexString(SHA256::digest(bytes)) +
                                  ", the manifest records " + hexString(expectedTransport);
    for (std::uint64_t window : windowSizes) {
        EXPECT_EQ(outcome(window), padding) << window;
        EXPECT_EQ(outcome(window, std::nullopt, expectedTransport), transport) << window;
    }
    // A transport digest of the wrong length never matches.
    testing::writeWholeFile(path_, original_);
    // The remaining 31 bytes all agree with the true digest, so a comparison limited to the
    // shorter length would accept them.
    std::vector<std::uint8_t> shortDigest = expectedTransport;
    shortDigest.pop_back();
    EXPECT_EQ(outcome(windowSizes[0], std::nullopt, shortDigest),
              quoted() + " stored bytes hash to " + hexString(SHA256::digest(original_)) + ", the manifest records " +
                  hexString(shortDigest));
}

// The file is undamaged, so its content matches the header and only the manifest's value can fail.
// The message has the same form as a header mismatch; the digest after "expected" tells them
// apart.
TEST_F(CodedFileVerificationTest, TheManifestDecodedDigestIsComparedAfterTheHeader) {
    std::vector<std::uint8_t> manifest(32, 0xAB);
    EXPECT_EQ(outcome(windowSizes[0], manifest), quoted() + " decodes to SHA-256 " + hexString(tables_.decodedSHA256) +
                                                     ", expected " + hexString(manifest));
}

TEST_F(CodedFileVerificationTest, ANonZeroByteInsideARegionIsNotPadding) {
    // The raw region's bytes may be anything; only its digest judges them.
    const CodedRegion& raw = tables_.regions[3];
    flip(raw.storedOffset + raw.storedLength - 1);
    for (std::uint64_t window : windowSizes) {
        // The position separates the messages. " group N " with one digit is 9 characters, so the
        // phrase starts 9 after the quoted path; in the whole-file message it would start 1 after
        // it, and a padding message does not contain it.
        EXPECT_EQ(outcome(window).find("decodes to SHA-256"), quoted().size() + 9) << window;
    }
}

// The callback asks to stop from its first call, so the reported amount shows that the header is
// read and reported before cancellation is first looked at.
TEST_F(CodedFileVerificationTest, CancellationStopsAfterTheHeaderRegion) {
    OpenFile file(path_);
    std::uint64_t reported = 0;
    EXPECT_THROW(V::verify(
                     file.fd(), path_, resources_, std::nullopt, std::nullopt, [&](std::uint64_t n) { reported += n; },
                     [] { return true; }),
                 CancellationError);
    EXPECT_EQ(reported, tables_.headerBytes);
}

// With an empty plan the decoded digest is that of zero bytes, while the transport digest still
// covers the stored file, here 16384 bytes of header.
TEST_F(CodedFileVerificationTest, AFileWithoutGroupsHashesItsHeaderOnly) {
    const std::string path = folder_.file("empty.coded");
    writeCodedRegionFile(path, {}, syntheticBF16Content(1));
    OpenFile file(path);
    const V::Result result = V::verify(file.fd(), path, resources_);
    EXPECT_EQ(result.decodedSHA256, SHA256::digest(std::string_view()));
    const std::vector<std::uint8_t> stored = testing::readWholeFile(path);
    EXPECT_EQ(result.transportSHA256, SHA256::digest(std::span(stored)));
    EXPECT_EQ(result.storedBytes, 16384u);
}

TEST_F(CodedFileVerificationTest, AFileThatShrinksNamesTheSpanThatCameUpShort) {
    OpenFile file(path_);
    const CodedGroup& g1 = tables_.groups[1];
    // The span runs to the start of the next group, so it includes the padding behind group 1, and
    // the requested length in the error must include it too.
    const std::uint64_t spanEnd = tables_.groups[2].storedOffset;
    bool shrunk = false;
    try {
        V::verify(file.fd(), path_, resources_, std::nullopt, std::nullopt, {}, [&] {
            if (!shrunk) {
                // The cancellation callback serves as a hook inside the pass: the file is cut
                // after it was opened, 1000 bytes into group 1, leaving group 0 whole. Returning
                // false lets verification run on into the cut, where the read gets 1000 bytes. If
                // truncate fails, shrunk stays false and the next call tries again.
                shrunk = ::truncate(path_.c_str(), static_cast<off_t>(g1.storedOffset + 1000)) == 0;
            }
            return false;
        });
        FAIL() << "verified a file that shrank";
    } catch (const StorageCoreError& error) {
        EXPECT_EQ(error, StorageCoreError::shortTransfer("pread", path_, g1.storedOffset,
                                                         static_cast<std::int64_t>(spanEnd - g1.storedOffset), 1000));
    }
}

}  // namespace
}  // namespace corvane
