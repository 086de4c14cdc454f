/*
 * Tests the C layer over libzstd: building a decoding context in given memory, decoding one frame
 * into a buffer of known size, wording the statuses and interleaving two byte planes. The fixture
 * holds one context for all decodes of a test and puts a guard byte behind the destination. Frames
 * come from libzstd or are spelled out by hand, then cut, lengthened or altered to reach the
 * refusals under test. The define has to precede zstd.h, which declares ZSTD_estimateDCtxSize only
 * when it is set.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <vector>

#include "storage/core/AlignedBuffer.hpp"
#include "weight-coding/decode/ZstdFrameDecoder.hpp"
#include "weight-coding/zstd/LibzstdVersion.hpp"
#include "weight-coding/zstd/ZstdShim.hpp"

namespace corvane {
namespace {

// A fixed, compressible pattern: a cycle of 13 values raised by one every 1000 bytes. Byte 1000 is
// 7000 % 13 + 1 = 7.
std::vector<std::uint8_t> content(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7) % 13 + (i / 1000));
    return bytes;
}

// Switching either flag off gives an otherwise valid frame that the shim has to refuse, one
// without a checksum or one without its content size.
std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& input, bool checksum, bool contentSize) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
    // The bound is the worst case for this input, so one call has enough room; the vector is then
    // cut to the bytes written.
    std::vector<std::uint8_t> frame(ZSTD_compressBound(input.size()));
    const std::size_t n = ZSTD_compress2(context, frame.data(), frame.size(), input.data(), input.size());
    ZSTD_freeCCtx(context);
    frame.resize(n);
    return frame;
}

// A frame header naming dictionary 7 (single segment, checksum, one-byte dictionary id,
// one-byte content size), followed by a raw block; the header alone decides the status.
std::vector<std::uint8_t> dictionaryFrame() {
    return {0x28, 0xB5, 0x2F, 0xFD, 0x25, 0x07, 0x04, 0x21, 0x00, 0x00, 'a', 'b', 'c', 'd', 0, 0, 0, 0};
}

std::vector<std::uint8_t> skippableFrame() { return {0x50, 0x2A, 0x4D, 0x18, 0x04, 0x00, 0x00, 0x00, 1, 2, 3, 4}; }

class ZstdShimTest : public ::testing::Test {
protected:
    // The context is built inside workspace_ and nothing here frees it separately, so it is usable
    // only while that buffer lives.
    ZstdShimTest() : workspace_(static_cast<std::int64_t>(corvane_zstd_dctx_size()), 16384) {
        context_ = corvane_zstd_init_dctx(workspace_.pointer(), corvane_zstd_dctx_size());
    }
    int decode(const std::vector<std::uint8_t>& frame, std::size_t expected, std::uint64_t* detail) {
        // The shim is told of `expected` bytes only; the extra 0xEE byte behind them changes if a
        // decode writes too far.
        out_.assign(expected + 1, 0xEE);
        return corvane_zstd_decode_frame(context_, out_.data(), expected, frame.data(), frame.size(), detail);
    }
    AlignedBuffer workspace_;
    ZstdDecodingContext* context_ = nullptr;
    std::vector<std::uint8_t> out_;
};

TEST_F(ZstdShimTest, StaticContextNeedsTheEstimatedWorkspace) {
    EXPECT_NE(context_, nullptr);
    EXPECT_EQ(corvane_zstd_init_dctx(nullptr, corvane_zstd_dctx_size()), nullptr);
    // One byte less than the reported size is refused with null, just like missing memory.
    EXPECT_EQ(corvane_zstd_init_dctx(workspace_.pointer(), corvane_zstd_dctx_size() - 1), nullptr);
    EXPECT_EQ(libzstdDecodingContextBytes(), ZSTD_estimateDCtxSize());
    EXPECT_EQ(libzstdVersionNumber(), ZSTD_versionNumber());
    EXPECT_EQ(libzstdVersionString(), ZSTD_versionString());
}

TEST_F(ZstdShimTest, DecodesAValidFrameExactly) {
    const auto input = content(100000);
    // Starts at a value other than 0, so the check below proves that a successful decode writes
    // the detail.
    std::uint64_t detail = 99;
    ASSERT_EQ(decode(compress(input, true, true), input.size(), &detail), zstdDecoded);
    EXPECT_EQ(detail, 0u);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), out_.begin()));
    EXPECT_EQ(out_.back(), 0xEE) << "wrote past the destination";
}

TEST_F(ZstdShimTest, EveryRefusalHasItsStatusAndDetail) {
    const auto input = content(5000);
    const auto good = compress(input, true, true);
    std::vector<std::uint8_t> badChecksum = good;
    // The frame ends with its checksum, so this flips a checksum bit and leaves header and blocks
    // intact; the fault shows only after the content has been decoded.
    badChecksum.back() ^= 0x01;
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'z', 's', 't', 'd'};
    struct Case {
        std::string name;
        std::vector<std::uint8_t> frame;
        std::size_t expected;
        int status;
        // Empty where the detail is not compared, as for the header cut short.
        std::optional<std::uint64_t> detail;
    };
    // What the detail holds depends on the status: a libzstd error code, the dictionary's number
    // 7, the content size 5000 recorded in the frame when 4999 was expected, or the frame's real
    // length when a byte follows it. The remaining compared rows expect 0.
    const std::vector<Case> cases = {
        {"not a frame", junk, 5000, zstdHeaderUnreadable, ZSTD_error_prefix_unknown},
        {"header cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 3), 5000, zstdFrameTooShort, {}},
        {"skippable", skippableFrame(), 4, zstdSkippableFrame, 0},
        {"no checksum", compress(input, false, true), 5000, zstdNoChecksum, 0},
        {"dictionary", dictionaryFrame(), 4, zstdDictionary, 7},
        {"no content size", compress(input, true, false), 5000, zstdNoContentSize, 0},
        {"content size disagrees", good, 4999, zstdContentSizeMismatch, 5000},
        {"body cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1), 5000, zstdFrameTooShort,
         ZSTD_error_srcSize_wrong},
        {"bytes after the frame", trailing, 5000, zstdFrameLengthMismatch, good.size()},
        {"checksum", badChecksum, 5000, zstdChecksumMismatch, ZSTD_error_checksum_wrong},
    };
    for (const Case& c : cases) {
        // Preset to a value no row expects, so a detail left unwritten fails the comparison.
        std::uint64_t detail = 12345;
        EXPECT_EQ(decode(c.frame, c.expected, &detail), c.status) << c.name;
        if (c.detail) {
            EXPECT_EQ(detail, *c.detail) << c.name;
        }
    }
    // A missing context has its own status, and on this path a null detail pointer is accepted.
    EXPECT_EQ(corvane_zstd_decode_frame(nullptr, out_.data(), 1, good.data(), good.size(), nullptr), zstdNoContext);
}

TEST(ZstdFrameDecoderTest, StatusMessagesNameTheReason) {
    const std::string checksumName = corvane_zstd_error_name(ZSTD_error_checksum_wrong);
    struct Case {
        int status;
        std::uint64_t detail;
        std::string text;
    };
    // The statuses are plain numbers instead of the named constants, so a renumbering shows up as
    // a wrong text. 42 has no text of its own and reads like 10, with the libzstd name of the
    // error in its detail.
    for (const Case& c : std::vector<Case>{
             {1, ZSTD_error_prefix_unknown,
              "the chunk does not start a zstd frame (" + corvane_zstd_error_name(ZSTD_error_prefix_unknown) + ")"},
             {2, 3, "the frame runs past the length the table gives it"},
             {3, 0, "the chunk is a skippable frame, which the format never writes"},
             {4, 0, "the frame carries no XXH64 content checksum; the format requires one"},
             {5, 7, "the frame names dictionary 7; the format uses none"},
             {6, 0, "the frame header does not record its content size"},
             {7, 4096, "the frame says it decodes to 4096 B, which disagrees with the table"},
             {8, 100, "the frame is 100 B long, which disagrees with the table"},
             {9, ZSTD_error_checksum_wrong, "the frame's XXH64 content checksum does not match its decoded bytes"},
             {10, ZSTD_error_checksum_wrong, "the frame does not decode (" + checksumName + ")"},
             {11, 17, "the frame decoded to 17 B, which disagrees with the table"},
             {12, 0, "no decoding context"},
             {42, ZSTD_error_corruption_detected,
              "the frame does not decode (" + corvane_zstd_error_name(ZSTD_error_corruption_detected) + ")"},
         }) {
        EXPECT_EQ(ZstdFrameDecoder::statusMessage(c.status, c.detail), c.text) << c.status;
    }
}

TEST(ZstdShimInterleaveTest, MatchesThePlainLoop) {
    // The counts lie below, on and above multiples of 8 and 16, where code that works in blocks
    // has to pass over to its remainder.
    for (std::size_t count : {1, 7, 8, 15, 16, 17, 33, 64, 1000}) {
        std::vector<std::uint8_t> high(count), low(count);
        for (std::size_t i = 0; i < count; ++i) {
            // The planes follow different patterns, so swapping them is noticed: for i = 1 the low
            // byte 6 goes to position 2 and the high byte 0x83 to position 3.
            high[i] = static_cast<std::uint8_t>(0x80 + i * 3);
            low[i] = static_cast<std::uint8_t>(i * 5 + 1);
        }
        std::vector<std::uint8_t> expected(2 * count), actual(2 * count + 1, 0xEE);
        for (std::size_t i = 0; i < count; ++i) {
            expected[2 * i] = low[i];
            expected[2 * i + 1] = high[i];
        }
        // The call returns its destination, as memcpy does.
        EXPECT_EQ(corvane_interleave_planes(actual.data(), high.data(), low.data(), count), actual.data());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), actual.begin())) << count;
        EXPECT_EQ(actual.back(), 0xEE) << count;
    }
}

}  // namespace
}  // namespace corvane
