// Writing a planned V4.1 artifact: payload files in the published formats (tile containers with
// per-tile digests, engram row-page parts, plain blobs), one manifest per unit, the index, the
// configuration documents, the tokenizer and generator.json.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/hashing/SHA256.hpp"
#include "storage/testing/EngramTestHeaders.hpp"

namespace corvane::v41generator {

namespace {

using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

// Walks the digest byte by byte, high nibble first, so 0x3f becomes "3f" and a 32-byte SHA-256
// gives 64 lowercase characters.
std::string hex(const SHA256::Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    writeFileAtomically(path.string(),
                        std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

// Writes a tile container tile by tile: the header last, once every tile's SHA-256 is known.
// `tileBytes(t, packed, scales)` fills tile t's packed and scale regions. Returns the file length.
std::uint64_t writeTileContainer(const std::filesystem::path& path, const TileGeometry& geometry, std::int64_t count,
                                 std::uint64_t seed,
                                 const std::function<void(std::int64_t, Bytes&, Bytes&)>& tileBytes) {
    // Geometry validation needs the digest list before any tile exists, so it gets one 32-byte
    // zero entry per tile. The real digests replace these before the header is serialized.
    std::vector<QuantizedTileContainer::TileDigest> digests(static_cast<std::size_t>(count),
                                                            QuantizedTileContainer::TileDigest(32, 0));
    QuantizedTileContainer::Layout layout =
        QuantizedTileContainer::validateGeometry(geometry, count, seed, TileContentKind::checkpointDerived, digests);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // One buffer of a full stride serves all tiles, so memory use does not grow with the tile
    // count.
    Bytes tile(static_cast<std::size_t>(layout.tileStride));
    for (std::int64_t t = 0; t < count; ++t) {
        Bytes packed, scales;
        tileBytes(t, packed, scales);
        // Clears what the previous tile left behind. Without this, padding around the packed and
        // scale regions would carry stale bytes into the file and into the digest.
        std::fill(tile.begin(), tile.end(), 0);
        std::copy(packed.begin(), packed.end(), tile.begin());
        std::copy(scales.begin(), scales.end(), tile.begin() + layout.scaleOffsetInTile);
        // The digest covers the whole stride, padding included, so a reader has to hash the same
        // span and not just the packed and scale regions.
        const SHA256::Digest digest = SHA256::digest(tile.data(), tile.size());
        digests[static_cast<std::size_t>(t)].assign(digest.begin(), digest.end());
        // Tiles go to their final offsets while the space in front of the first one is still
        // unwritten; the header and gap fill it after the loop.
        out.seekp(static_cast<std::streamoff>(layout.tileOffset(t)));
        out.write(reinterpret_cast<const char*>(tile.data()), static_cast<std::streamsize>(tile.size()));
    }
    // Swaps the zero placeholders for the computed digests. This has to precede headerBytes, which
    // serializes the layout as it stands at that moment.
    layout.tileDigests = digests;
    const Bytes header = QuantizedTileContainer::headerBytes(layout);
    out.seekp(0);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    // Zero-fills from the end of the header up to the first tile, so that range is written
    // explicitly. The header must not be longer than firstTileOffset, since the subtraction is
    // unsigned.
    const Bytes gap(static_cast<std::size_t>(layout.firstTileOffset) - header.size(), 0);
    out.write(reinterpret_cast<const char*>(gap.data()), static_cast<std::streamsize>(gap.size()));
    out.close();
    // Stream errors are sticky, so this one check after close covers a failed open, any failed
    // seek or write, and the final flush.
    if (!out) throw std::runtime_error("could not write " + path.string());
    return layout.fileBytes();
}

// Builds the manifest fields shared by matrix and expert containers. Callers append their own keys
// afterwards. There is no digest here because tile containers carry theirs per tile in the header.
json tileEntry(const std::string& fileName, std::uint64_t fileBytes, const TileGeometry& geometry, std::int64_t count) {
    return json{{"name", fileName},
                {"kind", "tile-container"},
                {"bytes", fileBytes},
                {"rows", geometry.rows},
                {"cols", geometry.cols},
                {"count", count},
                {"element_bits", geometry.bits},
                {"group", geometry.groupSize},
                {"layout", std::string(corvane::name(geometry.quantMode))}};
}

// The payload files and the manifest of one unit.
struct UnitWriter {
    // Held by reference, so the plan and the unit must outlive the writer.
    const V41TinyPlan& plan;
    const PlannedUnit& unit;
    std::filesystem::path folder;
    // Starts as an empty array, not null, so a unit without payload still gets a "files" list in
    // its manifest.
    json files = json::array();
    // Sum of payload file lengths; manifest.json is not counted.
    std::uint64_t bytes = 0;

    void add(const std::string& fileName, const Bytes& content, json entry) {
        writeBytes(folder / fileName, content);
        bytes += content.size();
        files.push_back(std::move(entry));
    }

    // Accounting only, for tile containers that writeTileContainer has already put on disk. Using
    // add() would require the whole file in memory.
    void addWritten(std::uint64_t fileBytes, json entry) {
        bytes += fileBytes;
        files.push_back(std::move(entry));
    }

    // Each matrix becomes a container with a single tile, so the callback ignores the tile index
    // and copies the planned bytes whole. File names come from the matrix kind, which therefore
    // has to be unique within a unit.
    void matrices() {
        for (const PlannedMatrix& m : unit.matrices) {
            const TileGeometry geometry(m.rows, m.cols, 32, 8, TileQuantMode::fp8E4M3Block, TileScaleDType::uint8E8M0,
                                        32);
            const std::string fileName = std::string(rawValue(m.matrix)) + ".fp8tile";
            const std::uint64_t length = writeTileContainer(folder / fileName, geometry, 1, plan.options.seed,
                                                            [&](std::int64_t, Bytes& packed, Bytes& scales) {
                                                                packed = m.packed;
                                                                scales = m.scales;
                                                            });
            json entry = tileEntry(fileName, length, geometry, 1);
            entry["source_tensor"] = m.name;
            entry["block_rows"] = 32;
            addWritten(length, std::move(entry));
        }
    }

    // Stacks membersPerTile experts along the rows of each tile, giving one container per
    // projection. All projections follow the same expertOrder, so an expert sits at the same tile
    // and slot in each of them.
    void experts() {
        const std::int64_t perTile = plan.options.membersPerTile;
        const auto expertCount = static_cast<std::int64_t>(unit.expertOrder.size());
        for (const PlannedExperts& e : unit.experts) {
            const TileGeometry geometry(e.rowsPerMember * perTile, e.cols, 32, 4, TileQuantMode::mxfp4,
                                        TileScaleDType::uint8E8M0, 1);
            // Eight experts at four per tile give two tiles. The count is expected to be a
            // multiple of perTile, as the division keeps whole tiles only.
            const std::int64_t tiles = expertCount / perTile;
            const std::string fileName = "experts-" + std::string(rawValue(e.projection)) + ".mxfp4tile";
            const std::uint64_t length = writeTileContainer(
                folder / fileName, geometry, tiles, plan.options.seed, [&](std::int64_t tile, Bytes& p, Bytes& sc) {
                    for (std::int64_t h = 0; h < perTile; ++h) {
                        // Maps tile and slot to an expert id through the order list. With perTile
                        // 2 and order [3, 0, 2, 1], tile 0 holds experts 3 and 0, and tile 1 holds
                        // 2 and 1.
                        const std::int64_t expert = unit.expertOrder[static_cast<std::size_t>(tile * perTile + h)];
                        const Bytes packed = e.packed(expert);
                        const Bytes scales = e.scales(expert);
                        // Packed bytes and scales are gathered separately, so a tile holds the
                        // packed data of all its members first and their scales after that, not
                        // member by member.
                        p.insert(p.end(), packed.begin(), packed.end());
                        sc.insert(sc.end(), scales.begin(), scales.end());
                    }
                });
            json entry = tileEntry(fileName, length, geometry, tiles);
            entry["rows_per_member"] = e.rowsPerMember;
            entry["members_per_tile"] = perTile;
            entry["members"] = expertCount;
            addWritten(length, std::move(entry));
        }
    }

    void engram() {
        if (!unit.engram) return;
        const PlannedEngram& table = *unit.engram;
        // Rounds up so that the parts cover the whole table: 10 rows in 3 parts gives 4 per part,
        // and the parts then hold 4, 4 and 2 rows.
        const std::uint64_t rowsPerPart = (table.tableRows + static_cast<std::uint64_t>(table.partCount) - 1) /
                                          static_cast<std::uint64_t>(table.partCount);
        // Parts listed last first, so that opening sorts them by index.
        for (std::int64_t part = table.partCount - 1; part >= 0; --part) {
            const std::uint64_t rowBase = static_cast<std::uint64_t>(part) * rowsPerPart;
            // Shortens the last part to the rows that remain, such as 10 - 8 = 2 in the case
            // above.
            const std::uint64_t rows = std::min(rowsPerPart, table.tableRows - rowBase);
            const auto rpp = static_cast<std::uint64_t>(table.rowsPerPage);
            engram_test::FP8Header header;
            header.tableRows = table.tableRows;
            header.rowBase = rowBase;
            header.partRows = rows;
            header.rowValueBytes = static_cast<std::uint32_t>(table.rowValueBytes);
            header.rowScaleBytes = static_cast<std::uint32_t>(table.rowScaleBytes);
            header.pageBytes = 4096;
            header.rowsPerPage = static_cast<std::uint32_t>(table.rowsPerPage);
            // Rounds up so a partly filled last page still counts: 7 rows at 3 per page take 3
            // pages.
            header.pageCount = (rows + rpp - 1) / rpp;
            header.firstPageOffset = 16384;
            header.scaleGroupSize = 32;
            header.partIndex = static_cast<std::uint32_t>(part);
            Bytes file = header.bytes();
            // Extends the header with zeros to the first page offset and on through the last page.
            // Unused row slots and page padding are never written later, so they stay zero.
            file.resize(16384 + header.pageCount * 4096, 0);
            for (std::uint64_t r = 0; r < rows; ++r) {
                const std::uint64_t row = rowBase + r;
                // The page is picked by the row's position within the part, while the source data
                // is indexed by its position in the table. With 3 rows per page, r = 7 lands in
                // page 2, slot 1.
                std::uint8_t* page = file.data() + 16384 + (r / rpp) * 4096;
                const std::uint64_t inPage = r % rpp;
                std::memcpy(page + inPage * static_cast<std::uint64_t>(table.rowValueBytes),
                            table.values.data() + row * static_cast<std::uint64_t>(table.rowValueBytes),
                            static_cast<std::size_t>(table.rowValueBytes));
                // Scales start after the value slots of a full page, even when the last page holds
                // fewer rows, so the scale offset is the same for every page.
                std::memcpy(page + rpp * static_cast<std::uint64_t>(table.rowValueBytes) +
                                inPage * static_cast<std::uint64_t>(table.rowScaleBytes),
                            table.scales.data() + row * static_cast<std::uint64_t>(table.rowScaleBytes),
                            static_cast<std::size_t>(table.rowScaleBytes));
            }
            // Must match the offset used when copying the scales above, because the manifest
            // publishes it as scale_offset_in_page.
            const std::int64_t scaleOffset = table.rowsPerPage * table.rowValueBytes;
            const std::string fileName = "engram-part" + std::to_string(part) + ".crvneng";
            // The literal page size, first page offset and group repeat the header's values and
            // have to change together with them. The padding is what remains of 4096 after a full
            // page of rows: 3 rows of 1024 + 32 bytes leave 928.
            add(fileName, file,
                json{{"name", fileName},
                     {"kind", "engram-part"},
                     {"bytes", file.size()},
                     {"source_tensor", table.valueTensor},
                     {"source_scale_tensor", table.scaleTensor},
                     {"table_rows", table.tableRows},
                     {"row_base", rowBase},
                     {"rows", rows},
                     {"pages", header.pageCount},
                     {"part_index", part},
                     {"page_bytes", 4096},
                     {"rows_per_page", table.rowsPerPage},
                     {"row_weight_bytes", table.rowValueBytes},
                     {"row_scale_bytes", table.rowScaleBytes},
                     {"scale_offset_in_page", scaleOffset},
                     {"pad_bytes_per_page", 4096 - table.rowsPerPage * (table.rowValueBytes + table.rowScaleBytes)},
                     {"first_page_offset", 16384},
                     {"group", 32}});
        }
    }

    // A blob is either several tensors joined back to back with a member table, or one tensor
    // stored as is, with its type and shape directly on the entry.
    void blobs() {
        for (const PlannedBlob& blob : unit.blobs) {
            Bytes file;
            json entry{{"name", blob.file}, {"kind", "blob"}};
            if (blob.memberTable) {
                json members = json::array();
                for (const PlannedPlain& tensor : blob.tensors) {
                    // The offset is the file size before this tensor is appended, so the entry
                    // must be built before the insert. Tensors of 8 and 12 bytes get offsets 0 and
                    // 8, with no alignment padding between them.
                    members.push_back({{"source_tensor", tensor.name},
                                       {"dtype", std::string(rawValue(tensor.dtype))},
                                       {"shape", tensor.shape},
                                       {"offset", file.size()},
                                       {"bytes", tensor.bytes.size()}});
                    file.insert(file.end(), tensor.bytes.begin(), tensor.bytes.end());
                }
                entry["members"] = std::move(members);
            } else {
                // Without a member table only the first tensor is stored, so the list must not be
                // empty.
                const PlannedPlain& tensor = blob.tensors.front();
                file = tensor.bytes;
                entry["source_tensor"] = tensor.name;
                entry["dtype"] = std::string(rawValue(tensor.dtype));
                entry["shape"] = tensor.shape;
            }
            entry["bytes"] = file.size();
            // Blobs have no header of their own to hold a digest, so the manifest entry carries
            // one for the whole file.
            entry["sha256"] = hex(SHA256::digest(file.data(), file.size()));
            add(blob.file, file, std::move(entry));
        }
    }

    // The folder has to exist before any payload is written, and the manifest comes last because
    // it needs the entries that the four payload methods collect.
    json write() {
        std::filesystem::create_directories(folder);
        matrices();
        experts();
        engram();
        blobs();
        json manifest{{"unit", unit.id},
                      {"source_repo", plan.sourceRepository},
                      {"source_revision", plan.sourceRevision},
                      {"files", files}};
        // Records which expert sits in each tile slot, since the container entries give only
        // member counts. Units without experts omit the key.
        if (!unit.expertOrder.empty()) manifest["expert_order"] = unit.expertOrder;
        writeFileAtomically((folder / "manifest.json").string(), std::string_view(manifest.dump(1)));
        // Summary for the index: here "files" is the number of payload files, whereas in the
        // manifest it is the list itself.
        return json{{"unit", unit.id}, {"files", files.size()}, {"bytes", bytes}};
    }
};

}  // namespace

// Writes a single unit into a subfolder named after its id and returns its summary. The index and
// the configuration documents are left to writeV41TinyArtifact.
json writeV41TinyUnit(const V41TinyPlan& plan, const std::string& unit, const std::filesystem::path& folder) {
    UnitWriter writer{plan, plan.unit(unit), folder / unit};
    return writer.write();
}

// Writes the units first, then the documents, then the index that refers to them, and
// generator.json at the end. A failure that throws on the way leaves the later files unwritten.
json writeV41TinyArtifact(const V41TinyPlan& plan, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    json units = json::array();
    std::uint64_t total = 0;
    for (const PlannedUnit& unit : plan.units) {
        UnitWriter writer{plan, unit, folder / unit.id};
        units.push_back(writer.write());
        // Valid only after write(), which fills the counter.
        total += writer.bytes;
    }
    // Serialized once and kept, because the size and digest pinned below must describe exactly the
    // text that goes to disk.
    const std::string configText = plan.config.dump(2);
    writeFileAtomically((folder / "inference-config.json").string(), std::string_view(plan.inference.dump(2)));
    writeFileAtomically((folder / "config.json").string(), std::string_view(configText));
    writeFileAtomically((folder / "tokenizer.json").string(), std::string_view(plan.tokenizer));
    // These entries hold just a file name unless the artifact is runnable, in which case pin()
    // adds the size, digest and source.
    json configuration{{"file", "config.json"}};
    json tokenizer{{"file", "tokenizer.json"}};
    if (plan.options.runnable) {
        writeFileAtomically((folder / v41TinyLicenseFile).string(), std::string_view(v41TinyLicenseText(plan.options)));
        // The runtime files pinned by size, digest and source, so that a verified folder carries
        // the identities a run executes with.
        const auto pin = [&plan](json& entry, const std::string& contents) {
            entry["bytes"] = contents.size();
            entry["sha256"] = hex(SHA256::digest(std::string_view(contents)));
            entry["source_repo"] = plan.sourceRepository;
            entry["source_revision"] = plan.sourceRevision;
        };
        pin(configuration, configText);
        pin(tokenizer, plan.tokenizer);
        tokenizer["license"] = v41TinyLicenseFile;
    }
    // The total covers unit payloads only, not manifests or the documents in the top folder.
    const json index{{"source_repo", plan.sourceRepository},
                     {"source_revision", plan.sourceRevision},
                     {"relationship", "seeded tiny test artifact"},
                     {"units", units},
                     {"total_bytes", total},
                     {"configuration", configuration},
                     {"arguments", {{"file", "inference-config.json"}}},
                     {"tokenizer", tokenizer}};
    writeFileAtomically((folder / "index.json").string(), std::string_view(index.dump(1)));
    json record{{"generator", "v41-tiny-generate"},
                {"preset", std::string(text(plan.options.preset))},
                {"seed", plan.options.seed},
                {"membersPerTile", plan.options.membersPerTile},
                {"units", units.size()},
                {"totalBytes", total},
                {"engram",
                 {{"constants", plan.engram.constants},
                  {"classCount", plan.engram.classCount},
                  {"classes", plan.engram.classes}}}};
    // The key is present only when true; readers should treat its absence as not runnable.
    if (plan.options.runnable) record["runnable"] = true;
    writeFileAtomically((folder / "generator.json").string(), std::string_view(record.dump(2)));
    // The caller receives the same record that was written to generator.json.
    return record;
}

}  // namespace corvane::v41generator
