// One admitted DeepSeek V4 layer unit: its manifest checked against the payload files' headers and
// sizes (no payload is read), the records of its block-FP8 matrices and plain tensors, the check of
// a layer kind's contract against them, the byte censuses the memory plan prices, and the reads of
// its dense tensors (block-FP8 matrices, plain arrays, token maps) through the model's read
// pipeline and the block-FP8 linears over them, streamed from the files at every pass unless the
// pinned tier holds them: one read per payload file (a matrix's one tile, a blob whole), a pass's
// reads submitted together (ahead of the layer when the session knows it comes next), and every
// tensor used where its read landed.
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
#include <tuple>
#include <vector>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4WeightReads.hpp"
#include "deepseek-v4/operators/DeepSeekV4Router.hpp"
#include "experts/accounting/DeepSeekV4EvalCensus.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/units/OpenedUnit.hpp"
#include "model-weights/units/PlainTensors.hpp"
#include "model-weights/units/TileContainerEntry.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting;
class DeepSeekV4PinnedWeightCache;

class DeepSeekV4LayerArtifact : public OpenedUnit {
public:
    using PlainDType = corvane::PlainDType;

    using MatrixRecord = TileMatrixRecord;

    struct PlainRecord : PlainTensorRecord {
        // The manifest's SHA-256 of the whole blob (lowercase hex).
        std::string blobSHA256;
    };

    struct PlainTensorExpectation {
        PlainDType dtype = PlainDType::bfloat16;
        std::vector<std::int64_t> shape;
        friend bool operator==(const PlainTensorExpectation&, const PlainTensorExpectation&) = default;
    };

    struct ManifestCensus {
        std::int64_t layer = 0;
        std::uint64_t deterministicReadBytesPerPass = 0;
        std::uint64_t pinnedResidentBytes = 0;
        std::uint64_t widestExpertTileStrideBytes = 0;
        // What one routed expert's tiles hold: the tile stride of every routed-expert container,
        // summed (the bytes the read pipeline reads for one expert a token routes to).
        std::uint64_t expertReadBytesPerExpert = 0;
        // What passReadLengths() and widestTableBytes() give for the admitted unit.
        std::vector<std::uint64_t> passReadLengths;
        std::uint64_t widestTableBytes = 0;
        friend bool operator==(const ManifestCensus&, const ManifestCensus&) = default;
    };

    struct OpenOptions {
        // Absent: files are named "<unit id>/<name>" and opened through the access's opener.
        std::optional<std::string> unitFolder;
        ModelFileAccess fileAccess = ModelFileAccess::defaultAccess();
        TileDigestPolicy tileDigestPolicy = TileDigestPolicy::verifyEveryLoad();
        std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting;
        DeepSeekV4Diagnostics diagnostics;
        // The source the artifact index declares, compared with the manifest's when given.
        std::optional<std::string> indexSourceRepository;
        std::optional<std::string> indexSourceRevision;
        // The model's reads; absent: a pipeline of the unit's own, made at its first read and
        // sized for one pass of it (defaultReadsConfiguration).
        std::shared_ptr<DeepSeekV4WeightReads> reads;
    };

    // The reads of one pass of the unit: one ticket per payload file the pass reads.
    struct PassReads {
        std::map<std::string, ReadTicket> byFile;
    };

    struct LoadedBlockFP8 {
        BlockFP8Weights weights;
        // The pinned tier holds these weights (served from it, or just adopted by it).
        bool residentTierOwns = false;
    };

    struct LoadedPlain {
        tensor::array array;
        bool residentTierOwns = false;
    };

    // Admits the unit or throws DeepSeekV4Error (artifact) naming the first failed rule; the
    // opener's, the header reader's and fstat's errors pass through. Every descriptor opened here
    // is closed before the next entry and on every failure.
    static std::shared_ptr<DeepSeekV4LayerArtifact> open(std::string_view manifestBytes, const std::string& unitID,
                                                         OpenOptions options);

    // The layer number of a unit id "layers<digits>", or absent.
    static std::optional<std::int64_t> layerIndex(std::string_view unitID);

    // Prices a unit from its manifest alone, opening no payload file. An admitted unit's figures
    // below are its manifest's: its files agree with them.
    static ManifestCensus manifestCensus(std::string_view manifestBytes, const std::string& unitID);

    // Throws on the first unmet requirement: all matrices first, then the plain tensors.
    void executableContract(const std::map<std::string, std::vector<std::int64_t>>& requiredMatrices,
                            const std::map<std::string, PlainTensorExpectation>& requiredPlain) const;

    std::uint64_t deterministicReadBytesPerPass() const { return census_.deterministicReadBytesPerPass; }
    std::uint64_t pinnedResidentBytes() const { return census_.pinnedResidentBytes; }
    bool verifiesTileDigests() const { return tileDigestPolicy_.verifiesEveryLoad(); }

    // A throwing test run between stages and before every read; its error ends the work.
    using CheckCancellation = std::function<void()>;

    // The reads a pass of the unit makes, at `priority`: each block-FP8 matrix's tile and each blob
    // holding a BF16 or F32 tensor, whole; what the pinned tier holds is left out. Submitted
    // together; `ahead` marks them read-ahead (a layer not reached yet). The pipeline's refusals
    // pass through.
    std::shared_ptr<const PassReads> submitPassReads(std::int64_t priority, bool ahead) const;
    // The pass reads the unit's loads take their bytes from (null detaches); a load of a file
    // they do not hold reads it by itself.
    void attachPassReads(std::shared_ptr<const PassReads> reads);
    // The bytes of the record's tensor (copied out of its blob's read), after checking that the
    // blob still has the admitted length. Under verifyEveryLoad the whole blob is hashed at its
    // first read and compared with the manifest's digest; a blob that matched is not hashed again.
    std::vector<std::uint8_t> readPlainRecord(const PlainRecord& record,
                                              const CheckCancellation& checkCancellation) const;
    // The token-to-expert table: an I64 [vocabularySize, expertsPerToken] tensor narrowed to 32-bit
    // ids and checked by the table itself. The pinned tier is not consulted.
    DeepSeekV4TokenExpertMap loadExpertMap(const std::string& tensor, std::int64_t vocabularySize,
                                           std::int64_t expertsPerToken, std::int64_t expertCount,
                                           const CheckCancellation& checkCancellation) const;

    // One matrix: served from the pinned tier when it holds it, else its single tile is used where
    // its read landed, without a copy (the file's length checked first, the tile's digest under
    // verifyEveryLoad, its finiteness scanned or taken from the memo); a copy goes to the pinned
    // tier, never the read's own bytes.
    LoadedBlockFP8 loadBlockFP8(const std::string& tensor, std::int64_t rows, std::int64_t cols,
                                const CheckCancellation& checkCancellation) const;
    // A BF16 or F32 tensor as an evaluated array of the record's shape over its blob's read (an I64
    // request is refused).
    LoadedPlain loadPlainTensor(const std::string& tensor, PlainDType dtype, const std::vector<std::int64_t>& shape,
                                const CheckCancellation& checkCancellation) const;
    // loadExpertMap memoised per (tensor, vocabulary size, experts per token, expert count).
    DeepSeekV4TokenExpertMap cachedExpertMap(const std::string& tensor, std::int64_t vocabularySize,
                                             std::int64_t expertsPerToken, std::int64_t expertCount,
                                             const CheckCancellation& checkCancellation) const;
    // x [tokens, groups, in] against rows split evenly among the groups: [tokens, rows], x rounded
    // through FP8 in blocks of 128 first; evaluated before it returns unless the pinned tier owns the
    // weights. The operators' messages pass through.
    tensor::array groupedBlockFP8Linear(const tensor::array& x, const std::string& tensor, std::int64_t rows,
                                        std::int64_t cols, std::int64_t groups, tensor::StreamOrDevice stream,
                                        const CheckCancellation& checkCancellation) const;

    // The pinned tier the model artifact attaches (null detaches it).
    void attachPinnedTier(std::shared_ptr<DeepSeekV4PinnedWeightCache> tier);
    std::shared_ptr<DeepSeekV4PinnedWeightCache> pinnedTier() const;
    // The reads the unit's loads go through: the model's, attached by it (the run's pipeline),
    // else a pipeline of the unit's own made at its first read.
    std::shared_ptr<DeepSeekV4WeightReads> reads() const;
    void attachReads(std::shared_ptr<DeepSeekV4WeightReads> reads);
    // A pipeline for one pass of the unit read on its own: every pass read at once twice over (the
    // pass and the next one read ahead) and a few of its widest expert tiles.
    ReadPipelineConfiguration defaultReadsConfiguration() const;
    // The payload files one pass reads and their read lengths (for the read arena's price): each
    // matrix's tile stride and each BF16 or F32 blob's length; I64 tables are read once and kept.
    const std::vector<std::uint64_t>& passReadLengths() const { return census_.passReadLengths; }
    // The largest I64 blob (a token-to-expert table read once into the memo).
    std::uint64_t widestTableBytes() const { return census_.widestTableBytes; }

    // Contract memo: whether a layer kind's contract key was admitted; and the admission of a key:
    // unless it was admitted before, `check` runs (none: nothing to check) and, when it passes, the
    // key is recorded with `objects` (which the memo keeps alive). True when the check ran now. The
    // lock is held only for the lookup or the insertion, never while `check` runs; a check that
    // throws records nothing.
    bool hasAdmittedContract(const std::string& key) const;
    bool admitContract(const std::string& key, std::vector<std::shared_ptr<const void>> objects,
                       const std::function<void()>& check);

    std::int64_t layer() const { return layer_; }
    const TileDigestPolicy& tileDigestPolicy() const { return tileDigestPolicy_; }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const { return phaseAccounting_; }
    const DeepSeekV4Diagnostics& diagnostics() const { return diagnostics_; }
    const std::map<std::string, MatrixRecord>& matrices() const { return matrices_; }
    const std::map<std::string, PlainRecord>& plain() const { return plain_; }

    DeepSeekV4LayerArtifact(const DeepSeekV4LayerArtifact&) = delete;
    DeepSeekV4LayerArtifact& operator=(const DeepSeekV4LayerArtifact&) = delete;

private:
    DeepSeekV4LayerArtifact(TileDigestPolicy policy) : tileDigestPolicy_(std::move(policy)) {}

    std::int64_t layer_ = 0;
    TileDigestPolicy tileDigestPolicy_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    DeepSeekV4Diagnostics diagnostics_;
    std::map<std::string, MatrixRecord> matrices_;
    std::map<std::string, PlainRecord> plain_;
    ManifestCensus census_;

    mutable std::mutex staticStateLock_;
    std::map<std::string, std::vector<std::shared_ptr<const void>>> admittedContracts_;
    mutable std::set<std::string> scannedPackedTensors_;
    mutable std::set<std::string> verifiedBlobs_;
    mutable std::map<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>, DeepSeekV4TokenExpertMap>
        tokenExpertMaps_;
    std::shared_ptr<DeepSeekV4PinnedWeightCache> pinnedWeights_;
    mutable std::shared_ptr<DeepSeekV4WeightReads> reads_;
    std::shared_ptr<const PassReads> passReads_;

    // The landed read of `path` (whole for a blob, the tile for a matrix): the attached pass's, or
    // one read now; waited for, its wait booked as deterministic read time.
    ReadTicket landedRead(const std::string& path, std::uint64_t offset, std::uint64_t length,
                          const CheckCancellation& checkCancellation) const;
    // The whole blob of a plain record, landed, its length and (under verifyEveryLoad) its digest
    // checked.
    ReadTicket landedBlob(const PlainRecord& record, const CheckCancellation& checkCancellation) const;
    // The checks, digest, finiteness and adoption of a landed tile.
    LoadedBlockFP8 adoptBlockFP8Tile(const MatrixRecord& record, const ReadTicket& tile) const;
};

}  // namespace corvane
