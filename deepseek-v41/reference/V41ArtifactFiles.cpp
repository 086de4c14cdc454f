/*
 * Turns one named tensor, expert or set of table rows from a unit folder into a matrix of doubles.
 * A request parses the unit's manifest afresh, finds the matching entry, works out byte offsets
 * from it and, for tiled files, from the file's own header, then reads just those ranges and
 * passes the bytes to a decoder. Nothing is cached between calls, so asking twice costs the reads
 * twice. A missing entry, a failed read or a header that differs from the manifest ends in a
 * std::runtime_error.
 */
#include "deepseek-v41/reference/V41ArtifactFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "platform/files/PositionalIO.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane::v41reference {

namespace {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

constexpr FileReadCap manifestCap{"V4.1 unit manifest", 64ull << 20};

[[noreturn]] void refuse(const std::string& message) {
    throw std::runtime_error("V4.1 reference artifact: " + message);
}

json manifestOf(const std::filesystem::path& root, const std::string& unit) {
    return parseBoundedJSON<json>(readWholeFile((root / unit / "manifest.json").string(), manifestCap));
}

// Reads [offset, offset + length) of a regular file below the unit folder (no links, no FIFOs).
Bytes readRange(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test below
    // then refuses it.
    const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) refuse("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) ||
        offset + length > static_cast<std::uint64_t>(facts.st_size)) {
        ::close(fd);
        refuse(path.string() + " is not a regular file holding the bytes its manifest names");
    }
    Bytes bytes(static_cast<std::size_t>(length));
    const PositionalTransfer transfer = preadFull(fd, bytes.data(), bytes.size(), offset);
    ::close(fd);
    // The descriptor is already closed here, so a refusal does not leave it open.
    if (transfer.errorNumber != 0 || transfer.bytes != bytes.size()) refuse("short read of " + path.string());
    return bytes;
}

// The value is copied with memcpy because the offset need not be aligned, and it is read in the
// host's byte order. Returning 64 bits lets callers multiply rows by columns without 32-bit
// overflow. The caller must supply at least at + 4 bytes.
std::uint64_t loadU32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

std::uint64_t loadU64(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// The fields of a tile container header this reader uses.
struct TileHeader {
    std::uint64_t tileCount, rows, cols, scaleOffsetInTile, tileStride, firstTileOffset;
};

// Rows, columns and tile count must equal the manifest's before any offset is derived from them.
// The scale offset, stride and first tile offset have no manifest counterpart here and are taken
// from the header; readRange compares the resulting ranges with the file size.
TileHeader tileHeader(const std::filesystem::path& path, const json& entry) {
    const Bytes h = readRange(path, 0, 160);
    const TileHeader header{loadU32(h, 16), loadU32(h, 20), loadU32(h, 24),
                            loadU64(h, 48), loadU64(h, 56), loadU64(h, 64)};
    if (header.rows != entry.at("rows").get<std::uint64_t>() || header.cols != entry.at("cols").get<std::uint64_t>() ||
        header.tileCount != entry.at("count").get<std::uint64_t>())
        refuse(path.string() + "'s header disagrees with its manifest");
    return header;
}

// Returns the first entry whose string field equals the value. The reference points into the
// manifest, so the caller must keep that object alive; the callers here hold it in a local
// variable.
const json& fileEntry(const json& manifest, const std::string& key, const std::string& value) {
    for (const json& file : manifest.at("files"))
        if (file.contains(key) && file.at(key).is_string() && file.at(key).get<std::string>() == value) return file;
    refuse("no file with " + key + " " + value);
}

// F32 values are copied in host byte order, while BF16 values are assembled low byte first: the
// bytes 80 3F (hex) give 0x3F80, which is 1.0. Bytes left over after the last whole element are
// ignored.
std::vector<double> decodePlain(const Bytes& bytes, const std::string& dtype) {
    std::vector<double> values;
    if (dtype == "F32") {
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            float f = 0;
            std::memcpy(&f, bytes.data() + i, 4);
            values.push_back(f);
        }
    } else if (dtype == "BF16") {
        for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2)
            values.push_back(decodeBF16(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    } else {
        refuse("plain dtype " + dtype + " is not BF16 or F32");
    }
    return values;
}

// Folds the leading extents into rows: 24 values of shape [2, 3, 4] become 6 by 4, and a vector of
// H elements becomes one row of H. An empty shape counts as one column. Braced initialisers are
// evaluated left to right, so the size is read before the values are moved out.
Matrix shaped(std::vector<double> values, const json& shape) {
    const std::int64_t cols = shape.empty() ? 1 : shape.back().get<std::int64_t>();
    return Matrix{static_cast<std::int64_t>(values.size()) / cols, cols, std::move(values)};
}

}  // namespace

Matrix V41ArtifactFiles::blockMatrix(const std::string& unit, const std::string& tensor) const {
    const json manifest = manifestOf(root_, unit);
    const json& entry = fileEntry(manifest, "source_tensor", tensor);
    const std::filesystem::path path = root_ / unit / entry.at("name").get<std::string>();
    const TileHeader h = tileHeader(path, entry);
    // One scale byte serves a 32 by 32 block, and partial blocks at the edges count as whole ones:
    // 33 rows by 64 columns need 2 · 2 = 4 scales.
    const std::uint64_t scaleBytes = ((h.rows + 31) / 32) * ((h.cols + 31) / 32);
    // The codes take one byte per element from the start of the first tile; the scales lie
    // scaleOffsetInTile bytes after that same start.
    const Bytes codes = readRange(path, h.firstTileOffset, h.rows * h.cols);
    const Bytes scales = readRange(path, h.firstTileOffset + h.scaleOffsetInTile, scaleBytes);
    const auto rows = static_cast<std::int64_t>(h.rows);
    const auto cols = static_cast<std::int64_t>(h.cols);
    return Matrix{rows, cols, decodeBlockFP8(codes, scales, rows, cols, 32)};
}

// Searches the blobs in manifest order. A tensor is either a whole file, read from offset 0, or a
// member packed into a shared file, read at its own offset with its own dtype and shape. The first
// match wins.
Matrix V41ArtifactFiles::plain(const std::string& unit, const std::string& tensor) const {
    const json manifest = manifestOf(root_, unit);
    for (const json& file : manifest.at("files")) {
        if (file.at("kind") != "blob") continue;
        const std::filesystem::path path = root_ / unit / file.at("name").get<std::string>();
        if (file.contains("source_tensor") && file.at("source_tensor") == tensor)
            return shaped(decodePlain(readRange(path, 0, file.at("bytes").get<std::uint64_t>()),
                                      file.at("dtype").get<std::string>()),
                          file.at("shape"));
        if (!file.contains("members")) continue;
        for (const json& member : file.at("members"))
            if (member.at("source_tensor") == tensor)
                return shaped(decodePlain(readRange(path, member.at("offset").get<std::uint64_t>(),
                                                    member.at("bytes").get<std::uint64_t>()),
                                          member.at("dtype").get<std::string>()),
                              member.at("shape"));
    }
    refuse(unit + " has no plain tensor " + tensor);
}

// Experts are stored in the order given by expert_order, not by id, and several share a tile. The
// method converts the id to a storage place, the place to a tile and a slot, and reads that slot's
// codes and scales alone.
Matrix V41ArtifactFiles::expert(const std::string& unit, const std::string& projection, std::int64_t expert) const {
    const json manifest = manifestOf(root_, unit);
    const json& entry = fileEntry(manifest, "name", "experts-" + projection + ".mxfp4tile");
    const std::vector<std::int64_t> order = manifest.at("expert_order").get<std::vector<std::int64_t>>();
    std::int64_t place = -1;
    // With the order [3, 0, 7], expert 7 has place 2. An id that is not listed leaves place at -1
    // and is refused.
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i] == expert) place = static_cast<std::int64_t>(i);
    if (place < 0) refuse(unit + " holds no expert " + std::to_string(expert));
    const std::filesystem::path path = root_ / unit / entry.at("name").get<std::string>();
    const TileHeader h = tileHeader(path, entry);
    const auto perTile = entry.at("members_per_tile").get<std::uint64_t>();
    const auto rows = entry.at("rows_per_member").get<std::uint64_t>();
    // Place 5 with 4 members per tile is slot 1 of tile 1.
    const std::uint64_t tile = static_cast<std::uint64_t>(place) / perTile;
    const std::uint64_t member = static_cast<std::uint64_t>(place) % perTile;
    const std::uint64_t tileStart = h.firstTileOffset + tile * h.tileStride;
    // Two elements share a byte and 32 elements share a scale byte, so a row of 64 columns has 32
    // packed bytes and 2 scale bytes.
    const std::uint64_t rowPacked = h.cols / 2;
    const std::uint64_t rowScales = h.cols / 32;
    // Within a tile the codes of its members come one after another, and the scales follow the
    // same member order from scaleOffsetInTile on. Both offsets therefore advance by whole
    // members.
    const Bytes packed = readRange(path, tileStart + member * rows * rowPacked, rows * rowPacked);
    const Bytes scales = readRange(path, tileStart + h.scaleOffsetInTile + member * rows * rowScales, rows * rowScales);
    Matrix out = Matrix::zeros(static_cast<std::int64_t>(rows), static_cast<std::int64_t>(h.cols));
    for (std::uint64_t r = 0; r < rows; ++r) {
        const auto row =
            decodeMXFP4Row(std::span(packed).subspan(r * rowPacked, rowPacked),
                           std::span(scales).subspan(r * rowScales, rowScales), static_cast<std::int64_t>(h.cols));
        std::copy(row.begin(), row.end(), out.values.begin() + static_cast<std::ptrdiff_t>(r * h.cols));
    }
    return out;
}

// Output row i holds table row rows[i], so the requested order and duplicates are kept. The table
// may be split over several part files, each covering a run of row numbers starting at row_base.
Matrix V41ArtifactFiles::engramRows(const std::string& unit, const std::vector<std::int64_t>& rows) const {
    const json manifest = manifestOf(root_, unit);
    // These pointers refer into manifest, which must stay alive and unchanged while they are used.
    std::vector<const json*> parts;
    for (const json& file : manifest.at("files"))
        if (file.at("kind") == "engram-part") parts.push_back(&file);
    if (parts.empty()) refuse(unit + " has no Engram table");
    // A weight is one byte, so the byte width of a row is also its column count. The first part's
    // width sets the width of the whole result.
    const auto width = parts.front()->at("row_weight_bytes").get<std::int64_t>();
    Matrix out = Matrix::zeros(static_cast<std::int64_t>(rows.size()), width);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto row = static_cast<std::uint64_t>(rows[i]);
        const json* part = nullptr;
        for (const json* p : parts) {
            const auto base = p->at("row_base").get<std::uint64_t>();
            if (row >= base && row < base + p->at("rows").get<std::uint64_t>()) part = p;
        }
        if (part == nullptr) refuse(unit + " has no Engram row " + std::to_string(rows[i]));
        // Row 105 of a part that starts at 100, with 4 rows per page, is local row 5: slot 1 of
        // page 1. Values are found at the page start, scales at the scale offset within that same
        // page.
        const std::uint64_t local = row - part->at("row_base").get<std::uint64_t>();
        const auto perPage = part->at("rows_per_page").get<std::uint64_t>();
        const auto valueBytes = part->at("row_weight_bytes").get<std::uint64_t>();
        const auto scaleBytes = part->at("row_scale_bytes").get<std::uint64_t>();
        const std::uint64_t page = part->at("first_page_offset").get<std::uint64_t>() +
                                   (local / perPage) * part->at("page_bytes").get<std::uint64_t>();
        const std::filesystem::path path = root_ / unit / part->at("name").get<std::string>();
        const Bytes values = readRange(path, page + (local % perPage) * valueBytes, valueBytes);
        const Bytes scales = readRange(
            path, page + part->at("scale_offset_in_page").get<std::uint64_t>() + (local % perPage) * scaleBytes,
            scaleBytes);
        const auto decoded = decodeScaledE4M3Rows(values, scales, 1, width);
        std::copy(decoded.begin(), decoded.end(), out.values.begin() + static_cast<std::ptrdiff_t>(i) * width);
    }
    return out;
}

}  // namespace corvane::v41reference
