/*
 * Turns the small JSON documents of an artifact into the figures the memory dial plans with. Each
 * block's manifest goes through blockCensus and the global unit's through globals; documentFigures
 * gathers the results with the read arena's terms, and load builds a census, prices a floor plan
 * and returns both with the arena size. Sums that leave 64 bits are either refused on the spot or
 * held at the largest value, which later steps treat as too big. Blocks are handled in index
 * order, so position in the layer vectors is the block number.
 */
#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/artifact/DeepSeekV41ArtifactIndex.hpp"
#include "deepseek-v41/artifact/EngramPageBound.hpp"
#include "deepseek-v41/artifact/UnitManifestDocument.hpp"
#include "deepseek-v41/experts/DeepSeekV41HostRetainedMemory.hpp"
#include "platform/device/MemoryFacts.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane::DeepSeekV41MemoryDialInputs {

namespace {

using v41::artifactError;
using Policy = DeepSeekV41ProductMemoryBudget::Policy;

// Doubles as the mark of a sum that did not fit: saturated figures take this value, and load
// refuses an arena whose total equals it.
constexpr std::uint64_t largestBytes = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t largestSigned = std::numeric_limits<std::int64_t>::max();

// Ends the run for slab, arena and floor totals beyond 64 bits. Being noreturn, it lets callers
// dereference the optional they have just tested.
[[noreturn]] void notReadyMemoryDialInputs(const std::string& reason) {
    throw RunError(RunError::ArtifactNotReady{reason});
}

// A product of manifest figures in signed 64-bit arithmetic, refused by file when it overflows.
std::int64_t product(const std::string& file, const char* what, std::int64_t a, std::int64_t b) {
    // Callers nest this for three factors, so an intermediate product that overflows is refused
    // even when a later division by 8 would have brought it back into range.
    const auto value = checkedMultiply(a, b);
    if (!value) throw artifactError(file + "'s " + what + " exceeds the 64-bit range");
    return *value;
}

// The size test must come first: with a shorter text the subtraction would wrap around and compare
// would throw out_of_range.
bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The file name's ending alone decides the projection. Any other name gives an absent value, and
// blockCensus then leaves the file out of its expert projections.
std::optional<std::int64_t> projectionOfName(const std::string& name) {
    if (endsWith(name, "-w1.mxfp4tile")) return 0;
    if (endsWith(name, "-w2.mxfp4tile")) return 1;
    if (endsWith(name, "-w3.mxfp4tile")) return 2;
    return std::nullopt;
}

// Absent, zero and negative are treated alike. The census relies on this before it divides by a
// group size.
bool atLeastOne(const std::optional<std::int64_t>& value) { return value && *value >= 1; }

// One page or less exactly, more rounded up to whole pages; absent on overflow.
std::optional<std::uint64_t> slabRegion(std::int64_t experts, std::int64_t bytesPerExpert, std::int64_t pageSize) {
    // Negative figures must be turned away before the casts below, which would make them huge
    // unsigned values.
    if (experts < 0 || bytesPerExpert < 0) return std::nullopt;
    const auto bytes = checkedMultiply(static_cast<std::uint64_t>(experts), static_cast<std::uint64_t>(bytesPerExpert));
    if (!bytes) return std::nullopt;
    // With 16,384-byte pages, 100 bytes stay 100 and 16,384 stay as they are, while 16,385 become
    // 32,768.
    if (*bytes <= static_cast<std::uint64_t>(pageSize)) return bytes;
    return roundUp(*bytes, static_cast<std::uint64_t>(pageSize));
}

// Host memory planning is called with a signed size, so a width above the signed range, including
// the saturation mark, becomes the largest signed value instead of turning negative.
std::int64_t cappedSigned(std::uint64_t bytes) {
    return bytes > static_cast<std::uint64_t>(largestSigned) ? largestSigned : static_cast<std::int64_t>(bytes);
}

// The unit's manifest under the units' own decoding, naming `expectedUnit` and listing a file.
UnitManifest unitManifest(std::string_view bytes, const std::string& expectedUnit) {
    UnitManifest manifest = v41::decodeUnitManifest(bytes);
    // Guards against pricing one unit with another unit's figures when a manifest sits under the
    // wrong name.
    if (manifest.unit != expectedUnit) {
        throw artifactError("manifest unit '" + manifest.unit + "' does not name rooted unit '" + expectedUnit + "'");
    }
    if (manifest.files.empty()) throw artifactError(expectedUnit + " contains no payload files");
    return manifest;
}

}  // namespace

// Sorts each payload file into one of four treatments: a tile container naming a source tensor is
// dense, one without is routed experts, a blob is dense, and an engram part is counted by its
// pages. Dense files feed the pass and residency sums; expert tiles feed the slot width and, when
// fully described, the projection list.
BlockCensus blockCensus(std::string_view manifestBytes, const std::string& unit) {
    const UnitManifest manifest = unitManifest(manifestBytes, unit);
    BlockCensus census;
    bool overflowed = false;
    // An overflow does not throw here. The sum sticks at the largest value and the flag stays set,
    // so the unit is refused once after the loop.
    const auto accumulate = [&overflowed](std::uint64_t& sum, std::uint64_t bytes) {
        const auto total = checkedAdd(sum, bytes);
        overflowed = overflowed || !total;
        sum = total.value_or(largestBytes);
    };
    for (const UnitManifestFile& file : manifest.files) {
        if (file.kind == "tile-container") {
            // Makes the later arithmetic valid: the header can be subtracted without wrapping, the
            // payload is not empty, and the tile count can divide.
            if (!file.count || *file.count < 1 || file.bytes <= tileContainerHeaderBytes) {
                throw artifactError(file.name + " declares no tile count or no payload beyond its header");
            }
            // An empty source tensor name counts as none, which sends the file down the
            // routed-expert path below.
            if (file.sourceTensor && !file.sourceTensor->empty()) {
                if (!atLeastOne(file.rows) || !atLeastOne(file.cols) || !atLeastOne(file.group) ||
                    !atLeastOne(file.elementBits)) {
                    throw artifactError(file.name + " names a source tensor without a declared geometry");
                }
                const std::int64_t rows = *file.rows;
                const std::int64_t cols = *file.cols;
                // Bits become bytes by the final division. For 1,024 rows, 4,096 columns and 4
                // element bits this is 16,777,216 / 8 = 2,097,152 bytes.
                const std::int64_t packed =
                    product(file.name, "rows x cols x element_bits",
                            product(file.name, "rows x cols x element_bits", rows, cols), *file.elementBits) /
                    8;
                // One byte per group of columns in each row; a remainder of columns is dropped.
                // With 1,024 rows, 4,096 columns and groups of 32 that is 1,024 x 128 = 131,072
                // bytes.
                const std::int64_t scales = product(file.name, "rows x (cols / group)", rows, cols / *file.group);
                // The two sums differ by the header: a container of 1,016,384 bytes adds all of it
                // here and 1,000,000 to passReadBytes.
                accumulate(census.readBytesPerPass, file.bytes);
                accumulate(census.passReadBytes, file.bytes - tileContainerHeaderBytes);
                ++census.denseTensors;
                accumulate(census.pinnedResidentBytes, static_cast<std::uint64_t>(packed));
                accumulate(census.pinnedResidentBytes, static_cast<std::uint64_t>(scales));
                const auto grid = checkedMultiply(rows, cols / 32);
                // A maximum, not a sum: load sizes the retained host memory from the widest grid
                // of all the blocks.
                census.widestExpandedScaleGridBytes = std::max(census.widestExpandedScaleGridBytes,
                                                               grid ? static_cast<std::uint64_t>(*grid) : largestBytes);
                continue;
            }
            const std::uint64_t tileBytes =
                (file.bytes - tileContainerHeaderBytes) / static_cast<std::uint64_t>(*file.count);
            // A missing count, or one below 2, means a single expert per tile, which also keeps
            // the division below valid.
            const std::int64_t members = file.membersPerTile && *file.membersPerTile >= 2 ? *file.membersPerTile : 1;
            // Recorded before the name and geometry are checked, so a container that is skipped
            // below still widens the slot.
            census.widestExpertSlotBytes =
                std::max(census.widestExpertSlotBytes, tileBytes / static_cast<std::uint64_t>(members));
            const auto projection = projectionOfName(file.name);
            // An incomplete description is not refused. The file then offers no whole-projection
            // part and adds nothing to the bytes experts read per token.
            if (!projection || !atLeastOne(file.rowsPerMember) || !atLeastOne(file.cols) || !atLeastOne(file.group) ||
                !atLeastOne(file.elementBits)) {
                continue;
            }
            const std::int64_t elements = product(file.name, "rows_per_member x cols", *file.rowsPerMember, *file.cols);
            const std::int64_t packed =
                product(file.name, "rows_per_member x cols x element_bits", elements, *file.elementBits) / 8;
            // Scales take one byte per group. An expert of 11,796,480 elements at 4 bits with
            // groups of 32 has 5,898,240 packed and 368,640 scale bytes.
            const std::int64_t scale = elements / *file.group;
            const auto perExpert = checkedAdd(packed, scale);
            if (!perExpert) throw artifactError(file.name + "'s expert bytes exceed the 64-bit range");
            const std::int64_t needed = product(file.name, "expert bytes x members_per_tile", *perExpert, members);
            // Compares the stated geometry with the real payload. Two such experts need 2 x
            // 6,266,880 = 12,533,760 bytes per tile; a larger tile is accepted, a smaller one is
            // not.
            if (tileBytes < static_cast<std::uint64_t>(needed)) {
                throw artifactError(file.name + " states experts larger than its tiles");
            }
            // Experts are tiles times members: 192 tiles of two experts give 384.
            census.expertProjections.push_back({*projection,
                                                product(file.name, "count x members_per_tile", *file.count, members),
                                                members, packed, scale});
        } else if (file.kind == "blob") {
            accumulate(census.readBytesPerPass, file.bytes);
            accumulate(census.passReadBytes, file.bytes);
            // A blob with a member table counts one tensor per member, otherwise one.
            // documentFigures adds two granules of arena space for each.
            census.denseTensors +=
                file.members && !file.members->empty() ? static_cast<std::int64_t>(file.members->size()) : 1;
            accumulate(census.pinnedResidentBytes, file.bytes);
        } else if (file.kind == "engram-part") {
            // Read a page a looked-up row, or held whole with a pinned block: never a pass's dense read.
            if (file.pages && *file.pages >= 1 && atLeastOne(file.pageBytes)) {
                // The count is unsigned in the manifest and the product below is signed, so the
                // cast needs this range check first.
                if (*file.pages > static_cast<std::uint64_t>(largestSigned)) {
                    throw artifactError(file.name + "'s pages x page_bytes exceeds the 64-bit range");
                }
                const std::int64_t paged =
                    product(file.name, "pages x page_bytes", static_cast<std::int64_t>(*file.pages), *file.pageBytes);
                // The page count needs no overflow flag of its own: a page holds at least one
                // byte, so the table's byte sum overflows no later and sets the flag.
                census.engramPages = checkedAdd(census.engramPages, *file.pages).value_or(largestBytes);
                census.engramPageBytes = std::max(census.engramPageBytes, *file.pageBytes);
                accumulate(census.engramTableBytes, static_cast<std::uint64_t>(paged));
            }
        } else {
            throw artifactError(file.name + " uses unsupported payload kind '" + file.kind + "'");
        }
    }
    // A unit holding just expert tiles or engram parts has a zero read sum and is refused too; at
    // least one dense tensor or non-empty blob is required.
    if (overflowed || census.readBytesPerPass == 0) {
        throw artifactError(unit + " declares no deterministic bytes for a pass to read");
    }
    // Puts projections in the order 0, 1, 2 however the manifest lists them; containers of the
    // same projection keep their manifest order.
    std::stable_sort(census.expertProjections.begin(), census.expertProjections.end(),
                     [](const auto& a, const auto& b) { return a.projection < b.projection; });
    return census;
}

// Collects the tensors of all blobs by name, then picks out the head and the embedding. Files of
// other kinds are passed over, so both tensors must be published in blobs.
DeepSeekV4MemoryDial::Globals globals(std::string_view manifestBytes, const std::string& unit) {
    const UnitManifest manifest = unitManifest(manifestBytes, unit);
    struct Entry {
        std::uint64_t bytes = 0;
        std::uint64_t rows = 1;
    };
    // Gives at least 1 for a missing, empty or odd shape, so the division at the end cannot be by
    // zero; such a table is then priced as one row.
    const auto rowsOf = [](const std::optional<std::vector<std::int64_t>>& shape) -> std::uint64_t {
        if (!shape || shape->empty() || shape->front() < 2) return 1;
        return static_cast<std::uint64_t>(shape->front());
    };
    std::map<std::string, Entry> table;
    for (const UnitManifestFile& file : manifest.files) {
        if (file.kind != "blob") continue;
        // An empty member table holds no tensors of its own: the blob stands for its one source tensor.
        if (file.members && !file.members->empty()) {
            for (const UnitManifestMember& member : *file.members) {
                // A tensor named twice keeps the entry read last.
                table[member.sourceTensor] = {member.bytes, rowsOf(member.shape)};
            }
        } else if (file.sourceTensor) {
            table[*file.sourceTensor] = {file.bytes, rowsOf(file.shape)};
        }
    }
    const auto head = table.find("head.weight");
    const auto embedding = table.find("embed.weight");
    if (head == table.end() || embedding == table.end()) {
        throw artifactError(unit + " publishes no output head and embedding table");
    }
    // A token reads one embedding row: a table of 128,000 bytes with 1,000 rows gives 128. The
    // head's full size fills both of the first two figures.
    return {head->second.bytes, head->second.bytes, embedding->second.bytes,
            embedding->second.bytes / embedding->second.rows};
}

// Splits the plan's terms into transient execution, streamed experts and reserve. Either sum
// overflowing gives an absent floor, which load turns into a refusal and pricePinnedTier into no
// pin plan.
std::optional<WorkingSetFloor> workingSetFloor(const DeepSeekV41ProductMemoryPlan& plan, const Policy& policy) {
    const auto reserve = checkedSum(std::initializer_list<std::uint64_t>{
        plan.retainedStateBytes, plan.replacementBlockStateBytes, plan.contextTransientBytes,
        plan.prefillPassTransientBytes, plan.mlxCacheBytes, plan.retainedHostBytes, workingReserveMarginBytes});
    if (!reserve) return std::nullopt;
    // The read arena stands where a pool of expert slots stood: what the streamed experts hold.
    const auto streamed = checkedSum(
        std::initializer_list<std::uint64_t>{plan.expertPoolBytes, plan.readArenaBytes, plan.readAheadArenaBytes});
    if (!streamed) return std::nullopt;
    // The transient term is never below the policy's pinned figure, and a per-block figure of zero
    // is passed on as absent.
    return WorkingSetFloor(
        std::max(plan.transientExecutionBytes, policy.pinnedTransientExecutionBytes), *streamed, *reserve,
        policy.pinnedTransientBytesPerBlock == 0 ? std::nullopt
                                                 : std::optional<std::uint64_t>(policy.pinnedTransientBytesPerBlock));
}

// Checks all its sums before changing `into`, so a refused projection leaves the bytes per token
// and the parts as they were.
void addProjection(ProjectionParts& into, const std::string& unit, std::int64_t block,
                   const BlockCensus::ExpertProjection& projection, std::int64_t expertsPerToken,
                   std::optional<std::uint64_t> maximumBufferBytes, std::int64_t pageSize) {
    // For the published geometry an expert is 5,898,240 + 368,640 = 6,266,880 bytes, and six
    // experts a token read 37,601,280.
    const auto perExpert = checkedAdd(projection.packedBytes, projection.scaleBytes);
    const auto readPerToken = checkedMultiply(perExpert, expertsPerToken);
    if (!readPerToken || *readPerToken < 0) {
        throw artifactError(unit + "'s routed experts read more than the 64-bit range a token");
    }
    // Packed data and scales are rounded to pages separately, as two slabs, and their sum is the
    // part's resident size.
    const auto packedSlab = slabRegion(projection.experts, projection.packedBytes, pageSize);
    const auto scaleSlab = slabRegion(projection.experts, projection.scaleBytes, pageSize);
    const auto whole = packedSlab && scaleSlab ? checkedAdd(*packedSlab, *scaleSlab) : std::nullopt;
    if (!whole) notReadyMemoryDialInputs(unit + "'s whole-projection expert residency exceeds UInt64.max");
    const auto perToken = checkedAdd(into.expertBytesPerToken, static_cast<std::uint64_t>(*readPerToken));
    if (!perToken) throw artifactError(unit + "'s routed experts make the bytes read a token exceed UInt64.max");
    // Added even when the part is left out below: experts that cannot be held whole are still read
    // for each token.
    into.expertBytesPerToken = *perToken;
    // Just the packed slab is compared with the device limit. An equal size fits, and an unknown
    // limit leaves nothing out.
    if (!maximumBufferBytes || *maximumBufferBytes >= *packedSlab) {
        into.parts.push_back({block, projection.projection, *whole, static_cast<std::uint64_t>(*readPerToken)});
    }
}

// Builds 120 parts unless the buffer limit drops them. A part's packed slab is 384 x 5,898,240 =
// 2,264,924,160 bytes, so a smaller limit yields no parts while the bytes per token still add up
// to 120 x 37,601,280.
ProjectionParts publishedRoutedExpertParts(std::optional<std::uint64_t> maximumBufferBytes) {
    ProjectionParts parts;
    const std::int64_t pageSize = pageSizeBytes();
    for (std::int64_t block = 0; block < 40; ++block) {
        for (std::int64_t projection = 0; projection < 3; ++projection) {
            addProjection(parts, "layers" + std::to_string(block), block, {projection, 384, 2, 5'898'240, 368'640}, 6,
                          maximumBufferBytes, pageSize);
        }
    }
    return parts;
}

std::uint64_t publishedRetainedHostBytes(const Policy& policy) {
    (void)policy;
    return DeepSeekV41HostRetainedMemory::planned(4'915'200).totalBytes;
}

ArtifactFigures documentFigures(const DocumentReader& read, const GPUResidencyLimits::Probe& limits) {
    // The index has to be read first, since it names the two configuration documents and the
    // units.
    const DeepSeekV41ArtifactIndex index = DeepSeekV41ArtifactIndex::load(read("index.json", indexByteLimit));
    const std::string arguments = read(index.argumentsFile, configurationByteLimit);
    const std::string configurationText = read(index.configurationFile, configurationByteLimit);
    ArtifactFigures figures{DeepSeekV41Config::fromData(arguments, configurationText), {}, {}, {}, {}, 0, 0, {}};
    const GPUResidencyLimits device = limits ? GPUResidencyLimits::current(limits) : GPUResidencyLimits::current();
    const std::int64_t pageSize = pageSizeBytes();
    for (std::size_t i = 0; i < index.blockUnits.size(); ++i) {
        const std::string& unit = index.blockUnits[i].id;
        // The reader is called before the local figure named `read` is declared, which hides it
        // for the rest of the loop body. The manifest text can be a temporary because the census
        // keeps numbers and names no part of it.
        const BlockCensus block = blockCensus(read(unit + "/manifest.json", manifestByteLimit), unit);
        // As the opened artifact's census: a layer reads what its pass asks the pipeline for, and is
        // priced resident at no less.
        // An Engram block adds the most its lookups read a token and, resident, its whole table.
        std::uint64_t read = block.passReadBytes;
        std::uint64_t resident = std::max(block.pinnedResidentBytes, block.passReadBytes);
        if (figures.configuration.isEngramBlock(static_cast<std::int64_t>(i))) {
            // The bound takes the page count of all parts with the widest page size. A sum that
            // overflows is held at the largest value.
            read = checkedAdd(read, engramPageBoundBytes(figures.configuration.engramHashHeadCount(), block.engramPages,
                                                         block.engramPageBytes))
                       .value_or(largestBytes);
            resident = checkedAdd(resident, block.engramTableBytes).value_or(largestBytes);
        }
        figures.layerReadBytes.push_back(read);
        figures.layerResidentBytes.push_back(resident);
        figures.widestExpertSlotBytes = std::max(figures.widestExpertSlotBytes, block.widestExpertSlotBytes);
        figures.widestExpandedScaleGridBytes =
            std::max(figures.widestExpandedScaleGridBytes, block.widestExpandedScaleGridBytes);
        const std::int64_t perToken = figures.configuration.blockExpertsPerToken(static_cast<std::int64_t>(i));
        DeepSeekV41ReadArena& arena = figures.readArena;
        std::uint64_t expert = 0;
        for (const BlockCensus::ExpertProjection& projection : block.expertProjections) {
            addProjection(figures.experts, unit, static_cast<std::int64_t>(i), projection, perToken,
                          device.maximumBufferBytes, pageSize);
            // Sums the cost of one expert across the block's projections, using the granule size
            // already set in the arena.
            expert = checkedAdd(expert, DeepSeekV41ReadArena::expertMatrixCost(
                                            projection.packedBytes, projection.scaleBytes, projection.membersPerTile,
                                            false, arena.granuleBytes))
                         .value_or(largestBytes);
        }
        // The run is one expert's cost times the experts a token uses, at least one. The largest
        // block decides, so one arena serves whichever block is being read.
        arena.expertRunBytes =
            std::max(arena.expertRunBytes,
                     checkedMultiply(expert, static_cast<std::uint64_t>(std::max<std::int64_t>(perToken, 1)))
                         .value_or(largestBytes));
        const auto granule = static_cast<std::uint64_t>(arena.granuleBytes);
        // Rounds the block's dense bytes up to granules and adds two granules per tensor. With
        // granule G, 2.5 G of data in three tensors takes 3 G + 6 G = 9 G.
        const auto dense = checkedAdd(
            roundUp(block.readBytesPerPass, granule).value_or(largestBytes),
            checkedMultiply(static_cast<std::uint64_t>(block.denseTensors), 2 * granule).value_or(largestBytes));
        arena.denseBytes = std::max(arena.denseBytes, dense.value_or(largestBytes));
    }
    const std::string& globalUnit = index.globalUnit.id;
    figures.globals = globals(read(globalUnit + "/manifest.json", manifestByteLimit), globalUnit);
    {
        DeepSeekV41ReadArena& arena = figures.readArena;
        // Held at 1 or more so that it can divide the head's bytes and is a valid upper bound for
        // the clamp below.
        const auto vocabulary =
            static_cast<std::uint64_t>(std::max<std::int64_t>(figures.configuration.vocabularySize, 1));
        const std::uint64_t headRow = figures.globals.headResidentBytes / vocabulary;
        // The window follows currentPolicy(), as no policy is passed to this function, and never
        // exceeds the vocabulary.
        const auto windowRows = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
            DeepSeekV41ProductMemoryBudget::currentPolicy().headWindowRows, 1, static_cast<std::int64_t>(vocabulary)));
        arena.headWindowBytes = DeepSeekV41ReadArena::readCost(
            checkedMultiply(headRow, windowRows).value_or(largestBytes), arena.granuleBytes);
        // One row region serves both the engram rounds and the embedding row, so it takes the
        // larger cost; the engram side gets one granule more.
        arena.rowBytes =
            std::max(DeepSeekV41ReadArena::readCost(DeepSeekV41BlockArtifact::engramRoundBytes, arena.granuleBytes) +
                         static_cast<std::uint64_t>(arena.granuleBytes),
                     DeepSeekV41ReadArena::readCost(figures.globals.embeddingReadBytesPerToken, arena.granuleBytes));
    }
    return figures;
}

ArtifactFigures readArtifactFigures(const ArtifactReference& reference, const GPUResidencyLimits::Probe& limits) {
    return figuresOfVerifiedDocuments(reference, "the V4.1 memory dial requires complete rooted verification authority",
                                      [&limits](const ArtifactRuntimeAuthority&, const DocumentReader& read) {
                                          return documentFigures(read, limits);
                                      });
}

ArtifactProfile load(const ArtifactReference& reference, const Policy& policy,
                     const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient,
                     const GPUResidencyLimits::Probe& limits) {
    ArtifactFigures figures = readArtifactFigures(reference, limits);
    // A reference into `figures`, which therefore must stay alive until the floor plan is priced.
    const DeepSeekV41Config& configuration = figures.configuration;
    const std::uint64_t widestSlot = figures.widestExpertSlotBytes;
    const std::uint64_t widestGrid = figures.widestExpandedScaleGridBytes;
    // Moves the layer vectors and parts out of `figures`. The widths were copied above, and what
    // is read from `figures` afterwards is not among the moved members.
    DeepSeekV4MemoryDial::Census census(std::move(figures.layerReadBytes), std::move(figures.layerResidentBytes),
                                        figures.globals, figures.experts.expertBytesPerToken,
                                        std::move(figures.experts.parts));

    const std::uint64_t arenaBytes = figures.readArena.arenaBytes();
    if (arenaBytes == largestBytes) notReadyMemoryDialInputs("the V4.1 read arena's byte count exceeds UInt64.max");
    const std::uint64_t hostBytes = DeepSeekV41HostRetainedMemory::planned(cappedSigned(widestGrid)).totalBytes;

    DeepSeekV41ProductMemoryBudget::PlanArguments floorPlan;
    // With the largest possible budget, the declared amount is not what limits the floor plan.
    floorPlan.declaredBudgetBytes = largestBytes;
    floorPlan.promptTokens = policy.floorPromptTokens;
    floorPlan.newTokens = policy.floorNewTokens;
    // The arena is handed over as held and read-ahead bytes; workingSetFloor adds both to the
    // streamed experts' term.
    floorPlan.readArenaBytes = figures.readArena.heldBytes();
    floorPlan.readAheadArenaBytes = figures.readArena.readAheadBytes();
    floorPlan.mlxCacheBytes = floorMLXCacheBytes;
    floorPlan.expertTileStrideBytes = widestSlot;
    floorPlan.retainedHostBytes = hostBytes;
    // The routed operands are the arena's reads, priced with it.
    floorPlan.pricesLiveOperands = false;
    const DeepSeekV41ProductMemoryPlan plan =
        DeepSeekV41ProductMemoryBudget::plan(floorPlan, configuration, policy, passTransient);
    const auto floor = workingSetFloor(plan, policy);
    if (!floor) notReadyMemoryDialInputs("the V4.1 working-set floor exceeds UInt64.max");
    return {std::move(census), *floor, arenaBytes};
}

ArtifactProfile load(const ArtifactReference& reference,
                     const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient) {
    // Leaves out the probe, so the current device's limits apply.
    return load(reference, DeepSeekV41ProductMemoryBudget::currentPolicy(), passTransient);
}

}  // namespace corvane::DeepSeekV41MemoryDialInputs
