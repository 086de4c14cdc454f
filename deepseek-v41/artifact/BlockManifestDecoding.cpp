// Opening a block unit: the manifest's rules applied file by file against the payload files'
// lengths and headers, then the engram table assembled from its parts.
#include <algorithm>
#include <utility>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "model-weights/units/BlobTensors.hpp"
#include "model-weights/units/TileContainerEntry.hpp"
#include "model-weights/units/UnitPayloadFiles.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/paths/SafePathComponent.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

using v41::artifactError;
using v41::engramError;
using v41::expertsError;

namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Checked products for header values that passed their own validation; a product that does not
// fit refuses the file with the step's message.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b, const std::string& refusal, bool experts) {
    // The flag selects only the kind of error thrown; the refusal text is the caller's in both
    // cases.
    const auto product = checkedMultiply(a, b);
    if (!product) throw experts ? expertsError(refusal) : artifactError(refusal);
    return *product;
}

template <typename T>
std::string valueText(T value) {
    return std::to_string(value);
}

}  // namespace

// Fills the unit's private fields in place while the manifest is walked. It borrows both the unit
// and the root folder by reference, so it must not outlive the open call that supplies them.
struct BlockManifestDecoding {
    DeepSeekV41BlockArtifact& unit;
    const std::optional<std::string>& rootFolder;
    // Shared by tile containers and blobs, so a tensor published as an FP8 matrix cannot appear
    // again as a plain tensor in another file.
    std::set<std::string> claimed;
    // Parts are only collected here, in manifest order. The table can be judged only once the
    // whole set is known, which is why assembleEngram runs after decode.
    std::vector<DeepSeekV41BlockArtifact::EngramPartEntry> engramParts;

    // Without a root folder, files are looked up under the unit's own ID, so unitID_ has to be set
    // before the payload walk begins.
    std::string referenceOf(const std::string& name) const {
        return rootFolder ? *rootFolder + "/" + name : unit.unitID_ + "/" + name;
    }

    // Handles two kinds of container. One that names a source tensor holds a single block matrix;
    // one that does not holds routed experts, and its projection is taken from the file name.
    void tileContainer(const UnitManifestFile& file, const std::string& reference) {
        PayloadTileContainer container = readManifestTileContainer(unit.fileAccess_, reference, file);
        if (container.refusal) throw artifactError(*container.refusal);
        const QuantizedTileContainer::Layout layout = std::move(container.layout);
        const TileGeometry& geometry = layout.geometry;
        if (file.sourceTensor) {
            const std::string& tensor = *file.sourceTensor;
            // Claiming comes first because it proves that the name starts with the prefix; the
            // substr below would otherwise cut at the wrong place or throw.
            DeepSeekV41BlockArtifact::claimTensorName(tensor, unit.prefix_, claimed);
            const auto matrix = blockMatrixFromRawValue(std::string_view(tensor).substr(unit.prefix_.size()));
            if (!matrix) {
                throw artifactError(file.name + " names FP8 tensor '" + tensor + "', which this adapter does not know");
            }
            if (const auto refusal = singleBlockFP8MatrixRefusal(layout, file, 32)) throw artifactError(*refusal);
            // emplace keeps an existing entry without complaint, so a repeated matrix has to be
            // refused before it.
            if (unit.matrices_.contains(*matrix)) {
                throw artifactError(file.name + " repeats matrix '" + std::string(rawValue(*matrix)) + "'");
            }
            unit.matrices_.emplace(*matrix,
                                   DeepSeekV41BlockArtifact::MatrixRecord{tensor, reference, file.bytes, layout});
            return;
        }
        const DeepSeekV41ExpertProjection projection = expertProjectionFromContainerName(file.name);
        // Presence is tested before the values are read, and the lower bound of 1 makes the member
        // count per tile usable as a divisor further down.
        if (!file.rowsPerMember || !file.membersPerTile || !file.memberCount || *file.rowsPerMember < 1 ||
            *file.membersPerTile < 1 || *file.memberCount < 1) {
            throw expertsError(file.name + " is a routed-expert container without a member geometry");
        }
        // Accepts just one quantization layout. The digests are tested for presence before their
        // size is read, and their number must equal the tile count so that each tile has one.
        const bool mxfp4 = geometry.quantMode == TileQuantMode::mxfp4 && geometry.bits == 4 &&
                           geometry.groupSize == 32 && geometry.scaleDType == TileScaleDType::uint8E8M0 &&
                           geometry.scaleBlockRows == 1 && layout.contentKind == TileContentKind::checkpointDerived &&
                           layout.tileDigests &&
                           static_cast<std::int64_t>(layout.tileDigests->size()) == layout.tileCount;
        if (!mxfp4) {
            throw expertsError(file.name + " is not a checkpoint-derived MXFP4 container with one digest per tile");
        }
        const std::int64_t experts = unit.expertCount();
        const std::int64_t perTile = *file.membersPerTile;
        // Prepared in advance because it serves several failures: an overflowing size product and
        // each mismatch in the division of experts into tiles.
        const std::string divides = file.name + " does not divide " + valueText(experts) + " experts into " +
                                    valueText(layout.tileCount) + " whole tiles of " + valueText(perTile);
        // Values take 4 bits, so a tile of 64 rows and 128 columns has 64 * 128 * 4 / 8 = 4096
        // packed bytes. With two experts per tile, each one owns 2048 of them.
        const std::int64_t packedBytes =
            checkedProduct(checkedProduct(geometry.rows, geometry.cols, divides, true), 4, divides, true) / 8;
        const std::int64_t scaleBytes = geometry.scaleBytesPerTile();
        const auto tiled = checkedMultiply(layout.tileCount, perTile);
        const auto memberRows = checkedMultiply(*file.rowsPerMember, perTile);
        // Tiles must be whole and experts must split them evenly. For 8 experts in pairs, 4 tiles
        // are needed, and 32 rows per expert require 64 rows per tile. Packed and scale bytes must
        // also divide by the experts per tile, so that each expert's share is a whole number of
        // bytes. The optionals are tested before they are read, which refuses overflow too.
        if (*file.memberCount != experts || !tiled || *tiled != experts || !memberRows ||
            *memberRows != geometry.rows || packedBytes % perTile != 0 || scaleBytes % perTile != 0) {
            throw expertsError(divides);
        }
        if (unit.experts_.contains(projection)) {
            throw expertsError(file.name + " repeats expert projection '" + std::string(rawValue(projection)) + "'");
        }
        unit.experts_.emplace(projection,
                              DeepSeekV41BlockArtifact::ExpertRecord{reference, file.bytes, layout, *file.rowsPerMember,
                                                                     perTile, *file.memberCount});
    }

    // Takes the part's geometry from the file's own header and accepts it only when the manifest
    // declares the same. The entry is collected after both the length and the fields agree, so
    // assembleEngram can work from the header layout alone.
    void engramPart(const UnitManifestFile& file, const std::string& reference) {
        EngramRowPageContainer::Layout layout;
        {
            // The inner block limits the descriptor object to the header read; layout is declared
            // outside it because the checks below still need it.
            const sequence_file_io::FileDescriptor opened(unit.fileAccess_.open(reference));
            layout = EngramRowPageContainer::readLayout(opened.get(), reference);
        }
        const std::uint64_t length = layout.fileBytes();
        if (length != file.bytes) {
            throw engramError(file.name + " is " + valueText(length) + " bytes by its header; manifest says " +
                              valueText(file.bytes));
        }
        DeepSeekV41BlockArtifact::reconcileEngramPart(file, layout);
        engramParts.push_back({file, layout, reference});
    }

    // One plain tensor's record: the checks shared by members and standalone blobs.
    void plainTensor(const UnitManifestFile& file, const std::string& reference, const BlobTensor& tensor) {
        // As with matrices, the claim must precede the substr, since it establishes that the
        // prefix is there to be removed.
        DeepSeekV41BlockArtifact::claimTensorName(tensor.tensor, unit.prefix_, claimed);
        const auto vector = blockVectorFromRawValue(std::string_view(tensor.tensor).substr(unit.prefix_.size()));
        if (!vector) {
            throw artifactError(file.name + " names plain tensor '" + tensor.tensor +
                                "', which this adapter does not know");
        }
        PlainTensorRecord record = v41::plainTensorRecord(tensor, reference, file.bytes);
        // Tested before emplace, which would otherwise drop the second record silently and keep
        // the first.
        if (unit.plain_.contains(*vector)) {
            throw artifactError(file.name + " repeats plain tensor '" + std::string(rawValue(*vector)) + "'");
        }
        unit.plain_.emplace(*vector, std::move(record));
    }

    // A blob may carry more than one tensor, and the callback runs for those admitBlobFile hands
    // over. Faults found in plainTensor are thrown directly, while the blob's own refusals come
    // back as text and are thrown here.
    void blob(const UnitManifestFile& file, const std::string& reference) {
        if (const auto refusal =
                admitBlobFile(unit.fileAccess_, reference, file, {.digest = BlobDigest::checkedWhenGiven},
                              [&](const BlobTensor& tensor) { plainTensor(file, reference, tensor); })) {
            throw artifactError(*refusal);
        }
    }

    // Sets up identity, tensor prefix and expert order before walking the files, because the
    // handlers use them. What depends on the complete set of files is checked after the walk.
    void decode(const UnitManifest& document, const std::string& unitName,
                const std::optional<std::string>& expectedRepository,
                const std::optional<std::string>& expectedRevision) {
        const auto parsed = parseBlockUnitID(unitName);
        // The requested name must be a safe path component since it can become a folder in
        // referenceOf. The manifest must also name this same unit, so one block's manifest cannot
        // be opened as another. parsed is dereferenced only after this test.
        if (!isSafePathComponent(unitName) || document.unit != unitName || !parsed) {
            throw artifactError("manifest unit '" + document.unit + "' does not name rooted block unit " +
                                quoted(unitName));
        }
        unit.unitID_ = unitName;
        unit.family_ = parsed->first;
        unit.block_ = parsed->second;
        v41::checkSourceIdentity(document, expectedRepository, expectedRevision);
        if (document.files.empty()) throw artifactError("manifest contains no payload files");
        unit.prefix_ = blockTensorPrefix(unit.family_, unit.block_);

        if (!document.expertOrder || document.expertOrder->empty()) {
            throw expertsError(unitName + " declares no expert_order; a tile is an expert pair " +
                               "and nothing else says which expert is which half");
        }
        const auto& order = *document.expertOrder;
        const auto n = static_cast<std::int64_t>(order.size());
        // Builds the map from expert to slot and proves the permutation at once: n entries, each
        // within 0..<n and none repeated, must cover every expert. Order {2, 0, 1} puts expert 2
        // in slot 0, expert 0 in slot 1 and expert 1 in slot 2; {0, 0, 1} is refused at slot 1,
        // where the insertion fails.
        for (std::int64_t slot = 0; slot < n; ++slot) {
            const std::int64_t expert = order[static_cast<std::size_t>(slot)];
            if (expert < 0 || expert >= n || !unit.expertSlots_.emplace(expert, slot).second) {
                throw expertsError("expert_order is not a permutation of 0..<" + valueText(n));
            }
        }
        // Stored before the payload walk, during which tileContainer asks the unit for its expert
        // count.
        unit.expertOrder_ = order;

        using File = const UnitManifestFile&;
        using Reference = const std::string&;
        // The manifest's kind string selects the handler. Handlers throw their own errors, while
        // problems found by the walk itself are returned as a refusal and thrown below.
        const UnitPayloadWalk payload = admitUnitPayloadFiles(
            document.files, [this](const std::string& name) { return referenceOf(name); },
            {{"tile-container", [this](File file, Reference reference) { tileContainer(file, reference); }},
             {"engram-part", [this](File file, Reference reference) { engramPart(file, reference); }},
             {"blob", [this](File file, Reference reference) { blob(file, reference); }}});
        if (payload.refusal) throw artifactError(*payload.refusal);
        // Repeated projections were refused during the walk, so a matching count means that each
        // projection is present.
        if (unit.experts_.size() != allDeepSeekV41ExpertProjections.size()) {
            throw expertsError(unitName + " does not publish all three routed-expert projections");
        }
        // The unit has a single expert order, so a slot must fall in the same tile and half for
        // every projection. Different group sizes would break that. begin() is valid because the
        // count was checked just above.
        const std::int64_t perTile = unit.experts_.begin()->second.membersPerTile;
        for (const auto& entry : unit.experts_) {
            if (entry.second.membersPerTile != perTile) {
                throw expertsError(unitName + " pairs experts differently in different projections");
            }
        }
        if (unit.matrices_.empty() || unit.plain_.empty()) {
            throw artifactError("a model block must contain both FP8 matrices and plain tensors");
        }
        unit.admitManifest(document, payload.totalBytes);
    }
};

// Records the name only after it has passed every test. Callers strip the prefix straight
// afterwards and rely on the check made here.
void DeepSeekV41BlockArtifact::claimTensorName(const std::string& name, const std::string& prefix,
                                               std::set<std::string>& claimed) {
    if (!name.starts_with(prefix) || name.find('\0') != std::string::npos || claimed.contains(name)) {
        throw artifactError("tensor '" + name + "' is outside this unit or appears more than once");
    }
    claimed.insert(name);
}

// Each key must be declared and must equal the header's value. A missing key is refused rather
// than filled in from the header.
void DeepSeekV41BlockArtifact::reconcileEngramPart(const UnitManifestFile& file,
                                                   const EngramRowPageContainer::Layout& layout) {
    const auto compare = [&](const char* key, const auto& declared, auto header) {
        if (!declared) throw engramError(file.name + " does not declare " + key);
        // std::cmp_equal compares signed and unsigned values by their mathematical value. With a
        // plain ==, a declared -1 could be converted and match UINT64_MAX.
        if (!std::cmp_equal(*declared, header)) {
            throw engramError(file.name + " declares " + key + " " + std::to_string(*declared) + "; its header says " +
                              std::to_string(header));
        }
    };
    // A page holds the values of its rows, then their scales, then padding. With 60 rows of 256
    // value bytes and 8 scale bytes in a 16384-byte page, scales start at 15360, the rows end at
    // 15840 and the padding is 544 bytes.
    const std::int64_t scaleOffset = layout.rowsPerPage * layout.rowValueBytes;
    const std::int64_t pad = layout.pageBytes - layout.rowsPerPage * (layout.rowValueBytes + layout.rowScaleBytes);
    compare("table_rows", file.tableRows, layout.tableRows);
    compare("row_base", file.rowBase, layout.rowBase);
    compare("rows", file.rowsUnsigned, layout.partRows);
    compare("pages", file.pages, layout.pageCount);
    compare("part_index", file.partIndex, layout.partIndex);
    compare("page_bytes", file.pageBytes, layout.pageBytes);
    compare("rows_per_page", file.rowsPerPage, layout.rowsPerPage);
    compare("row_weight_bytes", file.rowWeightBytes, layout.rowValueBytes);
    compare("row_scale_bytes", file.rowScaleBytes, layout.rowScaleBytes);
    compare("scale_offset_in_page", file.scaleOffsetInPage, scaleOffset);
    compare("pad_bytes_per_page", file.padBytesPerPage, pad);
    compare("first_page_offset", file.firstPageOffset, layout.firstPageOffset);
    compare("group", file.group, layout.scaleGroupSize);
}

// Joins the collected parts into one table whose rows run without gaps from 0 to tableRows. No
// parts means no table, which is not an error here; checkConfiguration decides whether the block
// should have had one.
std::optional<DeepSeekV41EngramGeometry> DeepSeekV41BlockArtifact::assembleEngram(
    const std::vector<EngramPartEntry>& parts, const std::string& prefix, const std::string& unitName) {
    if (parts.empty()) return std::nullopt;
    // Sets collapse repeated names, so a size of one means that no two parts name different
    // tensors.
    std::set<std::string> values, scales;
    for (const EngramPartEntry& part : parts) {
        if (part.file.sourceTensor) values.insert(*part.file.sourceTensor);
        if (part.file.sourceScaleTensor) scales.insert(*part.file.sourceScaleTensor);
    }
    // The size tests come first, which makes reading begin() valid in the prefix tests.
    if (values.size() != 1 || scales.size() != 1 || !values.begin()->starts_with(prefix) ||
        !scales.begin()->starts_with(prefix)) {
        throw engramError(unitName + " engram parts do not name exactly one value tensor and " +
                          "one scale tensor of this block");
    }
    // Sorts pointers so that the caller's entries are neither copied nor reordered. The manifest
    // may therefore list the parts in any order.
    std::vector<const EngramPartEntry*> sorted;
    for (const EngramPartEntry& part : parts) sorted.push_back(&part);
    std::stable_sort(sorted.begin(), sorted.end(), [](const EngramPartEntry* a, const EngramPartEntry* b) {
        return a->layout.partIndex < b->layout.partIndex;
    });
    const auto n = static_cast<std::int64_t>(sorted.size());
    for (std::int64_t i = 0; i < n; ++i) {
        // After sorting, index must equal position, which rules out gaps, repeats and negative
        // indices in one test. Indices {0, 2} and {0, 0, 1} both fail at position 1.
        if (sorted[static_cast<std::size_t>(i)]->layout.partIndex != i) {
            throw engramError(unitName + " engram part indices are not 0..<" + std::to_string(n));
        }
    }
    const EngramRowPageContainer::Layout& first = sorted.front()->layout;
    DeepSeekV41EngramGeometry geometry;
    geometry.valueTensor = *values.begin();
    geometry.scaleTensor = *scales.begin();
    // The row at which the next part must begin. Parts of 1000 and 500 rows must start at 0 and
    // 1000 and leave 1500 here; a start at 900 would overlap, one at 1100 would leave a gap, and
    // both are refused.
    std::uint64_t covered = 0;
    for (const EngramPartEntry* part : sorted) {
        const EngramRowPageContainer::Layout& layout = part->layout;
        if (layout.tableRows != first.tableRows || layout.rowValueBytes != first.rowValueBytes ||
            layout.rowScaleBytes != first.rowScaleBytes || layout.pageBytes != first.pageBytes ||
            layout.rowsPerPage != first.rowsPerPage || layout.scaleGroupSize != first.scaleGroupSize) {
            throw engramError(unitName + " engram parts do not share one table geometry");
        }
        if (layout.rowBase != covered) {
            throw engramError(unitName + " engram part " + std::to_string(layout.partIndex) + " starts at row " +
                              std::to_string(layout.rowBase) + "; the previous part ends at " +
                              std::to_string(covered));
        }
        const auto grown = checkedAdd(covered, layout.partRows);
        if (!grown) {
            throw engramError(unitName + " engram parts cover more than " + std::to_string(UINT64_MAX) + " rows");
        }
        covered = *grown;
        // Appended in sorted order, so the parts in the geometry ascend by part index and by first
        // row alike.
        geometry.parts.push_back(
            {part->reference, layout.partIndex, layout.rowBase, layout.partRows, layout.fileBytes(), layout});
    }
    // Contiguous parts can still stop short of the table or run past it, which only the final
    // total reveals.
    if (covered != first.tableRows) {
        throw engramError(unitName + " engram parts cover " + std::to_string(covered) + " of " +
                          std::to_string(first.tableRows) + " rows");
    }
    // Reading the shared fields from the first part is enough, because the loop has compared them
    // with those of the other parts.
    geometry.tableRows = first.tableRows;
    geometry.rowValueBytes = first.rowValueBytes;
    geometry.rowScaleBytes = first.rowScaleBytes;
    geometry.pageBytes = first.pageBytes;
    geometry.rowsPerPage = first.rowsPerPage;
    geometry.scaleOffsetInPage = first.rowValueBytes * first.rowsPerPage;
    geometry.firstPageOffset = first.firstPageOffset;
    geometry.scaleGroupSize = first.scaleGroupSize;
    return geometry;
}

// File access is set before decoding because the handlers open payload files through it. The
// engram table follows decode, which supplies the collected parts and the prefix, and dense reads
// are planned last. An exception at any step leaves the caller without a unit, so a partly filled
// one is never returned.
std::shared_ptr<DeepSeekV41BlockArtifact> DeepSeekV41BlockArtifact::open(
    std::string_view manifestBytes, const std::string& unitName, const std::optional<std::string>& rootFolder,
    ModelFileAccess fileAccess, const std::optional<std::string>& expectedRepository,
    const std::optional<std::string>& expectedRevision) {
    std::shared_ptr<DeepSeekV41BlockArtifact> unit(new DeepSeekV41BlockArtifact());
    unit->fileAccess_ = std::move(fileAccess);
    const UnitManifest document = v41::decodeUnitManifest(manifestBytes);
    BlockManifestDecoding decoding{*unit, rootFolder, {}, {}};
    decoding.decode(document, unitName, expectedRepository, expectedRevision);
    unit->engram_ = assembleEngram(decoding.engramParts, unit->prefix_, unitName);
    unit->denseReads_ = unit->planDenseReads();
    return unit;
}

// Passes no root folder, so payload files are resolved under a folder named after the unit ID.
std::shared_ptr<DeepSeekV41BlockArtifact> DeepSeekV41BlockArtifact::openManifestData(
    std::string_view manifestBytes, const std::string& unitName, ModelFileAccess fileAccess,
    const std::optional<std::string>& expectedRepository, const std::optional<std::string>& expectedRevision) {
    return open(manifestBytes, unitName, std::nullopt, std::move(fileAccess), expectedRepository, expectedRevision);
}

}  // namespace corvane
