// One opened V4.1 block unit (a backbone "layers" unit or a draft "mtp" unit): its manifest
// checked against every payload file, its tables of FP8 matrices, routed-expert containers and
// plain tensors, its expert slots and engram table, the check against the model configuration,
// and the reads that serve its tensors, expert placements and engram rows. Every read goes through
// the unit's reads (the run's read pipeline): the dense tensors as a few large reads, submitted
// together (ahead of use when staged) and used where they land; engram rows as their pages, or
// sliced from the whole table read once and held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "deepseek-v41/artifact/BlockTensorNames.hpp"
#include "deepseek-v41/artifact/DeepSeekV41DecodeProfile.hpp"
#include "deepseek-v41/artifact/DeepSeekV41PackedFinitenessMemo.hpp"
#include "deepseek-v41/artifact/DeepSeekV41UnitReads.hpp"
#include "deepseek-v41/artifact/UnitManifestDocument.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/units/OpenedUnit.hpp"
#include "model-weights/units/TileContainerEntry.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting;

class DeepSeekV41BlockArtifact : public OpenedUnit {
public:
    using Family = DeepSeekV41BlockFamily;
    // Runs before reads are submitted; whatever it throws ends the read.
    using CancellationCheck = std::function<void()>;

    using MatrixRecord = TileMatrixRecord;
    struct ExpertRecord {
        std::string reference;
        std::uint64_t bytes = 0;
        QuantizedTileContainer::Layout layout;
        std::int64_t rowsPerMember = 0;
        std::int64_t membersPerTile = 0;
        std::int64_t members = 0;
        friend bool operator==(const ExpertRecord&, const ExpertRecord&) = default;
    };
    using PlainRecord = PlainTensorRecord;
    // The unit's dense reads: each FP8 matrix's tile 0 a read of its own, the plain tensors of one
    // file joined into few reads; where each tensor lies in them.
    struct DenseReads {
        struct Place {
            std::size_t read = 0;
            std::uint64_t offsetInRead = 0;
            bool operator==(const Place&) const = default;
        };
        std::vector<DeepSeekV41UnitReads::Range> reads;
        std::map<DeepSeekV41BlockMatrix, Place> matrices;
        std::map<DeepSeekV41BlockVector, Place> vectors;
        bool operator==(const DenseReads&) const = default;
    };
    // Plain tensors of one file closer than this are joined into one read, up to the largest read.
    static constexpr std::uint64_t denseJoinGapBytes = 65536;
    static constexpr std::uint64_t largestDenseReadBytes = 8u << 20;
    // The engram pages of one request are read in rounds of at most this many arena bytes.
    static constexpr std::uint64_t engramRoundBytes = 1u << 20;
    // One engram part as the manifest decoding keeps it for the assembly.
    struct EngramPartEntry {
        UnitManifestFile file;
        EngramRowPageContainer::Layout layout;
        std::string reference;
    };

    // Opens a unit from its manifest bytes: the manifest decoded and checked against every
    // payload file, the engram table assembled. `rootFolder` set: references are
    // "<rootFolder>/<name>"; otherwise "<unit>/<name>" relative to the artifact root. The expected
    // repository and revision, when given, must equal the manifest's.
    static std::shared_ptr<DeepSeekV41BlockArtifact> open(std::string_view manifestBytes, const std::string& unitName,
                                                          const std::optional<std::string>& rootFolder,
                                                          ModelFileAccess fileAccess,
                                                          const std::optional<std::string>& expectedRepository = {},
                                                          const std::optional<std::string>& expectedRevision = {});
    static std::shared_ptr<DeepSeekV41BlockArtifact> openManifestData(
        std::string_view manifestBytes, const std::string& unitName, ModelFileAccess fileAccess,
        const std::optional<std::string>& expectedRepository = {},
        const std::optional<std::string>& expectedRevision = {});

    // Claims `name` in `claimed` when it begins with the prefix, holds no NUL and was not claimed.
    static void claimTensorName(const std::string& name, const std::string& prefix, std::set<std::string>& claimed);
    static void reconcileEngramPart(const UnitManifestFile& file, const EngramRowPageContainer::Layout& layout);
    static std::optional<DeepSeekV41EngramGeometry> assembleEngram(const std::vector<EngramPartEntry>& parts,
                                                                   const std::string& prefix,
                                                                   const std::string& unitName);

    ~DeepSeekV41BlockArtifact();
    DeepSeekV41BlockArtifact(const DeepSeekV41BlockArtifact&) = delete;
    DeepSeekV41BlockArtifact& operator=(const DeepSeekV41BlockArtifact&) = delete;

    // Checks the unit against the model configuration; throws at the first mismatch.
    void checkConfiguration(const DeepSeekV41Config& config) const;

    Family family() const { return family_; }
    std::int64_t block() const { return block_; }
    const std::vector<std::int64_t>& expertOrder() const { return expertOrder_; }
    const std::optional<DeepSeekV41EngramGeometry>& engram() const { return engram_; }
    const std::string& tensorPrefix() const { return prefix_; }
    std::string tensorName(DeepSeekV41BlockMatrix matrix) const;
    std::string tensorName(DeepSeekV41BlockVector vector) const;

    // Set by the model artifact after every unit opened, before any read.
    void setProfile(std::shared_ptr<DeepSeekV41DecodeProfile> profile) { profile_ = std::move(profile); }
    void setReads(std::shared_ptr<DeepSeekV41UnitReads> reads);
    // The reads set, else a pipeline of the unit's own, made on the first call (an arena for the
    // unit's dense reads, every expert tile of each projection once and an engram round).
    std::shared_ptr<DeepSeekV41UnitReads> reads() const;
    const DenseReads& denseReads() const { return denseReads_; }
    // The arena bytes the dense reads take in granules of `granuleBytes` (one granule more each for
    // widening to the direct-I/O alignment); saturates.
    std::uint64_t denseArenaBytes(std::int64_t granuleBytes) const;

    // Lookups.
    const MatrixRecord& matrixRecord(DeepSeekV41BlockMatrix matrix) const;
    const PlainRecord& plainRecord(DeepSeekV41BlockVector vector) const;
    const ExpertRecord& expertRecord(DeepSeekV41ExpertProjection projection) const;
    bool publishesMatrix(DeepSeekV41BlockMatrix matrix) const { return matrices_.contains(matrix); }
    bool publishesVector(DeepSeekV41BlockVector vector) const { return plain_.contains(vector); }
    std::vector<DeepSeekV41BlockMatrix> publishedMatrices() const;
    std::pair<std::int64_t, std::int64_t> matrixShape(DeepSeekV41BlockMatrix matrix) const;
    std::int64_t expertTileStride(DeepSeekV41ExpertProjection projection) const;
    std::int64_t expertTileCount(DeepSeekV41ExpertProjection projection) const;
    std::int64_t expertCount() const { return static_cast<std::int64_t>(expertOrder_.size()); }
    // The experts one tile of every routed-expert container holds (1 without routed experts).
    std::int64_t expertsPerTile() const { return experts_.empty() ? 1 : experts_.begin()->second.membersPerTile; }

    // Experts.
    DeepSeekV41ExpertPlacement placement(std::int64_t expert, DeepSeekV41ExpertProjection projection) const;
    std::pair<std::int64_t, std::int64_t> tileAndHalf(std::int64_t expert) const;

    // Dense tensors, over the bytes where their read landed (the staged read when there is one,
    // else a read of their own), or copied out of it with `copy` (weights kept beyond the block).
    BlockFP8Weights fp8Matrix(DeepSeekV41BlockMatrix matrix, bool verifyDigests,
                              DeepSeekV4PhaseAccounting* accounting = nullptr, const CancellationCheck* check = nullptr,
                              bool copy = false);
    tensor::array plainTensor(DeepSeekV41BlockVector vector, const CancellationCheck* check = nullptr,
                              bool copy = false);
    // Submits every dense read at `priority` (ahead of use when `ahead`) and returns their bytes;
    // reads staged already stay, made needed now at `priority` unless `ahead`. A failure leaves
    // nothing staged.
    std::uint64_t stageDense(const CancellationCheck* check = nullptr, std::int64_t priority = 0, bool ahead = true);
    // Drops the staged reads (those not landed are not read).
    void unstageAll();
    bool hasStaged(DeepSeekV41BlockMatrix matrix) const;
    bool hasStaged(DeepSeekV41BlockVector vector) const;

    // The engram table held in memory: every page of each part (part index -> its pages in page
    // order), read once.
    struct HeldEngramTable {
        std::map<std::int64_t, std::vector<std::uint8_t>> pages;
        std::uint64_t bytes = 0;
    };
    // Engram rows, one per request in request order: sliced from `held` when given, else read as
    // their pages.
    std::vector<EngramRowPageContainer::Row> engramRows(const std::vector<std::uint64_t>& rows,
                                                        const HeldEngramTable* held = nullptr) const;
    EngramRowPageContainer::Row engramRow(std::uint64_t row) const;
    // Reads every page of the engram table once, in the rounds a row request uses.
    HeldEngramTable readEngramTable(const CancellationCheck* check = nullptr) const;
    // What holding the engram table takes: every part's pages (0 without a table).
    std::uint64_t engramTableBytes() const;
    // The most a one-id pass reads of the table when it looks up `rowsPerToken` rows: a page a row,
    // never more pages than the table has (0 without a table).
    std::uint64_t engramPageBytesPerToken(std::int64_t rowsPerToken) const;

    // Byte accounting; a sum that does not fit is 0.
    std::uint64_t denseReadBytes() const;
    std::uint64_t denseResidentBytes() const;
    // The bytes one streamed pass asks the read pipeline for (each matrix's tile, the plain tensors'
    // joined ranges): what the pass reads, without the containers' headers and digest tables.
    std::uint64_t densePassReadBytes() const;
    // What keeping the block resident is priced at: its resident tensors, and never less than one
    // pass reads, so that the framing of small containers never prices a pin below what it saves.
    std::uint64_t pinnedResidentBytes() const;
    std::int64_t scaleExpansionBytes(DeepSeekV41BlockMatrix matrix) const;
    std::int64_t largestScaleExpansionBytes() const;

    const std::map<DeepSeekV41BlockMatrix, MatrixRecord>& matrices() const { return matrices_; }
    const std::map<DeepSeekV41ExpertProjection, ExpertRecord>& experts() const { return experts_; }
    const std::map<DeepSeekV41BlockVector, PlainRecord>& plain() const { return plain_; }
    const std::map<std::int64_t, std::int64_t>& expertSlots() const { return expertSlots_; }
    DeepSeekV41PackedFinitenessMemo& packedFiniteness() { return packedFiniteness_; }

private:
    DeepSeekV41BlockArtifact() = default;

    // The staged reads and the tensors already taken from them.
    struct Staged {
        std::vector<ReadTicket> tickets;
        std::set<DeepSeekV41BlockMatrix> takenMatrices;
        std::set<DeepSeekV41BlockVector> takenVectors;
    };
    DenseReads planDenseReads() const;
    // The landed bytes of a tensor: its staged read (then marked taken), else a read of its own.
    // The ticket is the read's; `offset` where the tensor starts in it.
    struct Landed {
        ReadTicket ticket;
        std::uint64_t offset = 0;
    };
    Landed landedTensor(std::optional<DeepSeekV41BlockMatrix> matrix, std::optional<DeepSeekV41BlockVector> vector,
                        const DenseReads::Place& place, const CancellationCheck* check);

    Family family_ = Family::backbone;
    std::int64_t block_ = 0;
    std::string prefix_;
    std::vector<std::int64_t> expertOrder_;
    std::optional<DeepSeekV41EngramGeometry> engram_;
    std::map<DeepSeekV41BlockMatrix, MatrixRecord> matrices_;
    std::map<DeepSeekV41ExpertProjection, ExpertRecord> experts_;
    std::map<DeepSeekV41BlockVector, PlainRecord> plain_;
    std::map<std::int64_t, std::int64_t> expertSlots_;
    DeepSeekV41PackedFinitenessMemo packedFiniteness_;
    std::shared_ptr<DeepSeekV41DecodeProfile> profile_;
    DenseReads denseReads_;
    // Guards the reads (made on first use when none were set) and the staged reads.
    mutable std::mutex stagingLock_;
    mutable std::shared_ptr<DeepSeekV41UnitReads> reads_;
    std::optional<Staged> staged_;

    friend struct BlockManifestDecoding;
};

}  // namespace corvane
