/*
 * Computes where blocks and records lie in a records file, after a header of fixed size. The
 * constructor bounds the three given sizes and derives the block size and stride from them, so the
 * later methods can divide and multiply without checking those again. Offsets grow with the index
 * and can still overflow; the two helpers report that as an empty optional, and the public methods
 * turn it into an arithmeticOverflow error that names what was asked.
 */
#include "storage/sequence_state/SequenceStreamFileLayout.hpp"

#include "storage/sequence_state/SequenceOverflow.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"
#include "storage/sequence_state/SequenceStateFileFormat.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace corvane {

namespace format = SequenceStateFileFormat;

namespace {

std::optional<std::int64_t> offsetOfBlock(std::int64_t block, std::int64_t stride) {
    if (block < 0) return std::nullopt;
    const auto product = checkedMultiply(block, stride);
    if (!product) return std::nullopt;
    return checkedAdd(format::headerBytes, *product);
}

// With 100-byte records, 4 a block and a stride of 512, record 6 is in block 1 at 16,384 + 512 =
// 16,896; it is the third there, so its offset is 16,896 + 2 x 100 = 17,096.
std::optional<std::int64_t> offsetOfRecord(std::int64_t record, const SequenceStreamFileLayout& layout) {
    if (record < 0) return std::nullopt;
    const auto block = offsetOfBlock(record / layout.recordsPerBlock(), layout.blockStride());
    // (i mod recordsPerBlock) x recordBytes is below blockBytes, which fits.
    if (!block) return std::nullopt;
    return checkedAdd(*block, (record % layout.recordsPerBlock()) * layout.recordBytes());
}

}  // namespace

SequenceStreamFileLayout::SequenceStreamFileLayout(std::int64_t recordBytes, std::int64_t recordsPerBlock,
                                                   std::int64_t blockAlignment)
    : recordBytes_(recordBytes), recordsPerBlock_(recordsPerBlock), blockAlignment_(blockAlignment) {
    if (recordBytes < 1 || recordBytes > format::maximumBytes) {
        throw SequenceStateError::malformed(
            "layout", "a record of " + std::to_string(recordBytes) + " B is outside 1 B to 64 MiB");
    }
    if (recordsPerBlock < 1 || recordsPerBlock > 65536) {
        throw SequenceStateError::malformed(
            "layout", std::to_string(recordsPerBlock) + " records a block is outside 1 to 65,536");
    }
    // A power of two has a single bit set, so clearing its lowest set bit leaves 0: 4096 & 4095 is
    // 0, while 24 & 23 is 16. The lower bound is needed too, as 0 would pass the bit test.
    if (blockAlignment < 1 || blockAlignment > format::headerBytes || (blockAlignment & (blockAlignment - 1)) != 0) {
        throw SequenceStateError::malformed(
            "layout", "block alignment " + std::to_string(blockAlignment) + " is not a power of two up to 16,384");
    }
    // At most 2^26 x 2^16 bytes and a stride one alignment above it: both fit easily.
    blockBytes_ = recordBytes * recordsPerBlock;
    // Rounds up to a multiple of the alignment: 400 bytes at alignment 256 give 655 / 256 = 2 and
    // a stride of 512. A size that is already a multiple stays as it is.
    blockStride_ = (blockBytes_ + blockAlignment - 1) / blockAlignment * blockAlignment;
    // Each factor may be in range while their product is not, so the stride needs its own limit.
    if (blockStride_ > format::maximumBytes) {
        throw SequenceStateError::malformed(
            "layout", "a block stride of " + std::to_string(blockStride_) + " B is larger than 64 MiB");
    }
}

std::int64_t SequenceStreamFileLayout::blockIndex(std::int64_t record) const {
    // Division truncates toward zero, so without this check record -1 would be placed in block 0.
    if (record < 0) throw SequenceStateError::arithmeticOverflow("record " + std::to_string(record) + "'s offset");
    return record / recordsPerBlock_;
}

std::int64_t SequenceStreamFileLayout::blockCount(std::int64_t records) const {
    if (records < 1) return 0;
    return ceilingDivide(records, recordsPerBlock_);
}

std::int64_t SequenceStreamFileLayout::blockOffset(std::int64_t block) const {
    if (auto offset = offsetOfBlock(block, blockStride_)) return *offset;
    throw SequenceStateError::arithmeticOverflow("block " + std::to_string(block) + "'s offset");
}

std::int64_t SequenceStreamFileLayout::recordOffset(std::int64_t record) const {
    if (auto offset = offsetOfRecord(record, *this)) return *offset;
    throw SequenceStateError::arithmeticOverflow("record " + std::to_string(record) + "'s offset");
}

std::int64_t SequenceStreamFileLayout::recordsFileBytes(std::int64_t records) const {
    if (records < 1) return format::headerBytes;
    // The file ends with its last record and not at the end of a stride. In the layout of 100-byte
    // records, 4 a block, stride 512, 6 records end at 16,996 + 100 = 17,096, short of the 17,408
    // that two full strides would reach.
    if (auto offset = offsetOfRecord(records - 1, *this)) {
        if (auto length = checkedAdd(*offset, recordBytes_)) return *length;
    }
    throw SequenceStateError::arithmeticOverflow(std::to_string(records) + " records");
}

void to_json(nlohmann::json& json, const SequenceStreamFileLayout& layout) {
    // Block size and stride are left out because decoding goes through the constructor, which
    // derives them again; stored text therefore cannot state a stride that disagrees with the
    // other values.
    json = nlohmann::json::object();
    json["recordBytes"] = layout.recordBytes();
    json["recordsPerBlock"] = layout.recordsPerBlock();
    json["blockAlignment"] = layout.blockAlignment();
}

SequenceStreamFileLayout decodeSequenceStreamFileLayout(const StrictReader& json) {
    return SequenceStreamFileLayout(json.int64("recordBytes"), json.int64("recordsPerBlock"),
                                    json.int64("blockAlignment"));
}

}  // namespace corvane
