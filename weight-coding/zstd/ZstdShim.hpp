// The thin layer over libzstd that decoding uses: static decoding contexts in caller
// memory, a checked single-frame decode returning a status code, error names, and the
// interleaving of two byte planes into little-endian 16-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ZSTD_DCtx_s;

namespace corvane {

using ZstdDecodingContext = ::ZSTD_DCtx_s;

// Statuses of corvane_zstd_decode_frame.
enum ZstdFrameStatus : int {
    zstdDecoded = 0,
    zstdHeaderUnreadable = 1,  // detail: zstd error code
    zstdFrameTooShort = 2,     // detail: bytes still needed, or zstd error code
    zstdSkippableFrame = 3,
    zstdNoChecksum = 4,
    zstdDictionary = 5,  // detail: dictionary id
    zstdNoContentSize = 6,
    zstdContentSizeMismatch = 7,     // detail: the frame's content size
    zstdFrameLengthMismatch = 8,     // detail: the frame's length
    zstdChecksumMismatch = 9,        // detail: zstd error code
    zstdDecodeFailed = 10,           // detail: zstd error code
    zstdDecodedLengthMismatch = 11,  // detail: decoded bytes
    zstdNoContext = 12,
};

// Bytes a static decoding context needs (the linked library's estimate).
std::size_t corvane_zstd_dctx_size();
// The linked library's version number (major * 10000 + minor * 100 + patch).
unsigned corvane_zstd_version();
// A decoding context set up inside `workspace`, or null when the workspace is missing or
// smaller than corvane_zstd_dctx_size(). Nothing is allocated; it lives as long as the workspace.
ZstdDecodingContext* corvane_zstd_init_dctx(void* workspace, std::size_t workspaceBytes);
// Checks and decodes exactly one frame that must fill `destination` exactly.
int corvane_zstd_decode_frame(ZstdDecodingContext* context, void* destination, std::size_t expectedBytes,
                              const void* frame, std::size_t frameBytes, std::uint64_t* detail);
// zstd's text for an error code, or empty when zstd has none.
std::string corvane_zstd_error_name(std::uint64_t errorCode);
// Writes 2 * count bytes: byte 2i from low[i], byte 2i+1 from high[i]. Returns destination.
void* corvane_interleave_planes(void* destination, const void* high, const void* low, std::size_t count);

}  // namespace corvane
