/*
 * Keeps one zstd context in a buffer it owns, decodes single frames with it and words the
 * failures. Construction allocates the workspace, places the context in it and adds the scratch
 * buffer; each decode call then reuses that context, so calls on one decoder must not overlap.
 * decode does not throw: it returns a status and fills a detail, which statusMessage turns into
 * text.
 */
#include "weight-coding/decode/ZstdFrameDecoder.hpp"

#include "weight-coding/decode/CodedDecodeError.hpp"

namespace corvane {

namespace {

AlignedBuffer workspaceFor(std::size_t bytes) {
    return AlignedBuffer(static_cast<std::int64_t>(bytes), ZstdFrameDecoder::bufferAlignment);
}

// The returned pointer leads into `workspace`, so it is valid only while that buffer lives.
ZstdDecodingContext* staticContextIn(AlignedBuffer& workspace) {
    ZstdDecodingContext* context =
        corvane_zstd_init_dctx(workspace.pointer(), static_cast<std::size_t>(workspace.count()));
    if (context == nullptr) {
        throw CodedDecodeError(CodedDecodeError::DecoderUnavailable{
            "libzstd refused a " + std::to_string(workspace.count()) + "-byte static decoding context"});
    }
    return context;
}

// A code without a name still gives usable text, for example "error 42".
std::string errorName(std::uint64_t code) {
    std::string name = corvane_zstd_error_name(code);
    return name.empty() ? "error " + std::to_string(code) : name;
}

}  // namespace

// Members are initialised in the order the class declares them, so workspace_ has to stay declared
// before context_, which is built inside it.
ZstdFrameDecoder::ZstdFrameDecoder(std::int64_t workerIndex)
    : workerIndex_(workerIndex),
      workspace_(workspaceFor(corvane_zstd_dctx_size())),
      context_(staticContextIn(workspace_)),
      scratch_(static_cast<std::int64_t>(scratchBytes), bufferAlignment) {}

int ZstdFrameDecoder::decode(void* destination, std::size_t expectedBytes, const void* frame, std::size_t frameBytes,
                             std::uint64_t* detail) noexcept {
    return corvane_zstd_decode_frame(context_, destination, expectedBytes, frame, frameBytes, detail);
}

// What `detail` means depends on the status: a dictionary number, a byte count or a libzstd error
// code. Some statuses ignore it.
std::string ZstdFrameDecoder::statusMessage(int status, std::uint64_t detail) {
    const std::string value = std::to_string(detail);
    switch (status) {
        case zstdHeaderUnreadable:
            return "the chunk does not start a zstd frame (" + errorName(detail) + ")";
        case zstdFrameTooShort:
            return "the frame runs past the length the table gives it";
        case zstdSkippableFrame:
            return "the chunk is a skippable frame, which the format never writes";
        case zstdNoChecksum:
            return "the frame carries no XXH64 content checksum; the format requires one";
        case zstdDictionary:
            return "the frame names dictionary " + value + "; the format uses none";
        case zstdNoContentSize:
            return "the frame header does not record its content size";
        case zstdContentSizeMismatch:
            return "the frame says it decodes to " + value + " B, which disagrees with the table";
        case zstdFrameLengthMismatch:
            return "the frame is " + value + " B long, which disagrees with the table";
        case zstdChecksumMismatch:
            return "the frame's XXH64 content checksum does not match its decoded bytes";
        case zstdDecodedLengthMismatch:
            return "the frame decoded to " + value + " B, which disagrees with the table";
        case zstdNoContext:
            return "no decoding context";
        // A status not listed above ends here with its detail read as a libzstd error code, so a
        // new status with another kind of detail needs its own case.
        default:
            return "the frame does not decode (" + errorName(detail) + ")";
    }
}

}  // namespace corvane
