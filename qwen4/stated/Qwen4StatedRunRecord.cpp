/*
 * Turns a finished run's record into JSON text, reads it back, and stores it under a file name
 * built from the record's own values. One table of key and member pairs drives both directions, so
 * what is written and what is read cannot drift apart. Writing creates the folder, encodes the
 * whole text, and only then touches the file; reading parses bounded text and passes the object
 * through the same table. The functions share no state other than that table, which is not changed
 * once built.
 */
#include "qwen4/stated/Qwen4StatedRunRecord.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/files/AtomicWrite.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/json/StrictReader.hpp"
#include "qwen4/profile/Qwen4ProfileMode.hpp"
#include "runners/documents/RecordKeys.hpp"

namespace corvane::Qwen4StatedRun {

// The name depends only on the record, so two records with the same layout, rung, device, flags
// and token counts get the same name, and in one folder the later one replaces the earlier. The
// order of the parts is fixed.
std::string Record::fileName() const {
    std::string name = "qwen4-" + layout + "-" + std::string(rawValue(rung));
    if (device != "gpu") name += "-" + device;
    // One forced turn is enough, wherever it stands. The turns are asked, not the record's own
    // forcedTokenIDs, so a record without turns never gets this part.
    if (std::any_of(turns.begin(), turns.end(), [](const auto& turn) { return turn.forcedTokenIDs.has_value(); }))
        name += "-forced";
    // The size check also keeps begin() + 1 below inside the range.
    if (turns.size() > 1) {
        name += "-chat";
        // The first turn is skipped: passTokens of 1 there and 4 on the second turn gives "-chat"
        // without "-stepwise". An absent passTokens does not equal 1, so it does not count either.
        if (std::any_of(turns.begin() + 1, turns.end(), [](const auto& turn) { return turn.passTokens == 1; }))
            name += "-stepwise";
    }
    if (decodeProfile) name += "-profile-" + std::string(rawValue(decodeProfile->mode));
    // Without turns the count comes from the record's own ids, so five generated ids still end the
    // name in "-5tok".
    if (turns.empty()) {
        name += "-" + std::to_string(generatedTokenIDs.size()) + "tok";
    } else {
        // One part per turn in order: turns of 8 and 16 ids add "-8tok-16tok". The counts are ids
        // really generated, not ids asked for.
        for (const auto& turn : turns) name += "-" + std::to_string(turn.generatedTokenIDs.size()) + "tok";
    }
    return name + ".json";
}

namespace {

// The single list of what is stored. A new Record field needs an entry here, or it is neither
// written nor read and comes back with its default value.
const auto& recordKeys() {
    // Built on the first call and kept for the life of the program; the language makes that first
    // build happen once even when threads race to it.
    static const RecordKeys keys{
        recordKey("codeRevision", &Record::codeRevision),
        recordKey("containerPath", &Record::containerPath),
        recordKey("sourceRepository", &Record::sourceRepository),
        recordKey("sourceRevision", &Record::sourceRevision),
        recordKey("layout", &Record::layout),
        recordKey("normWeightConvention", &Record::normWeightConvention),
        recordKey("hyperConnectionDownIncludesInject", &Record::hyperConnectionDownIncludesInject),
        recordKey("routerArithmetic", &Record::routerArithmetic),
        recordKey("qsaTieRule", &Record::qsaTieRule),
        recordKey("rung", &Record::rung),
        recordKey("plan", &Record::plan),
        recordKey("prefillPasses", &Record::prefillPasses),
        recordKey("activationDType", &Record::activationDType),
        recordKey("verifiesTileDigests", &Record::verifiesTileDigests),
        recordKey("expertPoolSlots", &Record::expertPoolSlots),
        recordKey("device", &Record::device),
        recordKey("promptTokenIDs", &Record::promptTokenIDs),
        recordKey("generatedTokenIDs", &Record::generatedTokenIDs),
        recordKey("forcedTokenIDs", &Record::forcedTokenIDs),
        recordKey("expectedTokenIDs", &Record::expectedTokenIDs),
        recordKey("matchesExpected", &Record::matchesExpected),
        recordKey("stopsAtEndOfSequence", &Record::stopsAtEndOfSequence),
        recordKey("stopRule", &Record::stopRule),
        recordKey("stopTokenIDs", &Record::stopTokenIDs),
        recordKey("finishReason", &Record::finishReason),
        recordKey("logProbabilityDType", &Record::logProbabilityDType),
        recordKey("logProbabilityRule", &Record::logProbabilityRule),
        recordKey("steps", &Record::steps),
        recordKey("top1EqualsForcedSteps", &Record::top1EqualsForcedSteps),
        recordKey("openSeconds", &Record::openSeconds),
        recordKey("prefillSeconds", &Record::prefillSeconds),
        recordKey("decodeSeconds", &Record::decodeSeconds),
        recordKey("prefillReads", &Record::prefillReads),
        recordKey("decodeReadsPerToken", &Record::decodeReadsPerToken),
        recordKey("turns", &Record::turns),
        recordKey("conversationPositions", &Record::conversationPositions),
        recordKey("allTurnsMatchExpected", &Record::allTurnsMatchExpected),
        recordKey("expertTilesRead", &Record::expertTilesRead),
        recordKey("expertTileHits", &Record::expertTileHits),
        recordKey("residentLayerDenseBytes", &Record::residentLayerDenseBytes),
        recordKey("residentFinalMixerBytes", &Record::residentFinalMixerBytes),
        recordKey("residentHeadBytes", &Record::residentHeadBytes),
        recordKey("residentExpertBytes", &Record::residentExpertBytes),
        recordKey("stateBytes", &Record::stateBytes),
        recordKey("peakFootprintBytes", &Record::peakFootprintBytes),
        recordKey("mlxPeakBytes", &Record::mlxPeakBytes),
        recordKey("planRequiredBytes", &Record::planRequiredBytes),
        recordKey("peakWithinPlan", &Record::peakWithinPlan),
        recordKey("expertQueueDepth", &Record::expertQueueDepth),
        recordKey("turnWallSeconds", &Record::turnWallSeconds),
        recordKey("decodeProfile", &Record::decodeProfile),
        recordKey("streamReadAhead", &Record::streamReadAhead),
    };
    return keys;
}

}  // namespace

void to_json(nlohmann::json& json, const Record& r) { recordKeys().encode(json, r); }

// The decoded record is assigned only after decoding has succeeded, so a refusal leaves the
// caller's record as it was.
void from_json(const nlohmann::json& json, Record& r) {
    // Checked first because the key lookups below need an object; an array, a number or null is
    // refused here, with an empty path because the fault is at the root.
    if (!json.is_object()) throw StrictReadError(StrictReadError::WrongType{"", "object"});
    // Numbers are whole and in range where the field is a count or an id: -1 or 1.5 is refused.
    r = recordKeys().decode(StrictReader(json));
}

std::string recordText(const Record& record) {
    // This conversion calls to_json above. nlohmann's default object keeps its keys sorted, so the
    // order of the table does not show in the text.
    const nlohmann::json json = record;
    return jsonText(json, JSONTextStyle{.pretty = true, .escapeSlashes = true});
}

// get builds a default Record and fills it through from_json, so this path has the same strict
// checks as reading from a JSON value.
Record decodeRecordText(std::string_view text) { return parseBoundedJSON<nlohmann::json>(text).get<Record>(); }

std::string writeRecord(const Record& record, const std::string& directory) {
    std::error_code error;
    // A folder that already exists is not an error, so repeated writes into one folder work.
    std::filesystem::create_directories(directory, error);
    if (error) throw std::filesystem::filesystem_error("cannot create the stated-run record folder", directory, error);
    // Encoding comes before the file write: a number that JSON cannot hold throws here, and an
    // earlier file of the same name stays untouched. The folder has been created by then.
    const std::string text = recordText(record);
    const std::string path = (std::filesystem::path(directory) / record.fileName()).string();
    writeFileAtomically(path, std::string_view(text));
    return path;
}

}  // namespace corvane::Qwen4StatedRun
