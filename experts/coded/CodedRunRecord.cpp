/*
 * Converts a run's coded-decoding account to JSON and back. Encoding builds an object out of the
 * nested staging, totals and pass values and refuses it as a whole if a number in it is not
 * finite. Decoding goes through StrictReader: the nested values are read with child readers taken
 * from the record's own reader, so an error can name its full path. Each from_json assigns its
 * target only after the decode has returned, so a failed read leaves the target as it was.
 */
#include "experts/coded/CodedRunRecord.hpp"

#include "platform/json/JSONText.hpp"
#include "platform/json/StrictReader.hpp"

#include <utility>

namespace corvane {

namespace {

// The braces fill Staging by position, so this order must match the field order in the struct. Two
// swapped fields of the same type would still compile and would silently exchange their values.
CodedRunRecord::Staging decodeStaging(const StrictReader& json) {
    return {json.int64("deterministicReads"), json.int64("expertReads"), json.int64("decodeWorkers"),
            json.uint64("statedBytes"), json.uint64("allocatedBytes")};
}

// Filled by position like Staging: four unsigned counters stand in a row here, then three doubles,
// and the compiler cannot tell a swap within either group.
CodedRunRecord::Pass decodePass(const StrictReader& json) {
    return {json.int64("passIndex"),
            json.boolean("isPrefill"),
            json.uint64("storedBytesRead"),
            json.uint64("decodedBytes"),
            json.uint64("chunksDecoded"),
            json.uint64("codedReads"),
            json.number("decodeWorkerSeconds"),
            json.number("decodeWaitSeconds"),
            json.number("passSeconds")};
}

}  // namespace

// The nested values convert through their own to_json overloads, which nlohmann finds by argument
// type.
void to_json(nlohmann::json& json, const CodedRunRecord& record) {
    // Built apart and checked before it is handed over: a refusal then leaves `json` untouched.
    nlohmann::json out{{"codec", record.codec},
                       {"codecVersion", record.codecVersion},
                       {"encoderLibzstd", record.encoderLibzstd},
                       {"codedRegionVersion", record.codedRegionVersion},
                       {"staging", record.staging},
                       {"totals", record.totals},
                       {"passes", record.passes},
                       {"decodeTokens", record.decodeTokens}};
    // An absent figure gets no key at all rather than a null, which matches the optional reads in
    // decodeCodedRunRecord.
    if (record.storedBytesPerDecodeToken) out["storedBytesPerDecodeToken"] = *record.storedBytesPerDecodeToken;
    if (record.decodedBytesPerDecodeToken) out["decodedBytesPerDecodeToken"] = *record.decodedBytesPerDecodeToken;
    if (record.decodeWorkerSecondsPerDecodeToken) {
        out["decodeWorkerSecondsPerDecodeToken"] = *record.decodeWorkerSecondsPerDecodeToken;
    }
    // The search covers the finished object, so it also catches a NaN or infinity inside a pass.
    // Without it nlohmann would write such a number as null, and the strict decoder expects a
    // number there. An empty pointer means that none was found.
    if (auto pointer = firstNonFiniteNumber(out); !pointer.empty()) throw JSONEncodingError(pointer);
    json = std::move(out);
}

void to_json(nlohmann::json& json, const CodedRunRecord::Staging& s) {
    json = {{"deterministicReads", s.deterministicReads},
            {"expertReads", s.expertReads},
            {"decodeWorkers", s.decodeWorkers},
            {"statedBytes", s.statedBytes},
            {"allocatedBytes", s.allocatedBytes}};
}

// Decoding a lone Staging starts a new reader at this value, so error paths begin here and not at
// an enclosing record.
void from_json(const nlohmann::json& json, CodedRunRecord::Staging& staging) {
    staging = decodeStaging(StrictReader(json));
}

// Does not look for non-finite numbers itself; only the encoder of the whole record does.
void to_json(nlohmann::json& json, const CodedRunRecord::Pass& p) {
    json = {{"passIndex", p.passIndex},
            {"isPrefill", p.isPrefill},
            {"storedBytesRead", p.storedBytesRead},
            {"decodedBytes", p.decodedBytes},
            {"chunksDecoded", p.chunksDecoded},
            {"codedReads", p.codedReads},
            {"decodeWorkerSeconds", p.decodeWorkerSeconds},
            {"decodeWaitSeconds", p.decodeWaitSeconds},
            {"passSeconds", p.passSeconds}};
}

void from_json(const nlohmann::json& json, CodedRunRecord::Pass& pass) { pass = decodePass(StrictReader(json)); }

void from_json(const nlohmann::json& json, CodedRunRecord& record) {
    record = decodeCodedRunRecord(StrictReader(json));
}

// Reads the keys in a fixed order and stops at the first one that fails. The per-token figures are
// taken as stated and are not recomputed from the passes.
CodedRunRecord decodeCodedRunRecord(const StrictReader& json) {
    CodedRunRecord record;
    record.codec = json.string("codec");
    record.codecVersion = json.string("codecVersion");
    record.encoderLibzstd = json.string("encoderLibzstd");
    record.codedRegionVersion = json.int64("codedRegionVersion");
    record.staging = decodeStaging(json.member("staging"));
    record.totals = decodeCodedDecodeSnapshot(json.member("totals"));
    // Passes keep their order in the array, and an empty array gives a record without passes.
    for (const StrictReader& pass : json.member("passes").elements()) record.passes.push_back(decodePass(pass));
    record.decodeTokens = json.int64("decodeTokens");
    record.storedBytesPerDecodeToken = json.optionalUInt64("storedBytesPerDecodeToken");
    record.decodedBytesPerDecodeToken = json.optionalUInt64("decodedBytesPerDecodeToken");
    record.decodeWorkerSecondsPerDecodeToken = json.optionalNumber("decodeWorkerSecondsPerDecodeToken");
    return record;
}

}  // namespace corvane
