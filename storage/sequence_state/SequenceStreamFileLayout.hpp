// How one stream's records lie in its records file: stored record size, records a block, block
// alignment and stride, and the offsets and lengths that follow from them.
#pragma once

#include "platform/json/StrictReader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace corvane {

class SequenceStreamFileLayout {
public:
    // Fails with malformed("layout", ...) for a record outside 1 B to 64 MiB, records a block
    // outside 1 to 65,536, an alignment that is not a power of two up to 16,384, or a block stride
    // above 64 MiB.
    SequenceStreamFileLayout(std::int64_t recordBytes, std::int64_t recordsPerBlock, std::int64_t blockAlignment);

    std::int64_t recordBytes() const noexcept { return recordBytes_; }
    std::int64_t recordsPerBlock() const noexcept { return recordsPerBlock_; }
    std::int64_t blockAlignment() const noexcept { return blockAlignment_; }
    std::int64_t blockBytes() const noexcept { return blockBytes_; }
    std::int64_t blockStride() const noexcept { return blockStride_; }

    // The block of record i (i >= 0).
    std::int64_t blockIndex(std::int64_t record) const;
    // Blocks that n records touch: the ceiling of n / recordsPerBlock (0 for n < 1).
    std::int64_t blockCount(std::int64_t records) const;
    // 16,384 + b x blockStride.
    std::int64_t blockOffset(std::int64_t block) const;
    std::int64_t recordOffset(std::int64_t record) const;
    // The records file's length holding n records: the header alone for n < 1.
    std::int64_t recordsFileBytes(std::int64_t records) const;

    bool operator==(const SequenceStreamFileLayout&) const = default;

private:
    std::int64_t recordBytes_ = 0;
    std::int64_t recordsPerBlock_ = 0;
    std::int64_t blockAlignment_ = 0;
    std::int64_t blockBytes_ = 0;
    std::int64_t blockStride_ = 0;
};

// Only recordBytes, recordsPerBlock and blockAlignment are coded; decoding applies the layout rules.
void to_json(nlohmann::json& json, const SequenceStreamFileLayout& layout);
SequenceStreamFileLayout decodeSequenceStreamFileLayout(const StrictReader& json);

}  // namespace corvane
