// What one stated Qwen4 run did: what ran, what it was asked, what it produced turn by turn, how
// long each stage took, what it read and how much memory it held against its plan. Encodes to JSON
// keyed by the field names (absent optional fields left out), names its file and writes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qwen4/chat/Qwen4Conversation.hpp"
#include "qwen4/profile/Qwen4DecodeProfile.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"
#include "qwen4/runner/Qwen4StatedRunReads.hpp"
#include "qwen4/runner/Qwen4StepScore.hpp"
#include "qwen4/stream/Qwen4StreamReadAhead.hpp"

namespace corvane::Qwen4StatedRun {

struct Record {
    std::string codeRevision;
    std::string containerPath;
    std::string sourceRepository;
    std::string sourceRevision;
    std::string layout;  // "mlx-lm" or "mlx-vlm"
    std::string normWeightConvention;
    bool hyperConnectionDownIncludesInject = false;
    std::string routerArithmetic;
    std::string qsaTieRule;
    Qwen4MemoryRung rung = Qwen4MemoryRung::floor;
    Qwen4MemoryPlan plan;
    std::vector<std::int64_t> prefillPasses;
    std::string activationDType;
    bool verifiesTileDigests = false;
    std::int64_t expertPoolSlots = 0;
    std::string device;  // "gpu" or "cpu"
    std::vector<std::int64_t> promptTokenIDs;
    std::vector<std::int64_t> generatedTokenIDs;
    std::optional<std::vector<std::int64_t>> forcedTokenIDs;
    std::optional<std::vector<std::int64_t>> expectedTokenIDs;
    std::optional<bool> matchesExpected;
    bool stopsAtEndOfSequence = false;
    Qwen4StopRule stopRule = Qwen4StopRule::endOfTurn;
    std::vector<std::int64_t> stopTokenIDs;
    std::string finishReason;
    std::string logProbabilityDType;
    std::string logProbabilityRule;
    std::vector<Qwen4StepScore> steps;
    std::optional<std::int64_t> top1EqualsForcedSteps;
    double openSeconds = 0;
    double prefillSeconds = 0;
    std::vector<double> decodeSeconds;
    Reads prefillReads;
    Reads decodeReadsPerToken;
    std::vector<Qwen4Conversation::Turn> turns;
    std::int64_t conversationPositions = 0;
    std::optional<bool> allTurnsMatchExpected;
    std::map<std::string, std::int64_t> expertTilesRead;  // "prefill", "decode"
    std::map<std::string, std::int64_t> expertTileHits;
    std::int64_t residentLayerDenseBytes = 0;
    std::int64_t residentFinalMixerBytes = 0;
    std::int64_t residentHeadBytes = 0;
    std::int64_t residentExpertBytes = 0;
    std::int64_t stateBytes = 0;
    std::optional<std::uint64_t> peakFootprintBytes;
    std::int64_t mlxPeakBytes = 0;
    std::uint64_t planRequiredBytes = 0;
    std::optional<bool> peakWithinPlan;
    std::optional<std::int64_t> expertQueueDepth;
    std::optional<std::vector<double>> turnWallSeconds;
    std::optional<Qwen4DecodeProfile::Summary> decodeProfile;
    std::optional<Qwen4StreamReadAhead> streamReadAhead;

    // "qwen4-<layout>-<rung>", "-<device>" off the GPU, "-forced", "-chat" ("-stepwise"),
    // "-profile-<mode>", "-<n>tok" per turn, ".json".
    std::string fileName() const;

    friend bool operator==(const Record&, const Record&) = default;
};

// Every key always present except the absent optional fields.
void to_json(nlohmann::json& json, const Record& record);
// Requires every non-optional key; throws StrictReadError or nlohmann's type errors otherwise.
void from_json(const nlohmann::json& json, Record& record);

// Pretty-printed, keys sorted, "/" written as "\/". Throws JSONEncodingError for a non-finite number.
std::string recordText(const Record& record);
// The record from its text (bounded parse). Throws StrictReadError for bad text or a missing key.
Record decodeRecordText(std::string_view text);

// Creates `directory` with its missing parents and atomically writes the record there under its
// file name, replacing a file of that name. Returns the path written; throws on any failure.
std::string writeRecord(const Record& record, const std::string& directory);

}  // namespace corvane::Qwen4StatedRun
