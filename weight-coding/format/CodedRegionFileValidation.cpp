// The placement rule: the tables must describe the decoded content and the stored file
// completely, with every offset where the format puts it. Offsets whose arithmetic would
// leave 64 bits break the rule they were computed for.
#include <optional>

#include "platform/numbers/CheckedMath.hpp"
#include "weight-coding/format/CodedRegionFile.hpp"

namespace corvane {

namespace {

namespace F = CodedRegionFormat;

std::string str(std::uint64_t value) { return std::to_string(value); }

// Whether [offset, offset + length) ends within `limit` (false on overflow).
bool endsWithin(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
    const auto end = checkedAdd(offset, length);
    return end && *end <= limit;
}

// Throws on every path, so each check in validateTables may build on the ones before it: later
// sums and dereferences are guarded by tests that have already passed.
[[noreturn]] void breaksLayout(const std::string& path, std::string detail) {
    throw CodedFormatError(CodedFormatError::Layout{path, std::move(detail)});
}

}  // namespace

void CodedRegionFile::validateTables() const {
    const auto fail = [this](std::string detail) { breaksLayout(path, std::move(detail)); };
    const std::uint64_t fileEnd = storedBytes;
    const std::string pastFile = str(fileEnd) + "-byte stored file";

    // These cursors say where the next group must begin: in the decoded content, in the stored
    // file, in the region table and in the chunk table. They carry over from group to group, so a
    // gap, an overlap or a reordering shows up as a mismatch.
    std::uint64_t decodedCursor = 0;
    std::uint64_t storedCursor = headerBytes;
    std::uint64_t nextRegion = 0;
    std::uint64_t nextChunk = 0;

    for (std::size_t g = 0; g < groups.size(); ++g) {
        const CodedGroup& group = groups[g];
        const std::string name = "group " + str(g);
        // Once this passes, decodedOffset + decodedLength is known not to wrap, so groupEnd below
        // is a plain sum.
        if (group.decodedOffset != decodedCursor || group.decodedLength == 0 ||
            !endsWithin(group.decodedOffset, group.decodedLength, decodedBytes)) {
            fail(name + " does not continue the decoded file");
        }
        const std::uint64_t groupEnd = group.decodedOffset + group.decodedLength;
        if (group.storedOffset != storedCursor) {
            fail(name + " is stored at " + str(group.storedOffset) + ", expected " + str(storedCursor));
        }
        if (group.firstRegion != nextRegion || group.regionCount < 1) fail(name + " does not own the next regions");
        // Widened to 64 bits first, because two 32-bit values near their limit would wrap to a
        // small sum and pass.
        if (std::uint64_t{group.firstRegion} + group.regionCount > regions.size()) {
            fail(name + " runs past the region table");
        }
        // The digest is a fixed 32-byte field of the entry, so "has no 32-byte digest" cannot arise.

        const std::size_t firstRegion = group.firstRegion;
        const std::size_t endRegion = firstRegion + group.regionCount;
        // Regions must follow one another in decoded order without gaps. A group at 0 of length
        // 300 with regions of 100 and 200 moves tile from 0 to 100 to 300, which must equal
        // groupEnd.
        std::uint64_t tile = group.decodedOffset;
        for (std::size_t r = firstRegion; r < endRegion; ++r) {
            const CodedRegion& region = regions[r];
            if (region.decodedOffset != tile || region.decodedLength == 0 ||
                !endsWithin(region.decodedOffset, region.decodedLength, groupEnd)) {
                fail(name + ": regions do not tile the group");
            }
            tile += region.decodedLength;
        }
        if (tile != groupEnd) fail(name + ": regions do not add up to the group");

        if (storedCursor > fileEnd) fail(name + " runs past the " + pastFile);
        // Stored order differs from table order: all raw regions of the group come first, each
        // aligned, then the coded ones packed back to back. With a group stored at 16384, a raw
        // region of 20000 bytes ends at 36384; a second raw region would start at 49152, but a
        // coded region would start right at 36384.
        std::uint64_t q = storedCursor;
        for (std::size_t r = firstRegion; r < endRegion; ++r) {
            const CodedRegion& region = regions[r];
            if (region.transform != CodedTransform::raw) continue;
            const auto aligned = roundUp(q, F::alignment);
            if (!aligned || *aligned > fileEnd) fail(name + " runs past the " + pastFile);
            q = *aligned;
            if (region.storedOffset != q) fail(name + ": a raw region is not where the rule puts it");
            // Raw regions own no chunks and must say firstChunk 0 wherever they stand in the
            // table, which is why this pass leaves nextChunk alone.
            if (region.storedLength != region.decodedLength || region.chunkCount != 0 || region.firstChunk != 0) {
                fail(name + ": a raw region carries coding fields");
            }
            if (!endsWithin(region.storedOffset, region.decodedLength, fileEnd)) {
                fail(name + ": a raw region runs past the " + pastFile);
            }
            q = region.storedOffset + region.decodedLength;
        }
        for (std::size_t r = firstRegion; r < endRegion; ++r) {
            const CodedRegion& region = regions[r];
            if (region.transform == CodedTransform::raw) continue;
            if (region.storedOffset != q) fail(name + ": a coded region is not where the rule puts it");
            if (region.firstChunk != nextChunk) fail(name + ": chunks are not in table order");
            // Rounds up without adding to decodedLength first, so it cannot overflow. 300000 bytes
            // in chunks of 131072 give 2 full chunks and a remainder of 37856, hence 3.
            const std::uint64_t need = region.decodedLength / chunkBytes + (region.decodedLength % chunkBytes != 0);
            if (region.chunkCount != need) {
                fail(name + ": region has " + str(region.chunkCount) + " chunks, its length needs " + str(need));
            }
            if (std::uint64_t{region.firstChunk} + region.chunkCount > chunks.size()) {
                fail(name + ": region runs past the chunk table");
            }
            std::uint64_t remaining = region.decodedLength;
            std::uint64_t cursor = q;
            for (std::size_t c = region.firstChunk; c < std::size_t{region.firstChunk} + region.chunkCount; ++c) {
                const CodedChunk& chunk = chunks[c];
                // Each chunk is full except perhaps the last, so 300000 bytes must split into
                // 131072, 131072 and 37856. The min also keeps the subtraction from remaining from
                // going below zero.
                if (chunk.decodedBytes != std::min<std::uint64_t>(remaining, chunkBytes) ||
                    chunk.storedOffset != cursor || chunk.frameBytes < 1) {
                    fail(name + ": chunk geometry is wrong");
                }
                const bool bf16 = region.transform == CodedTransform::bf16HighPlane;
                if (bf16 && chunk.decodedBytes % 2 != 0) fail(name + ": odd BF16 chunk");
                // For BF16 the frame holds just the high bytes, half the chunk, so the bound is
                // taken on that half: a 131072-byte chunk has 65536 content bytes and a frame of
                // at most 65824.
                const std::uint64_t contentBytes = bf16 ? chunk.decodedBytes / 2 : chunk.decodedBytes;
                if (chunk.frameBytes > F::compressBound(contentBytes)) {
                    fail(name + ": a " + str(chunk.frameBytes) + "-byte frame for " + str(contentBytes) +
                         " B is longer than any zstd encoder writes");
                }
                // Tested before cursor moves, so the addition below can neither wrap nor leave the
                // file.
                if (!endsWithin(cursor, chunk.storedBytes(region.transform), fileEnd)) {
                    fail(name + ": a chunk runs past the " + pastFile);
                }
                cursor += chunk.storedBytes(region.transform);
                remaining -= chunk.decodedBytes;
                ++nextChunk;
            }
            if (cursor - q != region.storedLength) fail(name + ": chunks do not add up to the region");
            if (!endsWithin(q, region.storedLength, fileEnd)) fail(name + ": a coded region runs past the " + pastFile);
            q += region.storedLength;
        }
        // A group's stored length runs from its start to the end of its last region. It includes
        // alignment gaps before raw regions but not the padding after the group.
        if (q - storedCursor != group.storedLength) {
            fail(name + ": stored length " + str(group.storedLength) + ", regions end at " + str(q - storedCursor));
        }
        if (!endsWithin(storedCursor, group.storedLength, fileEnd)) fail(name + " runs past the " + pastFile);
        // The padding after the last group counts as well: a group ending at 37384 puts
        // storedCursor at 49152, and the stored size must then be 49152. With no groups, the
        // cursor is still at headerBytes.
        const auto nextGroup = roundUp(storedCursor + group.storedLength, F::alignment);
        if (!nextGroup) fail(name + " runs past the " + pastFile);
        storedCursor = *nextGroup;
        decodedCursor = groupEnd;
        nextRegion = std::uint64_t{group.firstRegion} + group.regionCount;
    }

    if (decodedCursor != decodedBytes) {
        fail("groups decode to " + str(decodedCursor) + " B, header says " + str(decodedBytes));
    }
    // The loop proves that what groups claim exists; this catches entries left over after the last
    // group.
    if (nextRegion != regions.size() || nextChunk != chunks.size()) fail("tables hold regions or chunks no group owns");
    if (storedCursor != storedBytes) fail("groups end at " + str(storedCursor) + ", header says " + str(storedBytes));
}

}  // namespace corvane
