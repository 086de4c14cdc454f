// One decode worker's own zstd state: a static decoding context in memory the system owns
// and a 64 KiB scratch buffer for partial chunks. Never shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/core/AlignedBuffer.hpp"
#include "weight-coding/zstd/ZstdShim.hpp"

namespace corvane {

class ZstdFrameDecoder {
public:
    static constexpr std::size_t scratchBytes = 65536;
    static constexpr std::int64_t bufferAlignment = 16384;

    // Throws CodedDecodeError::DecoderUnavailable when libzstd refuses the context, and
    // StorageCoreError when memory cannot be had.
    explicit ZstdFrameDecoder(std::int64_t workerIndex);
    ZstdFrameDecoder(const ZstdFrameDecoder&) = delete;
    ZstdFrameDecoder& operator=(const ZstdFrameDecoder&) = delete;

    std::int64_t workerIndex() const noexcept { return workerIndex_; }
    std::uint8_t* scratch() noexcept { return reinterpret_cast<std::uint8_t*>(scratch_.pointer()); }
    ZstdDecodingContext* context() noexcept { return context_; }

    // Decodes one frame into `destination` (exactly `expectedBytes`); returns the shim's status.
    int decode(void* destination, std::size_t expectedBytes, const void* frame, std::size_t frameBytes,
               std::uint64_t* detail) noexcept;

    // The reason text of a frame error for a shim status and its detail.
    static std::string statusMessage(int status, std::uint64_t detail);

private:
    std::int64_t workerIndex_;
    AlignedBuffer workspace_;
    ZstdDecodingContext* context_ = nullptr;
    AlignedBuffer scratch_;
};

}  // namespace corvane
