// One opened V4.1 block unit (a backbone "layers" unit or a draft "mtp" unit): its manifest
// checked against every payload file, its tables of FP8 matrices, routed-expert containers and
// plain tensors, its expert slots and engram table, the check against the model configuration,
// and the reads that serve its tensors, expert placements and engram rows. Every read opens its
// file through the unit's file access, checks the reconciled length, reads with chunked
// positional reads and closes the file.
#pragma once

#include <cstdint>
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
#include "deepseek-v41/artifact/DeepSeekV41ConcurrentRead.hpp"
#include "deepseek-v41/artifact/DeepSeekV41DecodeProfile.hpp"
#include "deepseek-v41/artifact/DeepSeekV41PackedFinitenessMemo.hpp"
#include "deepseek-v41/artifact/UnitManifestDocument.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting;

class DeepSeekV41BlockArtifact {
public:
    using Family = DeepSeekV41BlockFamily;
    using CancellationCheck = DeepSeekV41ConcurrentRead::CancellationCheck;

    struct MatrixRecord {
        std::string tensor;
        std::string reference;
        std::uint64_t bytes = 0;
        QuantizedTileContainer::Layout layout;
        friend bool operator==(const MatrixRecord&, const MatrixRecord&) = default;
    };
    struct ExpertRecord {
        std::string reference;
        std::uint64_t bytes = 0;
        QuantizedTileContainer::Layout layout;
        std::int64_t rowsPerMember = 0;
        std::int64_t membersPerTile = 0;
        std::int64_t members = 0;
        friend bool operator==(const ExpertRecord&, const ExpertRecord&) = default;
    };
    struct PlainRecord {
        std::string tensor;
        std::string reference;
        std::uint64_t fileBytes = 0;
        DeepSeekV41PlainDType dtype = DeepSeekV41PlainDType::bfloat16;
        std::vector<std::int64_t> shape;
        std::uint64_t offset = 0;
        std::uint64_t bytes = 0;
        friend bool operator==(const PlainRecord&, const PlainRecord&) = default;
    };
    // One engram part as the manifest decoding keeps it for the assembly.
    struct EngramPartEntry {
        v41::UnitManifestFile file;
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
    // Reads the manifest file (at most the manifest cap, no FIFO stall, no final symbolic link)
    // and opens its folder's unit with the default file access.
    static std::shared_ptr<DeepSeekV41BlockArtifact> openManifestURL(
        const std::string& manifestPath, const std::optional<std::string>& expectedRepository = {},
        const std::optional<std::string>& expectedRevision = {});
    static std::shared_ptr<DeepSeekV41BlockArtifact> openManifestData(
        std::string_view manifestBytes, const std::string& unitName, ModelFileAccess fileAccess,
        const std::optional<std::string>& expectedRepository = {},
        const std::optional<std::string>& expectedRevision = {});

    // Claims `name` in `claimed` when it begins with the prefix, holds no NUL and was not claimed.
    static void claimTensorName(const std::string& name, const std::string& prefix, std::set<std::string>& claimed);
    static std::uint64_t fileLength(int descriptor, const std::string& reference);
    // The tile header, and a file length equal to both the header's and the manifest's.
    static QuantizedTileContainer::Layout readTileContainerLayout(int descriptor, const std::string& reference,
                                                                  const v41::UnitManifestFile& file);
    static void reconcileEngramPart(const v41::UnitManifestFile& file, const EngramRowPageContainer::Layout& layout);
    static std::optional<DeepSeekV41EngramGeometry> assembleEngram(const std::vector<EngramPartEntry>& parts,
                                                                   const std::string& prefix,
                                                                   const std::string& unitName);

    ~DeepSeekV41BlockArtifact();
    DeepSeekV41BlockArtifact(const DeepSeekV41BlockArtifact&) = delete;
    DeepSeekV41BlockArtifact& operator=(const DeepSeekV41BlockArtifact&) = delete;

    // Checks the unit against the model configuration; throws at the first mismatch.
    void checkConfiguration(const DeepSeekV41Config& config) const;

    const std::string& unitID() const { return unitID_; }
    Family family() const { return family_; }
    std::int64_t block() const { return block_; }
    const std::string& sourceRepository() const { return sourceRepository_; }
    const std::string& sourceRevision() const { return sourceRevision_; }
    std::int64_t manifestFileCount() const { return manifestFileCount_; }
    std::uint64_t manifestBytes() const { return manifestBytes_; }
    const std::vector<std::int64_t>& expertOrder() const { return expertOrder_; }
    const std::optional<DeepSeekV41EngramGeometry>& engram() const { return engram_; }
    const ModelFileAccess& fileAccess() const { return fileAccess_; }
    const std::string& tensorPrefix() const { return prefix_; }
    std::string tensorName(DeepSeekV41BlockMatrix matrix) const;
    std::string tensorName(DeepSeekV41BlockVector vector) const;

    // Set by the model artifact after every unit opened, before any read.
    void setProfile(std::shared_ptr<DeepSeekV41DecodeProfile> profile) { profile_ = std::move(profile); }
    void setReadDepth(std::int64_t depth) { readDepth_ = depth < 1 ? 1 : depth; }
    std::int64_t readDepth() const { return readDepth_; }
    // Tests replace the positional read and the page size chunked reads use.
    void setReadEnvironment(DeepSeekV41ConcurrentRead::Environment environment) {
        readEnvironment_ = std::move(environment);
    }

    // Lookups.
    const MatrixRecord& matrixRecord(DeepSeekV41BlockMatrix matrix) const;
    const PlainRecord& plainRecord(DeepSeekV41BlockVector vector) const;
    const ExpertRecord& expertRecord(DeepSeekV41ExpertProjection projection) const;
    bool publishesMatrix(DeepSeekV41BlockMatrix matrix) const { return matrices_.contains(matrix); }
    bool publishesVector(DeepSeekV41BlockVector vector) const { return plain_.contains(vector); }
    std::vector<DeepSeekV41BlockMatrix> publishedMatrices() const;
    std::vector<DeepSeekV41BlockVector> publishedVectors() const;
    std::pair<std::int64_t, std::int64_t> matrixShape(DeepSeekV41BlockMatrix matrix) const;
    std::pair<DeepSeekV41PlainDType, std::vector<std::int64_t>> plainTypeAndShape(DeepSeekV41BlockVector vector) const;
    std::int64_t expertTileStride(DeepSeekV41ExpertProjection projection) const;
    std::int64_t expertTileCount(DeepSeekV41ExpertProjection projection) const;
    std::int64_t expertCount() const { return static_cast<std::int64_t>(expertOrder_.size()); }

    // Experts.
    DeepSeekV41ExpertPlacement placement(std::int64_t expert, DeepSeekV41ExpertProjection projection) const;
    std::pair<std::int64_t, std::int64_t> tileAndHalf(std::int64_t expert) const;

    // Dense tensors.
    BlockFP8Weights fp8Matrix(DeepSeekV41BlockMatrix matrix, bool verifyDigests,
                              DeepSeekV4PhaseAccounting* accounting = nullptr,
                              const CancellationCheck* check = nullptr);
    tensor::array plainTensor(DeepSeekV41BlockVector vector, const CancellationCheck* check = nullptr);
    std::vector<std::uint8_t> readPlainRecord(int descriptor, const PlainRecord& record,
                                              DeepSeekV41DecodeProfile* profile,
                                              const CancellationCheck* check = nullptr) const;
    // Reads every FP8 tile and plain tensor ahead of use; a failure leaves nothing staged.
    std::uint64_t stageDense(const CancellationCheck* check = nullptr);
    void unstageAll();
    bool hasStaged(DeepSeekV41BlockMatrix matrix) const;
    bool hasStaged(DeepSeekV41BlockVector vector) const;

    // Engram rows, one per request in request order.
    std::vector<EngramRowPageContainer::Row> engramRows(const std::vector<std::uint64_t>& rows) const;
    EngramRowPageContainer::Row engramRow(std::uint64_t row) const;

    // Byte accounting; a sum that does not fit is 0.
    std::uint64_t denseReadBytes() const;
    std::uint64_t denseResidentBytes() const;
    std::int64_t scaleExpansionBytes(DeepSeekV41BlockMatrix matrix) const;
    std::int64_t largestScaleExpansionBytes() const;

    const std::map<DeepSeekV41BlockMatrix, MatrixRecord>& matrices() const { return matrices_; }
    const std::map<DeepSeekV41ExpertProjection, ExpertRecord>& experts() const { return experts_; }
    const std::map<DeepSeekV41BlockVector, PlainRecord>& plain() const { return plain_; }
    const std::map<std::int64_t, std::int64_t>& expertSlots() const { return expertSlots_; }
    DeepSeekV41PackedFinitenessMemo& packedFiniteness() { return packedFiniteness_; }

private:
    DeepSeekV41BlockArtifact() = default;

    // Tile 0 of an FP8 matrix container into a fresh page-aligned buffer.
    std::shared_ptr<AlignedBuffer> readMatrixTile(const MatrixRecord& record, DeepSeekV41DecodeProfile* profile,
                                                  const CancellationCheck* check) const;
    void readRange(int descriptor, const std::string& reference, std::uint64_t offset, std::int64_t length,
                   void* destination, const CancellationCheck* check) const;

    std::string unitID_;
    Family family_ = Family::backbone;
    std::int64_t block_ = 0;
    std::string prefix_;
    std::string sourceRepository_;
    std::string sourceRevision_;
    std::int64_t manifestFileCount_ = 0;
    std::uint64_t manifestBytes_ = 0;
    std::vector<std::int64_t> expertOrder_;
    std::optional<DeepSeekV41EngramGeometry> engram_;
    ModelFileAccess fileAccess_;
    std::map<DeepSeekV41BlockMatrix, MatrixRecord> matrices_;
    std::map<DeepSeekV41ExpertProjection, ExpertRecord> experts_;
    std::map<DeepSeekV41BlockVector, PlainRecord> plain_;
    std::map<std::int64_t, std::int64_t> expertSlots_;
    DeepSeekV41PackedFinitenessMemo packedFiniteness_;
    std::shared_ptr<DeepSeekV41DecodeProfile> profile_;
    std::int64_t readDepth_ = 1;
    DeepSeekV41ConcurrentRead::Environment readEnvironment_;
    mutable std::mutex stagingLock_;
    std::map<DeepSeekV41BlockMatrix, std::shared_ptr<AlignedBuffer>> stagedTiles_;
    std::map<DeepSeekV41BlockVector, std::vector<std::uint8_t>> stagedPlain_;

    friend struct BlockManifestDecoding;
};

}  // namespace corvane
