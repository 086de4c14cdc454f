/*
 * Builds the benchmark's JSON report from samples, measurements, arms and verifications.
 * writeReport gathers the process facts, passes them to reportDocument and turns the resulting
 * document into text; reportDocument adds the environment and build details and fills one section
 * after another through the helpers. Figures that could not be obtained are mostly written as
 * null, so a reader can tell them from a measured zero. Coverage instrumentation changes where the
 * throughput figures are placed, and the correctness section repeats that verdict.
 */
#include "weight-coding/throughput/ThroughputReport.hpp"

#include <chrono>
#include <filesystem>
#include <set>

#include "platform/device/PowerState.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/process/CommandLine.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/JSONOutput.hpp"
#include "storage/core/ThermalState.hpp"
#include "storage/environment/EnvironmentReport.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"
#include "weight-coding/throughput/ChunkDecode.hpp"
#include "weight-coding/throughput/CodedDecodeThroughput.hpp"
#include "weight-coding/zstd/LibzstdVersion.hpp"
#include "weight-coding/zstd/ZstdShim.hpp"

namespace corvane::CodedDecodeThroughput {

// Written to the report as the refusal in the compute section, and only when the build is
// instrumented for coverage.
const char* const coverageRefusal =
    "built with coverage counters, which the workers contend on; rebuild without --coverage (GCC) or "
    "-fprofile-instr-generate (clang)";

// Descriptive text that goes into the runtime section; with 4 workers the batches it describes are
// 64 chunks. It is a literal, so a change to the pool's batching or scratch size must be repeated
// here.
const char* const workerModel =
    "a fixed CodedDecodePool per configuration: one thread, one zstd decoding context and one 64 KiB high-plane "
    "scratch per worker; the measuring thread submits batches of 16 x workers chunks and waits";

namespace {

// A record as the storage core's encoder writes it: snake_case keys, absent optionals left out.
template <typename T>
nlohmann::json encoded(const T& record) {
    return JSONOutput::encoder(true).tree(record);
}

template <typename T>
nlohmann::json encodedList(const std::vector<T>& records) {
    // Starts as an explicit array so that an empty list is written as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const T& record : records) list.push_back(encoded(record));
    return list;
}

// The folder decides which storage the environment section describes. Only the first sample's path
// counts: "/data/a.bin" gives "/data", even if later samples lie elsewhere.
std::string environmentFolder(const std::vector<const Sample*>& samples) {
    // Without samples there is no file to go by, so the temporary directory stands in and a report
    // can still be produced.
    if (samples.empty()) return std::filesystem::temp_directory_path().string();
    return std::filesystem::path(samples.front()->sourcePath()).parent_path().string();
}

nlohmann::json sampleSummary(const Sample& sample) {
    nlohmann::json summary = {{"plane", std::string(rawValue(sample.plane()))},
                              {"path", sample.sourcePath()},
                              {"chunks", sample.chunkCount()},
                              {"stored_bytes", sample.storedBytes()},
                              {"decoded_bytes", sample.decodedBytes()}};
    // The fraction has no value when nothing was decoded, so it becomes null; 60 stored bytes for
    // 100 decoded ones give 0.6.
    if (sample.decodedBytes() == 0) {
        summary["stored_fraction"] = nullptr;
    } else {
        summary["stored_fraction"] =
            static_cast<double>(sample.storedBytes()) / static_cast<double>(sample.decodedBytes());
    }
    return summary;
}

nlohmann::json workloadObject(const std::vector<const Sample*>& samples, const Workload& workload) {
    // The set drops duplicates and sorts, while planes and summaries keep one entry per sample in
    // the given order. Two samples from one file therefore give one path but two planes, so the
    // lists must not be matched by index.
    std::set<std::string> paths;
    nlohmann::json planes = nlohmann::json::array();
    nlohmann::json summaries = nlohmann::json::array();
    for (const Sample* sample : samples) {
        paths.insert(sample->sourcePath());
        planes.push_back(std::string(rawValue(sample->plane())));
        summaries.push_back(sampleSummary(*sample));
    }
    // Stays null when the workload has no statistics, so the key is present either way.
    nlohmann::json statistics = nullptr;
    if (workload.statistics) statistics = nlohmann::json(*workload.statistics);
    // nlohmann makes an object of this list because every inner pair starts with a string; an
    // entry without a string key would turn the whole value into an array.
    return {{"source", workload.source},
            {"paths", std::vector<std::string>(paths.begin(), paths.end())},
            {"planes", planes},
            {"workers", workload.workers},
            {"minimum_seconds", workload.minimumSeconds},
            {"maximum_seconds", workload.maximumSeconds},
            {"maximum_input_bytes", workload.maximumInputBytes},
            {"chunk_bytes", CodedRegionFormat::chunkBytes},
            {"codec", std::string(CodedRegionFormat::codecName)},
            {"decoder_libzstd", libzstdVersionString()},
            {"encoder_libzstd", std::string(CodedRegionFormat::encoderLibzstd)},
            {"samples", summaries},
            {"statistics", statistics}};
}

nlohmann::json nullableRate(double numerator, double seconds, double divisor) {
    // Written as a negation so that NaN is caught along with zero and negative times. Otherwise
    // 3,000,000 bytes in 2 s with a divisor of 1e6 give 1.5.
    if (!(seconds > 0)) return nullptr;
    return numerator / seconds / divisor;
}

// What the verifications found, added up over the samples.
struct VerificationTotals {
    // Tells a run without verifications from one that found no differences, since both leave the
    // mismatch count at 0.
    bool performed = false;
    std::int64_t chunks = 0;
    std::uint64_t bytes = 0;
    std::uint64_t mismatched = 0;
    std::optional<std::uint64_t> firstMismatch;
    std::int64_t decodeFailures = 0;
    // A set, so that a reference shared by several samples is named once in the note.
    std::set<std::string> references;
};

VerificationTotals addUp(const std::vector<SampleVerification>& verifications) {
    VerificationTotals totals;
    totals.performed = !verifications.empty();
    for (const SampleVerification& verification : verifications) {
        totals.chunks += verification.chunksCompared;
        totals.bytes += verification.bytesCompared;
        totals.mismatched += verification.mismatchedBytes;
        totals.decodeFailures += verification.decodeFailures;
        // The first verification in list order that has a mismatch supplies the offset, not the
        // smallest one: none, 500 and 20 give 500. The offsets may belong to different files, so
        // comparing them would mean nothing.
        if (!totals.firstMismatch) totals.firstMismatch = verification.firstMismatchOffset;
        totals.references.insert(verification.reference);
    }
    return totals;
}

std::string joined(const std::set<std::string>& texts) {
    std::string result;
    // The separator goes before every text but the first, so "a" and "b" become "a; b". The
    // parentheses are needed, because + binds tighter than the conditional operator.
    for (const std::string& text : texts) result += (result.empty() ? "" : "; ") + text;
    return result;
}

// Draws the verdict from three sources: the run's first error, the failures of the thread arms and
// the verifications. Without verifications the status rests on the errors alone, and
// verify_enabled is false.
nlohmann::json correctnessObject(const std::optional<std::string>& firstError, const std::vector<ArmMeasurement>& arms,
                                 const std::vector<SampleVerification>& verifications, bool throughputIsResult) {
    std::int64_t armFailures = 0;
    for (const ArmMeasurement& arm : arms) armFailures += arm.failures;
    const VerificationTotals verified = addUp(verifications);
    // The first error counts as one, whatever it was. With it, 2 arm failures and 1 chunk that did
    // not decode in verification, the count is 4.
    const std::int64_t errors = (firstError ? 1 : 0) + armFailures + verified.decodeFailures;
    // Mismatched bytes fail the run without entering the error count, so a report can say "failed"
    // with 0 errors; mismatched_bytes then shows why.
    const bool failed = errors > 0 || verified.mismatched > 0;

    nlohmann::json correctness = {{"status", failed ? "failed" : "passed"},
                                  {"throughput_is_result", throughputIsResult},
                                  {"verify_enabled", verified.performed},
                                  {"verified_read_count", verified.chunks},
                                  {"verified_bytes", verified.bytes},
                                  {"short_read_count", 0},
                                  {"error_count", errors}};
    // Shared by both notes below, since the checksum checks apply whether or not a reference
    // comparison was made.
    const std::string checksums =
        "every frame's XXH64 content checksum and decoded length are checked on every timed decode; a failing chunk "
        "ends a pool measurement and counts in the failures of a thread arm";
    // Without a comparison the mismatch fields are null and not 0, because a 0 would read as bytes
    // that were compared and found equal.
    if (verified.performed) {
        correctness["mismatched_bytes"] = verified.mismatched;
        encodeNullable(correctness, "first_mismatch_offset", verified.firstMismatch);
        correctness["note"] =
            "one pass over every sample was decoded as the benchmark decodes and compared byte for byte "
            "with " +
            joined(verified.references) + "; " + checksums;
    } else {
        correctness["mismatched_bytes"] = nullptr;
        correctness["first_mismatch_offset"] = nullptr;
        correctness["note"] = "decoded bytes were not compared with a reference; " + checksums;
    }
    return correctness;
}

}  // namespace

// Reads the state of the process at the moment of the call, so it belongs after the last
// measurement: the end thermal state and the memory figures describe that moment.
ReportFacts ReportFacts::current() {
    ReportFacts facts;
    facts.timestamp = JSONOutput::timestamp(std::chrono::system_clock::now());
    facts.thermalStateEnd = std::string(ThermalState::currentName());
    // The namespace is spelled out because inside this member function the bare name would find
    // the data member of the same name. The next call is qualified for the same reason.
    facts.lowPowerModeEnabled = corvane::lowPowerModeEnabled();
    facts.coverageInstrumented = CodedDecodeThroughput::coverageInstrumented();
    facts.commandLine = processArguments();
    facts.memory = MemoryUsage::current();
    return facts;
}

// The process facts come in as an argument, so a caller can supply fixed ones, but the environment
// and build details are still looked up here.
nlohmann::json reportDocument(const std::vector<const Sample*>& samples, const std::vector<Measurement>& measurements,
                              const Workload& workload, const std::string& thermalStateStart,
                              const std::optional<std::string>& firstError, const std::vector<ArmMeasurement>& arms,
                              const std::vector<SampleVerification>& verifications, const ReportFacts& facts) {
    const EnvironmentReport environment = EnvironmentReport::capture(environmentFolder(samples));

    // Load figures are added over the samples. The seconds are a sum of separate loads, so the
    // rates derived from them are averages over the whole loading work.
    std::uint64_t inputBytes = 0;
    std::int64_t reads = 0;
    double loadSeconds = 0;
    for (const Sample* sample : samples) {
        inputBytes += sample->storedBytes();
        reads += sample->loadReads();
        loadSeconds += sample->loadSeconds();
    }

    nlohmann::json document = nlohmann::json::object();
    document["schema_version"] = 1;
    document["timestamp"] = facts.timestamp;
    document["git_revision"] = std::string(BuildInfo::gitRevision());
    document["device"] = encoded(environment.device);
    document["os"] = encoded(environment.os);
    document["storage"] = encoded(environment.storage);
    document["model"] = nullptr;
    document["runtime"] = {{"name", "coded-decode-throughput"},
                           {"version", std::string(BuildInfo::version())},
                           {"io_mode", "pread"},
                           {"worker_model", workerModel},
                           {"thermal_state_start", thermalStateStart},
                           {"thermal_state_end", facts.thermalStateEnd},
                           {"low_power_mode_enabled", facts.lowPowerModeEnabled},
                           {"command_line", facts.commandLine},
                           {"coverage_instrumented", facts.coverageInstrumented}};
    document["workload"] = workloadObject(samples, workload);

    // The input figure covers the samples' own buffers; the private copy that measureThreads makes
    // for each worker is not part of it.
    nlohmann::json memory = {{"input_bytes_held", inputBytes},
                             {"context_bytes_per_worker", contextBytesPerWorker()},
                             {"decode_context_bytes", corvane_zstd_dctx_size()},
                             {"scratch_bytes_per_worker", highPlaneScratchBytes}};
    // When memory usage could not be read, both keys stay in the document as null, so its shape
    // does not depend on the outcome.
    if (facts.memory) {
        memory["peak_resident_bytes"] = facts.memory->peakResidentBytes;
        memory["resident_bytes_at_end"] = facts.memory->residentBytes;
    } else {
        memory["peak_resident_bytes"] = nullptr;
        memory["resident_bytes_at_end"] = nullptr;
    }
    document["memory"] = memory;

    // A sample exists only if each of its reads delivered the full length, so bytes requested and
    // bytes read are the same sum and the short-read count is 0. An error given in firstError is
    // counted here and again in the correctness section.
    nlohmann::json io = {
        {"read_count", reads},
        {"bytes_requested", inputBytes},
        {"bytes_read", inputBytes},
        {"short_read_count", 0},
        {"error_count", firstError ? 1 : 0},
        {"wall_seconds", loadSeconds},
        {"throughput_mb_per_second", nullableRate(static_cast<double>(inputBytes), loadSeconds, 1e6)},
        {"throughput_mib_per_second", nullableRate(static_cast<double>(inputBytes), loadSeconds, 1048576)},
        {"iops", nullableRate(static_cast<double>(reads), loadSeconds, 1)},
        {"note", "loading the samples into memory, before and outside every timed window"}};
    encodeNullable(io, "first_error", firstError);
    document["io"] = io;

    const bool throughputIsResult = !facts.coverageInstrumented;
    nlohmann::json figures = {{"configurations", encodedList(measurements)}, {"arms", encodedList(arms)}};
    // In an ordinary build the figures sit directly in the compute section. With coverage they
    // move one level down under diagnostic_only beside the refusal, so a reader looking for
    // configurations in the usual place finds none and cannot take slowed figures for results.
    if (throughputIsResult) {
        figures["throughput_is_result"] = true;
        document["compute"] = figures;
    } else {
        document["compute"] = {
            {"throughput_is_result", false}, {"refusal", coverageRefusal}, {"diagnostic_only", figures}};
    }

    // The first measurement with exactly one worker supplies the latency section. If there is
    // none, the default-constructed record is written, and measurements with more workers are not
    // used in its place.
    Latency singleWorker;
    for (const Measurement& measurement : measurements) {
        if (measurement.workers == 1) {
            singleWorker = measurement.frameLatency;
            break;
        }
    }
    document["latency"] = encoded(singleWorker);
    document["correctness"] = correctnessObject(firstError, arms, verifications, throughputIsResult);
    return document;
}

std::string writeReport(const std::vector<const Sample*>& samples, const std::vector<Measurement>& measurements,
                        const Workload& workload, const std::string& thermalStateStart,
                        const std::optional<std::string>& firstError, const std::vector<ArmMeasurement>& arms,
                        const std::vector<SampleVerification>& verifications) {
    // The facts are gathered before reportDocument starts, so the timestamp and memory figures do
    // not include the work of building the document.
    const nlohmann::json document = reportDocument(samples, measurements, workload, thermalStateStart, firstError, arms,
                                                   verifications, ReportFacts::current());
    return jsonText(document, JSONTextStyle{true, false});
}

}  // namespace corvane::CodedDecodeThroughput
