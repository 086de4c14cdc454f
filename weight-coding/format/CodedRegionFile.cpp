/*
 * Reads the header of a coded-region file and turns it into group, region and chunk tables that
 * can be searched by decoded offset. open does the input and checks just enough to size its second
 * read; parseHeader works on bytes in memory, settles identity, sizes and table positions before
 * it reads an entry, then fills the tables and runs validateTables. A broken format rule throws
 * CodedFormatError, a failed system call StorageCoreError. The two index lookups share one binary
 * search and rely on ascending decoded offsets.
 */
#include "weight-coding/format/CodedRegionFile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/files/PositionalIO.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/text/Utf8Repair.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "weight-coding/format/LittleEndian.hpp"

namespace corvane {

namespace {

using little_endian::load;
namespace F = CodedRegionFormat;

std::string str(std::uint64_t value) { return std::to_string(value); }

[[noreturn]] void truncated(const std::string& path, std::string detail) {
    throw CodedFormatError(CodedFormatError::Truncated{path, std::move(detail)});
}

[[noreturn]] void layout(const std::string& path, std::string detail) {
    throw CodedFormatError(CodedFormatError::Layout{path, std::move(detail)});
}

// Magic, version and codec: the checks both opening and parsing make first.
void checkIdentity(const std::uint8_t* header, const std::string& path) {
    // Both callers have made sure of at least 128 bytes. Magic comes first because the version and
    // codec fields mean nothing in a file of another kind.
    if (!std::equal(F::magic.begin(), F::magic.end(), reinterpret_cast<const char*>(header))) {
        throw CodedFormatError(
            CodedFormatError::BadMagic{path, repairedUtf8(std::span<const std::uint8_t>(header, 8))});
    }
    if (const auto version = load<std::uint32_t>(header + 8); version != F::version) {
        throw CodedFormatError(CodedFormatError::UnsupportedVersion{path, version});
    }
    if (const auto codec = load<std::uint32_t>(header + 12); codec != F::codec) {
        throw CodedFormatError(CodedFormatError::UnsupportedCodec{path, codec});
    }
}

// Reads up to `length` bytes at offset 0, stopping at end of file.
std::size_t readHeaderBytes(int fd, std::uint8_t* buffer, std::size_t length, const std::string& path) {
    const PositionalTransfer transfer = preadFull(fd, buffer, length, 0);
    // A short read is no error here; callers compare the returned count with what they need.
    if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", path, transfer.errorNumber);
    return transfer.bytes;
}

// Finds the last entry whose offset is at or below `offset`. With offsets 0, 100, 200 and a target
// of 150, mid 1 (100) raises low to 1, mid 2 (200) lowers high to 2, and the answer is 1. An empty
// table, or a target below the first entry, gives 0.
std::size_t lastAtOrBelow(std::size_t count, std::uint64_t offset, auto&& offsetAt) {
    if (count < 2) return 0;
    std::size_t low = 0, high = count;  // invariant: answer in [low, high)
    while (high - low > 1) {
        const std::size_t mid = low + (high - low) / 2;
        if (offsetAt(mid) <= offset) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return low;
}

// An end past 64 bits becomes the maximum; wrapped, it would seem to lie before its own start.
std::uint64_t saturatingEnd(std::uint64_t offset, std::uint64_t length) {
    return checkedAdd(offset, length).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

std::uint64_t CodedGroup::decodedEnd() const { return saturatingEnd(decodedOffset, decodedLength); }
std::uint64_t CodedRegion::decodedEnd() const { return saturatingEnd(decodedOffset, decodedLength); }

// Under bf16HighPlane, half the decoded size is stored on top of the frame: 131072 decoded bytes
// with a 50000-byte frame take 50000 + 65536 = 115536. The frame size is widened first so that the
// sum is not done in 32 bits.
std::uint64_t CodedChunk::storedBytes(CodedTransform transform) const {
    return std::uint64_t{frameBytes} + (transform == CodedTransform::bf16HighPlane ? decodedBytes / 2 : 0);
}

CodedRegionFile CodedRegionFile::open(int fileDescriptor, const std::string& path) {
    struct stat status {};
    if (::fstat(fileDescriptor, &status) != 0 || status.st_size < 0) {
        throw StorageCoreError::posix("fstat", path, errno);
    }
    const auto fileBytes = static_cast<std::uint64_t>(status.st_size);

    std::uint8_t fixed[F::headerBytes] = {};
    if (readHeaderBytes(fileDescriptor, fixed, sizeof fixed, path) < sizeof fixed) {
        truncated(path, str(fileBytes) + " B is shorter than the 128-byte header");
    }
    checkIdentity(fixed, path);
    const auto headerBytes = load<std::uint64_t>(fixed + 16);
    // This number comes from the file and sizes the allocation below, so it is bounded before use.
    // 20000, for example, is refused as it is no multiple of 16384.
    if (headerBytes < F::headerBytes || headerBytes > F::maximumHeaderBytes || headerBytes % F::alignment != 0) {
        layout(path, "header_bytes " + str(headerBytes) + " is impossible");
    }
    if (fileBytes < headerBytes) {
        truncated(path,
                  "the header says its tables end at " + str(headerBytes) + " B, the file is " + str(fileBytes) + " B");
    }
    // The second read starts at offset 0 again, which gives parseHeader one span where table
    // offsets are plain indices.
    std::vector<std::uint8_t> header(headerBytes);
    const std::size_t got = readHeaderBytes(fileDescriptor, header.data(), header.size(), path);
    // The file can shrink after fstat, so the count actually read is checked too.
    if (got < headerBytes) truncated(path, "read " + str(got) + " of " + str(headerBytes) + " header bytes");
    return parseHeader(header, fileBytes, path);
}

CodedRegionFile CodedRegionFile::parseHeader(std::span<const std::uint8_t> header, std::uint64_t fileBytes,
                                             const std::string& path) {
    // Callers may pass bytes that did not come through open, so the length and identity checks are
    // made here as well.
    if (header.size() < F::headerBytes) {
        truncated(path, str(header.size()) + " B is shorter than the 128-byte header");
    }
    const std::uint8_t* h = header.data();
    checkIdentity(h, path);
    if (const auto alignment = load<std::uint32_t>(h + 44); alignment != F::alignment) {
        throw CodedFormatError(CodedFormatError::UnsupportedAlignment{path, alignment});
    }
    if (load<std::uint32_t>(h + 60) != 0 || load<std::uint64_t>(h + 120) != 0) {
        layout(path, "a reserved header field is not zero");
    }
    if (const auto chunkBytes = load<std::uint32_t>(h + 40); chunkBytes != F::chunkBytes) {
        throw CodedFormatError(CodedFormatError::UnsupportedChunkBytes{path, chunkBytes});
    }

    const auto headerBytes = load<std::uint64_t>(h + 16);
    const auto decodedBytes = load<std::uint64_t>(h + 24);
    const auto storedBytes = load<std::uint64_t>(h + 32);
    const auto groupCount = load<std::uint32_t>(h + 48);
    const auto regionCount = load<std::uint32_t>(h + 52);
    const auto chunkCount = load<std::uint32_t>(h + 56);
    // Counts are 32-bit, so the tables end below 2^40: no overflow here.
    const std::uint64_t regionTableOffset = F::headerBytes + F::groupEntryBytes * groupCount;
    // The tables lie back to back, each starting where the one before ends, so the counts alone
    // fix the positions.
    const std::uint64_t chunkTableOffset = regionTableOffset + F::regionEntryBytes * regionCount;
    const std::uint64_t tablesEnd = chunkTableOffset + F::chunkEntryBytes * chunkCount;
    // The result can be dereferenced untested because the tables end far below the 64-bit limit.
    // Tables ending at 20000 need 32768 header bytes.
    const std::uint64_t need = *roundUp(tablesEnd, F::alignment);
    if (headerBytes % F::alignment != 0 || headerBytes < need) {
        layout(path, "header_bytes " + str(headerBytes) + ", tables need " + str(need));
    }
    // The stored table offsets are never followed; they only have to equal the computed ones.
    if (load<std::uint64_t>(h + 64) != F::headerBytes) layout(path, "the group table is not where the format puts it");
    if (load<std::uint64_t>(h + 72) != regionTableOffset) {
        layout(path, "the region table is not where the format puts it");
    }
    if (load<std::uint64_t>(h + 80) != chunkTableOffset)
        layout(path, "the chunk table is not where the format puts it");
    // From here on, tablesEnd <= headerBytes <= header.size(), which keeps the padding scan and
    // the table loops below inside the span.
    if (header.size() < headerBytes) {
        truncated(path, "the header region is " + str(header.size()) + " B, the header says " + str(headerBytes));
    }
    if (storedBytes % F::alignment != 0) layout(path, "stored_bytes " + str(storedBytes) + " is not 16 KiB aligned");
    // The sizes must match exactly: too few bytes count as truncation, extra ones as a layout
    // error.
    if (fileBytes != storedBytes) {
        std::string detail = "the file is " + str(fileBytes) + " B, the header says " + str(storedBytes);
        if (fileBytes < storedBytes) truncated(path, std::move(detail));
        layout(path, std::move(detail));
    }
    // Sizes must fit a signed 64-bit integer: 2^63 - 1 passes this limit, 2^63 does not.
    constexpr std::uint64_t int64Limit = std::uint64_t{1} << 63;
    if (decodedBytes >= int64Limit || storedBytes >= int64Limit) layout(path, "sizes exceed Int64.max");
    if (std::any_of(h + tablesEnd, h + headerBytes, [](std::uint8_t b) { return b != 0; })) {
        layout(path, "header padding is not zero");
    }

    CodedRegionFile file;
    file.path = path;
    file.headerBytes = headerBytes;
    file.decodedBytes = decodedBytes;
    file.storedBytes = storedBytes;
    std::copy_n(h + 88, 32, file.decodedSHA256.begin());

    // The entries are known to fit in the header bytes at hand, so a wild count cannot cause a
    // huge resize.
    file.groups.resize(groupCount);
    for (std::uint32_t g = 0; g < groupCount; ++g) {
        const std::uint8_t* e = h + F::headerBytes + F::groupEntryBytes * g;
        CodedGroup& group = file.groups[g];
        group.decodedOffset = load<std::uint64_t>(e);
        group.decodedLength = load<std::uint64_t>(e + 8);
        group.storedOffset = load<std::uint64_t>(e + 16);
        group.storedLength = load<std::uint64_t>(e + 24);
        group.firstRegion = load<std::uint32_t>(e + 32);
        group.regionCount = load<std::uint32_t>(e + 36);
        std::copy_n(e + 40, 32, group.decodedSHA256.begin());
    }
    file.regions.resize(regionCount);
    for (std::uint32_t r = 0; r < regionCount; ++r) {
        const std::uint8_t* e = h + regionTableOffset + F::regionEntryBytes * r;
        if (load<std::uint32_t>(e + 44) != 0) layout(path, "region " + str(r) + ": reserved field is not zero");
        const auto transform = load<std::uint32_t>(e + 32);
        // Tested while still a raw number, so the cast below sees only 0, 1 or 2.
        if (transform > 2) layout(path, "region " + str(r) + ": unknown transform " + str(transform));
        CodedRegion& region = file.regions[r];
        region.decodedOffset = load<std::uint64_t>(e);
        region.decodedLength = load<std::uint64_t>(e + 8);
        region.storedOffset = load<std::uint64_t>(e + 16);
        region.storedLength = load<std::uint64_t>(e + 24);
        region.transform = static_cast<CodedTransform>(transform);
        region.firstChunk = load<std::uint32_t>(e + 36);
        region.chunkCount = load<std::uint32_t>(e + 40);
    }
    file.chunks.resize(chunkCount);
    for (std::uint32_t c = 0; c < chunkCount; ++c) {
        const std::uint8_t* e = h + chunkTableOffset + F::chunkEntryBytes * c;
        // Filled by position, so the loads must follow the order in which CodedChunk declares its
        // fields.
        file.chunks[c] = {load<std::uint64_t>(e), load<std::uint32_t>(e + 8), load<std::uint32_t>(e + 12)};
    }
    // Offsets, lengths and first/count links have only been copied so far, so no file is returned
    // before this call has passed.
    file.validateTables();
    return file;
}

// An offset beyond the last group still yields the last index, and an empty table yields 0, so the
// result alone does not prove that a group covers the offset.
std::size_t CodedRegionFile::groupIndex(std::uint64_t decodedOffset) const {
    return lastAtOrBelow(groups.size(), decodedOffset, [this](std::size_t i) { return groups[i].decodedOffset; });
}

// Searches the regions of the whole file, with the same limits as groupIndex.
std::size_t CodedRegionFile::regionIndex(std::uint64_t decodedOffset) const {
    return lastAtOrBelow(regions.size(), decodedOffset, [this](std::size_t i) { return regions[i].decodedOffset; });
}

}  // namespace corvane
