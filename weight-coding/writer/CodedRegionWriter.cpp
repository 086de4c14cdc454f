/*
 * Lays out a coded-region file from a plan and a content source, and writes it through a sink that
 * is either memory or a file. The plan is checked and counted first, because the size of the
 * tables decides where the first group starts. Each group is then placed, with raw regions before
 * compressed ones, and its content is read again in decoded order for the hashes. The header and
 * tables go out last, when all offsets are known. The public functions choose the sink, and the
 * content factories supply bytes that depend only on the offset and what was captured.
 */
#include "weight-coding/writer/CodedRegionWriter.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "weight-coding/format/LittleEndian.hpp"

namespace corvane {

namespace {

namespace F = CodedRegionFormat;
using little_endian::store;

// Bounds the buffer for raw copying and hashing to 4 MiB, however long a region or group is.
constexpr std::uint64_t contentPieceBytes = 4 << 20;

// An aligned value stays as it is. If the alignment were 64, 64 would give 64 and 65 would give
// 128.
std::uint64_t roundUpToRegionAlignment(std::uint64_t value) {
    return (value + F::alignment - 1) / F::alignment * F::alignment;
}

// Where encoded bytes go. Writes carry their own offset and do not arrive in file order, since the
// header at offset 0 comes last. Ranges may be skipped, and they must read as zero once finish has
// set the final length.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::uint64_t offset, const std::uint8_t* data, std::size_t count) = 0;
    virtual void finish(std::uint64_t storedBytes) = 0;
};

class MemorySink final : public Sink {
public:
    void write(std::uint64_t offset, const std::uint8_t* data, std::size_t count) override {
        // Grows but never shrinks, so the late header write keeps what lies behind it. The bytes
        // that resize adds are zero, which fills the alignment gaps.
        if (bytes.size() < offset + count) bytes.resize(offset + count);
        std::memcpy(bytes.data() + offset, data, count);
    }
    // Adds the zero padding after the last group, which no write covers.
    void finish(std::uint64_t storedBytes) override { bytes.resize(storedBytes); }
    std::vector<std::uint8_t> bytes;
};

// Borrows the descriptor and does not close it; the path serves only for error messages.
class FileSink final : public Sink {
public:
    FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    void write(std::uint64_t offset, const std::uint8_t* data, std::size_t count) override {
        const PositionalTransfer transfer = pwriteFull(fd_, data, count, offset);
        if (transfer.errorNumber != 0) throw StorageCoreError::posix("pwrite", path_, transfer.errorNumber);
        if (transfer.bytes < count) {
            throw StorageCoreError::shortTransfer("pwrite", path_, offset, static_cast<std::int64_t>(count),
                                                  static_cast<std::int64_t>(transfer.bytes));
        }
    }
    void finish(std::uint64_t storedBytes) override {
        // Gaps never written are holes, which read as the zero padding the format wants.
        if (::ftruncate(fd_, static_cast<off_t>(storedBytes)) != 0)
            throw StorageCoreError::posix("ftruncate", path_, errno);
        // The replacement flushes the file when it commits.
    }

private:
    int fd_;
    std::string path_;
};

// Owns one zstd context that is reused for all chunks. Its parameters stay set from one
// ZSTD_compress2 call to the next, and each call starts a new frame, so a chunk can be decoded
// without its neighbours.
struct CompressionContext {
    explicit CompressionContext(const CodedWriterOptions& options) : context(ZSTD_createCCtx()) {
        if (context == nullptr) throw std::runtime_error("zstd could not create a compression context");
        ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.compressionLevel);
        ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.frameChecksum ? 1 : 0);
        ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.frameContentSize ? 1 : 0);
    }
    ~CompressionContext() { ZSTD_freeCCtx(context); }
    // A copy would free the same context twice.
    CompressionContext(const CompressionContext&) = delete;
    CompressionContext& operator=(const CompressionContext&) = delete;

    std::vector<std::uint8_t> compress(const std::uint8_t* data, std::size_t count) {
        // ZSTD_compressBound is the worst case for one call, so incompressible input still fits;
        // the frame is cut to its real size afterwards.
        std::vector<std::uint8_t> frame(ZSTD_compressBound(count));
        const std::size_t written = ZSTD_compress2(context, frame.data(), frame.size(), data, count);
        if (ZSTD_isError(written))
            throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(written));
        frame.resize(written);
        return frame;
    }

    ZSTD_CCtx* context;
};

// Runs before anything is written, so a bad plan leaves the sink untouched. A plan with no groups
// passes and yields a file of header and padding alone.
void checkPlan(const std::vector<CodedGroupPlan>& groups) {
    std::uint64_t regions = 0;
    for (const CodedGroupPlan& group : groups) {
        if (group.regions.empty()) throw std::invalid_argument("a coded group needs at least one region");
        for (const CodedRegionPlan& region : group.regions) {
            if (region.decodedLength == 0) throw std::invalid_argument("a coded region needs at least one byte");
            // The plane split works on byte pairs, so an odd length would leave one byte without a
            // partner.
            if (region.transform == CodedTransform::bf16HighPlane && region.decodedLength % 2 != 0) {
                throw std::invalid_argument("a BF16 region holds whole 16-bit words");
            }
        }
        regions += group.regions.size();
    }
    // Group and region counts and indexes are stored as 32-bit fields, and encode narrows them
    // without checking again.
    if (groups.size() > UINT32_MAX || regions > UINT32_MAX) throw std::invalid_argument("too many groups or regions");
}

// Works with two cursors: decodedCursor runs through the content in plan order, while storedCursor
// runs through the file. They part ways because compression changes lengths and raw regions are
// moved to the front of their group. The returned tables are the same ones written to the header.
CodedRegionFile encode(Sink& sink, const std::vector<CodedGroupPlan>& groups, const CodedContentSource& content,
                       const CodedWriterOptions& options, const std::string& path) {
    checkPlan(groups);
    std::uint64_t chunkCount = 0;
    std::uint64_t regionCount = 0;
    for (const CodedGroupPlan& group : groups) {
        for (const CodedRegionPlan& region : group.regions) {
            ++regionCount;
            // Raw regions have no chunk entries. For the others the division rounds up, so
            // F::chunkBytes + 1 bytes count as two chunks. This has to match the number of turns
            // of the compression loop below, or the tables would not fit the space reserved for
            // them.
            if (region.transform != CodedTransform::raw)
                chunkCount += (region.decodedLength + F::chunkBytes - 1) / F::chunkBytes;
        }
    }
    if (chunkCount > UINT32_MAX) throw std::invalid_argument("too many chunks");

    CodedRegionFile file;
    file.path = path;
    const std::uint64_t tablesEnd = F::headerBytes + F::groupEntryBytes * groups.size() +
                                    F::regionEntryBytes * regionCount + F::chunkEntryBytes * chunkCount;
    file.headerBytes = roundUpToRegionAlignment(tablesEnd);

    CompressionContext compressor(options);
    SHA256::Hasher wholeHasher;
    std::vector<std::uint8_t> piece;
    std::uint64_t storedCursor = file.headerBytes;
    std::uint64_t decodedCursor = 0;

    for (const CodedGroupPlan& plan : groups) {
        CodedGroup group;
        group.decodedOffset = decodedCursor;
        group.storedOffset = storedCursor;
        group.firstRegion = static_cast<std::uint32_t>(file.regions.size());
        group.regionCount = static_cast<std::uint32_t>(plan.regions.size());
        // Fixes the decoded offsets for the whole group before any placement, so that the two
        // placement passes can visit regions out of plan order.
        for (const CodedRegionPlan& regionPlan : plan.regions) {
            CodedRegion region;
            region.decodedOffset = decodedCursor;
            region.decodedLength = regionPlan.decodedLength;
            region.transform = regionPlan.transform;
            decodedCursor += regionPlan.decodedLength;
            file.regions.push_back(region);
        }
        group.decodedLength = decodedCursor - group.decodedOffset;

        // The next free stored offset inside this group. It starts aligned, because storedCursor
        // is rounded up after the header and after each group.
        std::uint64_t q = storedCursor;
        for (std::size_t r = group.firstRegion; r < file.regions.size(); ++r) {
            CodedRegion& region = file.regions[r];
            if (region.transform != CodedTransform::raw) continue;
            // Each raw region starts on an alignment boundary; the bytes skipped to get there are
            // not written and end up as zero padding.
            q = roundUpToRegionAlignment(q);
            region.storedOffset = q;
            region.storedLength = region.decodedLength;
            for (std::uint64_t done = 0; done < region.decodedLength;) {
                const std::uint64_t n = std::min(contentPieceBytes, region.decodedLength - done);
                piece.resize(n);
                content(region.decodedOffset + done, piece);
                sink.write(q + done, piece.data(), n);
                done += n;
            }
            q += region.decodedLength;
        }
        // Compressed regions follow the raw ones and are packed end to end with no alignment, so
        // the first starts right where the last raw region ended.
        for (std::size_t r = group.firstRegion; r < file.regions.size(); ++r) {
            CodedRegion& region = file.regions[r];
            if (region.transform == CodedTransform::raw) continue;
            region.storedOffset = q;
            // An index into the table shared by the whole file, not one that restarts with each
            // group.
            region.firstChunk = static_cast<std::uint32_t>(file.chunks.size());
            std::vector<std::uint8_t> planes;
            for (std::uint64_t done = 0; done < region.decodedLength; done += F::chunkBytes) {
                const std::uint64_t n = std::min<std::uint64_t>(F::chunkBytes, region.decodedLength - done);
                piece.resize(n);
                content(region.decodedOffset + done, piece);
                std::vector<std::uint8_t> frame;
                const std::uint8_t* lowPlane = nullptr;
                if (region.transform == CodedTransform::bf16HighPlane) {
                    planes.resize(n);
                    // Splits 16-bit little-endian words into a plane of high bytes followed by a
                    // plane of low bytes: 34 12 78 56 becomes 12 56 34 78. Only the high half is
                    // compressed; the low half is stored as it is, right behind the frame. In
                    // ZstdShim, corvane_interleave_planes undoes the split.
                    for (std::uint64_t k = 0; k < n / 2; ++k) {
                        planes[k] = piece[2 * k + 1];
                        planes[n / 2 + k] = piece[2 * k];
                    }
                    frame = compressor.compress(planes.data(), n / 2);
                    lowPlane = planes.data() + n / 2;
                } else {
                    frame = compressor.compress(piece.data(), n);
                }
                // The chunk is appended to the table only further down, so the current table size
                // is this chunk's index. The size is taken after the filter, which keeps the
                // offsets right when the frame changes length.
                if (options.frameFilter) frame = options.frameFilter(file.chunks.size(), std::move(frame));
                if (frame.size() > UINT32_MAX) throw std::invalid_argument("a frame longer than 32 bits can count");
                // The decoded size n covers both planes, although for BF16 the frame itself holds
                // only n / 2 bytes.
                CodedChunk chunk{q, static_cast<std::uint32_t>(frame.size()), static_cast<std::uint32_t>(n)};
                sink.write(q, frame.data(), frame.size());
                if (lowPlane != nullptr) sink.write(q + frame.size(), lowPlane, n / 2);
                // The step must equal what the writes above placed, frame plus any low plane;
                // otherwise the next chunk would overlap this one or leave a hole.
                q += chunk.storedBytes(region.transform);
                file.chunks.push_back(chunk);
            }
            region.chunkCount = static_cast<std::uint32_t>(file.chunks.size() - region.firstChunk);
            region.storedLength = q - region.storedOffset;
        }
        // Includes the alignment gaps between raw regions but not the padding after the group,
        // which is added to storedCursor below.
        group.storedLength = q - storedCursor;

        // Hashes the decoded content in a pass of its own, because placement may visit regions in
        // another order than decoded order. The source is therefore asked for the same bytes
        // twice, and a differing answer would leave a hash that does not match what was stored.
        // The whole-file hasher runs on across groups.
        SHA256::Hasher groupHasher;
        for (std::uint64_t done = 0; done < group.decodedLength;) {
            const std::uint64_t n = std::min(contentPieceBytes, group.decodedLength - done);
            piece.resize(n);
            content(group.decodedOffset + done, piece);
            groupHasher.update(std::span<const std::uint8_t>(piece));
            wholeHasher.update(std::span<const std::uint8_t>(piece));
            done += n;
        }
        group.decodedSHA256 = groupHasher.finalize();
        file.groups.push_back(group);
        // Also applies after the last group, so the file's total length is a multiple of the
        // alignment.
        storedCursor = roundUpToRegionAlignment(q);
    }
    file.decodedBytes = decodedCursor;
    file.storedBytes = storedCursor;
    file.decodedSHA256 = wholeHasher.finalize();

    // Starts as zeros, so fields not set below, such as bytes 60 to 63, and the padding after the
    // tables are zero.
    std::vector<std::uint8_t> header(file.headerBytes, 0);
    std::uint8_t* h = header.data();
    std::memcpy(h, F::magic.data(), 8);
    store<std::uint32_t>(h + 8, F::version);
    store<std::uint32_t>(h + 12, F::codec);
    store<std::uint64_t>(h + 16, file.headerBytes);
    store<std::uint64_t>(h + 24, file.decodedBytes);
    store<std::uint64_t>(h + 32, file.storedBytes);
    store<std::uint32_t>(h + 40, F::chunkBytes);
    store<std::uint32_t>(h + 44, static_cast<std::uint32_t>(F::alignment));
    store<std::uint32_t>(h + 48, static_cast<std::uint32_t>(file.groups.size()));
    store<std::uint32_t>(h + 52, static_cast<std::uint32_t>(file.regions.size()));
    store<std::uint32_t>(h + 56, static_cast<std::uint32_t>(file.chunks.size()));
    // The three tables lie back to back after the fixed header. These sums must follow the same
    // order and entry sizes as tablesEnd, which set the size of this buffer.
    const std::uint64_t regionTable = F::headerBytes + F::groupEntryBytes * file.groups.size();
    const std::uint64_t chunkTable = regionTable + F::regionEntryBytes * file.regions.size();
    store<std::uint64_t>(h + 64, F::headerBytes);
    store<std::uint64_t>(h + 72, regionTable);
    store<std::uint64_t>(h + 80, chunkTable);
    std::memcpy(h + 88, file.decodedSHA256.data(), 32);
    for (std::size_t g = 0; g < file.groups.size(); ++g) {
        std::uint8_t* e = h + F::headerBytes + F::groupEntryBytes * g;
        const CodedGroup& group = file.groups[g];
        // With no explicit type, store takes its width from the field, so changing a field's type
        // in the structs would change the file layout.
        store(e, group.decodedOffset);
        store(e + 8, group.decodedLength);
        store(e + 16, group.storedOffset);
        store(e + 24, group.storedLength);
        store(e + 32, group.firstRegion);
        store(e + 36, group.regionCount);
        std::memcpy(e + 40, group.decodedSHA256.data(), 32);
    }
    for (std::size_t r = 0; r < file.regions.size(); ++r) {
        std::uint8_t* e = h + regionTable + F::regionEntryBytes * r;
        const CodedRegion& region = file.regions[r];
        store(e, region.decodedOffset);
        store(e + 8, region.decodedLength);
        store(e + 16, region.storedOffset);
        store(e + 24, region.storedLength);
        store(e + 32, static_cast<std::uint32_t>(region.transform));
        store(e + 36, region.firstChunk);
        store(e + 40, region.chunkCount);
    }
    for (std::size_t c = 0; c < file.chunks.size(); ++c) {
        std::uint8_t* e = h + chunkTable + F::chunkEntryBytes * c;
        store(e, file.chunks[c].storedOffset);
        store(e + 8, file.chunks[c].frameBytes);
        store(e + 12, file.chunks[c].decodedBytes);
    }
    // Has to come after the group loop, which fills in the offsets, lengths and hashes stored
    // here.
    sink.write(0, header.data(), header.size());
    sink.finish(file.storedBytes);
    return file;
}

// Scrambles a 64-bit value so that neighbouring inputs give unrelated outputs. It keeps no state,
// and its additions and multiplications are meant to wrap.
std::uint64_t splitMix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

}  // namespace

std::vector<std::uint8_t> encodeCodedRegionFile(const std::vector<CodedGroupPlan>& groups,
                                                const CodedContentSource& content, const CodedWriterOptions& options) {
    MemorySink sink;
    encode(sink, groups, content, options, "");
    // A member of a local object is not moved implicitly, so without std::move the whole file
    // would be copied.
    return std::move(sink.bytes);
}

CodedRegionFile writeCodedRegionFile(const std::string& path, const std::vector<CodedGroupPlan>& groups,
                                     const CodedContentSource& content, const CodedWriterOptions& options) {
    // Being optional lets the construction sit inside the try block while the object lives on
    // until the commit.
    std::optional<AtomicReplacement> replacement;
    try {
        replacement.emplace(path, 0644);
    } catch (const FileError& error) {
        throw StorageCoreError::posix("open", path, error.errorNumber().value_or(EIO));
    }
    FileSink sink(replacement->descriptor(), replacement->temporaryPath());
    // Writes go to the temporary path, so an exception from here leaves before the commit is
    // reached.
    CodedRegionFile file = encode(sink, groups, content, options, path);
    try {
        replacement->commit();
    } catch (const FileError& error) {
        // Names the system call that failed if the error carries one, and falls back to "rename";
        // a missing error number becomes EIO.
        const auto* call = std::get_if<FileError::SystemCall>(&error.reason());
        throw StorageCoreError::posix(call != nullptr ? call->operation : "rename", error.path(),
                                      error.errorNumber().value_or(EIO));
    }
    return file;
}

// Derives each word from the seed and the word's index alone, so any split of the range gives the
// same bytes, even one that starts or ends in the middle of a word.
CodedContentSource syntheticBF16Content(std::uint64_t seed) {
    return [seed](std::uint64_t offset, std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::uint64_t position = offset + i;
            const std::uint64_t word = position / 2;
            const std::uint64_t bits = splitMix(seed ^ (word * 0x2545f4914f6cdd1dull));
            // A sum of four uniforms approximates a bell curve; scaled like a trained weight.
            double sum = 0;
            // Each 16-bit slice of the hash becomes a number from 0 to 1. The sum lies between 0
            // and 4, so the value below lies between about -0.1 and 0.1.
            for (int k = 0; k < 4; ++k) sum += static_cast<double>((bits >> (16 * k)) & 0xffff) / 65535.0;
            const float value = static_cast<float>((sum - 2.0) * 0.05);
            std::uint32_t f32 = 0;
            std::memcpy(&f32, &value, 4);
            // Rounds to the nearest upper half, with ties going to even: 0x3f808000 gives 0x3f80,
            // while 0x3f818000 gives 0x3f82.
            const auto bf16 = static_cast<std::uint16_t>((f32 + 0x7fff + ((f32 >> 16) & 1)) >> 16);
            // Even positions take the low byte, which makes the words little-endian.
            out[i] = static_cast<std::uint8_t>(position % 2 == 0 ? bf16 & 0xff : bf16 >> 8);
        }
    };
}

CodedContentSource randomContent(std::uint64_t seed) {
    return [seed](std::uint64_t offset, std::span<std::uint8_t> out) {
        // Passing the offset on lets a read start anywhere in the stream.
        DeterministicContent::fill(out.data(), out.size(), seed, offset);
    };
}

CodedContentSource bytesContent(std::vector<std::uint8_t> bytes) {
    // Copies of the returned function share this one buffer instead of duplicating it, and it
    // lives as long as the last of them.
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return [shared](std::uint64_t offset, std::span<std::uint8_t> out) {
        // Subtracting avoids a sum that could wrap. With 10 bytes held, 2 bytes at offset 8 pass
        // and 3 throw.
        if (offset > shared->size() || out.size() > shared->size() - offset) {
            throw std::out_of_range("content asked beyond the bytes given");
        }
        std::memcpy(out.data(), shared->data() + offset, out.size());
    };
}

}  // namespace corvane
