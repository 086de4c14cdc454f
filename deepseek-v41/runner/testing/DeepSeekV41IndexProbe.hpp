// The V4.1 index probe: watches every Top-K step of the sparse-attention indexer, writes the
// inputs and scores of chosen blocks and token positions under a folder, and, given a reference
// folder of another implementation's selections, replaces the computed Top-K by the reference's,
// counting the rows that differ. At most one probe per owner of the instrument claims, made from the
// environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/operators/DeepSeekV41AttentionTypes.hpp"
#include "deepseek-v41/runner/DeepSeekV41Instruments.hpp"
#include "deepseek-v41/runner/testing/DeepSeekV41InstrumentClaims.hpp"

namespace corvane {

class DeepSeekV41IndexProbe final : public DeepSeekV41IndexObserver {
public:
    // Read limits of the reference documents.
    static constexpr std::uint64_t passDocumentLimit = 1'048'576;
    static constexpr std::uint64_t indexDocumentLimit = 268'435'456;

    // Creates the output folder (with parents) and lists the reference's passes. Throws FileError,
    // StrictReadError for a reference document that is not JSON, and DeepSeekV41Error configuration.
    DeepSeekV41IndexProbe(std::optional<std::filesystem::path> directory, std::optional<std::set<std::int64_t>> blocks,
                          std::set<std::int64_t> rows, std::optional<std::filesystem::path> reference);

    void observe(const DeepSeekV41IndexObservation& observation) override;
    std::optional<std::vector<std::vector<std::int64_t>>> forcedSelection(
        std::int64_t block, std::int64_t start, std::int64_t tokens, std::int64_t offset,
        const std::vector<std::vector<std::int64_t>>& selection) override;

    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const std::optional<std::set<std::int64_t>>& blocks() const { return blocks_; }
    const std::set<std::int64_t>& rows() const { return rows_; }
    const std::optional<std::filesystem::path>& reference() const { return reference_; }
    std::int64_t passIndex() const { return passIndex_; }
    std::int64_t forcedRows() const { return forcedRows_; }
    std::int64_t forcedRowsDiffering() const { return forcedRowsDiffering_; }
    const std::map<std::int64_t, std::string>& referencePasses() const { return referencePasses_; }

    // Fills the probe's fields of the run's instrument record.
    void record(DeepSeekV41InstrumentRecord& into) const;

private:
    void writeRows(const DeepSeekV41IndexObservation& observation, const std::vector<std::int64_t>& written);

    std::optional<std::filesystem::path> directory_;
    std::optional<std::set<std::int64_t>> blocks_;
    std::set<std::int64_t> rows_;
    std::optional<std::filesystem::path> reference_;
    std::int64_t passIndex_ = -1;
    std::int64_t lastStart_ = -1;
    std::map<std::int64_t, std::string> referencePasses_;
    std::optional<std::pair<std::string, nlohmann::json>> referenceIndex_;
    // The key rows each block's last observation of the current pass scored.
    std::map<std::int64_t, std::int64_t> observedKeys_;
    std::int64_t forcedRowsDiffering_ = 0;
    std::int64_t forcedRows_ = 0;
};

// The probe when "CORVANE_V41_INDEX_PROBE" or "CORVANE_V41_FORCE_SELECTIONS" is set and `claims`
// have not given out theirs (the claim stays when making it fails); none otherwise.
std::shared_ptr<DeepSeekV41IndexProbe> instrumentsFromEnvironment(DeepSeekV41InstrumentClaims& claims,
                                                                  const DeepSeekV41Environment& environment);

}  // namespace corvane
