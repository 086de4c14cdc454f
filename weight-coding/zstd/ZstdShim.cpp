/*
 * Wraps libzstd so that a frame is decoded only after its header and length have passed strict
 * checks, and joins byte planes back into words. The macro must come before zstd.h, since it
 * unlocks the static-context and frame-header calls used here. A caller sizes a workspace, sets up
 * a context in it, and then passes that context to each decode.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include "weight-coding/zstd/ZstdShim.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace corvane {

std::size_t corvane_zstd_dctx_size() { return ZSTD_estimateDCtxSize(); }

unsigned corvane_zstd_version() { return ZSTD_versionNumber(); }

ZstdDecodingContext* corvane_zstd_init_dctx(void* workspace, std::size_t workspaceBytes) {
    if (workspace == nullptr || workspaceBytes < corvane_zstd_dctx_size()) return nullptr;
    // zstd also returns null here if the workspace is not aligned to 8 bytes.
    return ZSTD_initStaticDCtx(workspace, workspaceBytes);
}

// The checks run from cheap to costly, and destination stays untouched until all those before the
// decode have passed. Passing null for detail is allowed.
int corvane_zstd_decode_frame(ZstdDecodingContext* context, void* destination, std::size_t expectedBytes,
                              const void* frame, std::size_t frameBytes, std::uint64_t* detail) {
    auto set = [detail](std::uint64_t value) {
        if (detail != nullptr) *detail = value;
    };
    set(0);
    if (context == nullptr) return zstdNoContext;

    ZSTD_frameHeader header{};
    const std::size_t headerResult = ZSTD_getFrameHeader(&header, frame, frameBytes);
    if (ZSTD_isError(headerResult)) {
        set(ZSTD_getErrorCode(headerResult));
        return zstdHeaderUnreadable;
    }
    // A positive result is the input size zstd wants in order to read the header. If it asks for 9
    // bytes and 5 are given, detail is 4.
    if (headerResult > 0) {
        set(headerResult > frameBytes ? headerResult - frameBytes : 0);
        return zstdFrameTooShort;
    }
    // Must come before the checksum test, because a skippable frame has no checksum flag and would
    // be reported as zstdNoChecksum.
    if (header.frameType == ZSTD_skippableFrame) return zstdSkippableFrame;
    if (header.checksumFlag == 0) return zstdNoChecksum;
    if (header.dictID != 0) {
        set(header.dictID);
        return zstdDictionary;
    }
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return zstdNoContentSize;
    if (header.frameContentSize != expectedBytes) {
        set(header.frameContentSize);
        return zstdContentSizeMismatch;
    }

    // Walks the block headers without decoding. ZSTD_decompressDCtx accepts several frames in a
    // row, so this comparison is what limits the input to exactly one, with nothing behind it.
    const std::size_t length = ZSTD_findFrameCompressedSize(frame, frameBytes);
    if (ZSTD_isError(length)) {
        set(ZSTD_getErrorCode(length));
        return ZSTD_getErrorCode(length) == ZSTD_error_srcSize_wrong ? zstdFrameTooShort : zstdDecodeFailed;
    }
    if (length != frameBytes) {
        set(length);
        return zstdFrameLengthMismatch;
    }

    const std::size_t decoded = ZSTD_decompressDCtx(context, destination, expectedBytes, frame, frameBytes);
    if (ZSTD_isError(decoded)) {
        set(ZSTD_getErrorCode(decoded));
        // Separates content that decoded but fails its checksum from a frame that could not be
        // decoded.
        return ZSTD_getErrorCode(decoded) == ZSTD_error_checksum_wrong ? zstdChecksumMismatch : zstdDecodeFailed;
    }
    if (decoded != expectedBytes) {
        set(decoded);
        return zstdDecodedLengthMismatch;
    }
    return zstdDecoded;
}

std::string corvane_zstd_error_name(std::uint64_t errorCode) {
    const char* name = ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(errorCode));
    return name == nullptr ? std::string() : std::string(name);
}

// The output advances two bytes for each one read, so destination must not overlap either plane.
void* corvane_interleave_planes(void* destination, const void* high, const void* low, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(destination);
    const auto* hi = static_cast<const std::uint8_t*>(high);
    const auto* lo = static_cast<const std::uint8_t*>(low);
    std::size_t i = 0;
#if defined(__SSE2__)
    // Takes 16 bytes from each plane per step and writes 32. Passing l first puts the low byte at
    // the even position.
    for (; i + 16 <= count; i += 16) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi + i));
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(l, h));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(l, h));
    }
#elif defined(__ARM_NEON)
    for (; i + 16 <= count; i += 16) {
        uint8x16x2_t pair;
        pair.val[0] = vld1q_u8(lo + i);
        pair.val[1] = vld1q_u8(hi + i);
        vst2q_u8(out + 2 * i, pair);
    }
#endif
    // Finishes what the vector loop left, or does all the work without one: a count of 20 leaves 4
    // pairs.
    for (; i < count; ++i) {
        out[2 * i] = lo[i];
        out[2 * i + 1] = hi[i];
    }
    return destination;
}

}  // namespace corvane
