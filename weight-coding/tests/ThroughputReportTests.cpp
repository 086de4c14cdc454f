/*
 * Checks the JSON report built from throughput measurements, section by section. Small builders
 * supply fixed facts, measurements and a workload, and document passes them to reportDocument, so
 * most expected values can be read straight from the arguments. Tests that need stored sizes or a
 * content comparison load real samples from files they write. The last test goes through
 * writeReport instead and inspects the text before parsing it. Several sections also have their
 * member count pinned, so adding a member to one of them means updating its count here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/core/JSONOutput.hpp"
#include "weight-coding/tests/ThroughputTestFiles.hpp"
#include "weight-coding/throughput/CodedDecodeThroughput.hpp"
#include "weight-coding/throughput/SampleVerification.hpp"
#include "weight-coding/throughput/ThroughputReport.hpp"
#include "weight-coding/zstd/LibzstdVersion.hpp"

namespace corvane {
namespace {

namespace cdt = CodedDecodeThroughput;
using cdt::Plane;
using cdt::Sample;
using nlohmann::json;
using testing::CodedSampleFiles;

cdt::ReportFacts facts(bool coverage = false) {
    cdt::ReportFacts f;
    f.timestamp = "2026-12-15T04:35:19.123Z";
    f.thermalStateEnd = "nominal";
    f.coverageInstrumented = coverage;
    f.commandLine = {"/usr/bin/coded-decode-throughput", "--out", "/tmp/r.json"};
    // Resident bytes at the end come first, then the peak; the two differ so that a swap would
    // show in the report.
    f.memory = MemoryUsage{1000, 2000};
    return f;
}

// The figures grow with the worker count, so a measurement can be recognised in the report. Its
// single latency sample is as many microseconds as there are workers: 4 workers give 4 us.
cdt::Measurement measurementOf(std::int64_t workers) {
    cdt::Measurement m;
    m.workers = workers;
    m.chunksDecoded = 10 * workers;
    m.decodedBytes = 1000u * static_cast<std::uint64_t>(workers);
    m.frameLatency = cdt::Latency::fromSeconds({static_cast<double>(workers) * 1e-6});
    return m;
}

cdt::Workload workload() {
    cdt::Workload w;
    w.source = "generated";
    w.workers = {1, 2};
    w.minimumSeconds = 0.5;
    w.maximumSeconds = 1.0;
    w.maximumInputBytes = 1 << 20;
    return w;
}

// Samples are passed by pointer and must outlive the call. The starting thermal state is "fair"
// while facts ends with "nominal", so the report cannot mix up the two unnoticed.
json document(const std::vector<const Sample*>& samples, const std::vector<cdt::Measurement>& measurements,
              const std::optional<std::string>& firstError = std::nullopt,
              const std::vector<cdt::ArmMeasurement>& arms = {},
              const std::vector<cdt::SampleVerification>& verifications = {}, bool coverage = false) {
    return cdt::reportDocument(samples, measurements, workload(), "fair", firstError, arms, verifications,
                               facts(coverage));
}

// With nothing loaded, lists are empty arrays and counts are 0, but figures that would have to be
// derived from a read are null.
TEST(ThroughputReportTest, WithoutSamplesTheLoadingFiguresAreEmpty) {
    const json report = document({}, {});
    EXPECT_EQ(report.size(), 14u);
    for (const char* key : {"schema_version", "timestamp", "git_revision", "device", "os", "storage", "model",
                            "runtime", "workload", "memory", "io", "compute", "latency", "correctness"}) {
        EXPECT_TRUE(report.contains(key)) << key;
    }
    EXPECT_EQ(report["schema_version"], 1);
    EXPECT_TRUE(report["model"].is_null());
    EXPECT_EQ(report["workload"]["paths"], json::array());
    EXPECT_EQ(report["workload"]["planes"], json::array());
    EXPECT_EQ(report["workload"]["samples"], json::array());
    EXPECT_TRUE(report["workload"]["statistics"].is_null());
    EXPECT_EQ(report["io"]["read_count"], 0);
    EXPECT_EQ(report["io"]["wall_seconds"], 0.0);
    // Zero bytes in zero seconds have no rate, so these are null and not 0, which would read as a
    // very slow disk.
    for (const char* rate : {"throughput_mb_per_second", "throughput_mib_per_second", "iops"}) {
        EXPECT_TRUE(report["io"][rate].is_null()) << rate;
    }
    EXPECT_EQ(report["io"].size(), 11u);
    // Without a sample there is no file to take a folder from, and the temporary folder stands in
    // for it.
    EXPECT_EQ(report["storage"]["requested_path"], std::filesystem::temp_directory_path().string());
    EXPECT_EQ(report["latency"], (json{{"sample_count", 0}}));
    EXPECT_EQ(report["memory"]["input_bytes_held"], 0);
    EXPECT_EQ(report["memory"]["scratch_bytes_per_worker"], 65536);
    EXPECT_EQ(report["memory"]["peak_resident_bytes"], 2000);
    EXPECT_EQ(report["memory"]["resident_bytes_at_end"], 1000);
    EXPECT_EQ(report["memory"].size(), 6u);
}

TEST(ThroughputReportTest, RuntimeAndWorkloadDescribeTheRun) {
    const json report = document({}, {});
    const json& runtime = report["runtime"];
    EXPECT_EQ(runtime.size(), 9u);
    EXPECT_EQ(runtime["name"], "coded-decode-throughput");
    EXPECT_EQ(runtime["io_mode"], "pread");
    // The sentence is compared whole. Its batch of 16 chunks per worker is the same figure the
    // measuring tests count on, so a change of batch size has to reach both.
    EXPECT_EQ(runtime["worker_model"],
              "a fixed CodedDecodePool per configuration: one thread, one zstd decoding context and one 64 KiB "
              "high-plane scratch per worker; the measuring thread submits batches of 16 x workers chunks and waits");
    EXPECT_EQ(runtime["thermal_state_start"], "fair");
    EXPECT_EQ(runtime["thermal_state_end"], "nominal");
    EXPECT_EQ(runtime["command_line"], facts().commandLine);
    EXPECT_EQ(runtime["coverage_instrumented"], false);
    const json& w = report["workload"];
    EXPECT_EQ(w.size(), 13u);
    EXPECT_EQ(w["chunk_bytes"], 131072);
    EXPECT_EQ(w["codec"], "zstd-frames");
    // The decoder's version is asked of the library at run time, while the encoder's is compared
    // with a literal that has to be edited by hand when it changes.
    EXPECT_EQ(w["decoder_libzstd"], libzstdVersionString());
    EXPECT_EQ(w["encoder_libzstd"], "1.5.7");
    EXPECT_EQ(w["workers"], (json{1, 2}));
    EXPECT_EQ(w["maximum_input_bytes"], 1 << 20);
}

TEST(ThroughputReportTest, TwoPlanesOfOneFileListThePathOnce) {
    CodedSampleFiles files;
    const std::string path = files.write("mixed.coded", testing::mixedPlan());
    const Sample high = CodedSampleFiles::load(path, Plane::bf16HighPlane);
    const Sample scale = CodedSampleFiles::load(path, Plane::scalePlane);
    const json report = document({&high, &scale}, {});
    // Braces around one string make a one-element array in nlohmann::json, so this expects a list
    // holding the path once, not a bare string.
    EXPECT_EQ(report["workload"]["paths"], (json{path}));
    EXPECT_EQ(report["workload"]["planes"], (json{"bf16-high-plane", "scale-plane"}));
    // Samples keep the order in which they were passed, so the first entry is the high plane's.
    const json& first = report["workload"]["samples"][0];
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(first["chunks"], high.chunkCount());
    EXPECT_EQ(first["stored_bytes"], high.storedBytes());
    EXPECT_DOUBLE_EQ(first["stored_fraction"].get<double>(),
                     static_cast<double>(high.storedBytes()) / static_cast<double>(high.decodedBytes()));
    // Each chunk counts as one read, and the totals add up both planes although they come from the
    // same file.
    EXPECT_EQ(report["io"]["read_count"], high.chunkCount() + scale.chunkCount());
    EXPECT_EQ(report["io"]["bytes_read"], high.storedBytes() + scale.storedBytes());
    EXPECT_EQ(report["memory"]["input_bytes_held"], high.storedBytes() + scale.storedBytes());
    // The storage section names the folder that holds the file, not the file itself.
    EXPECT_EQ(report["storage"]["requested_path"], files.folder());
}

// The report's latency is picked by worker count, not by position: the single-worker measurement
// is second in the list, and its 1 us sample must win over the 4 us one before it. The
// configurations themselves keep the order given.
TEST(ThroughputReportTest, LatencyIsTheFirstSingleWorkerMeasurements) {
    const json report = document({}, {measurementOf(4), measurementOf(1), measurementOf(2)});
    EXPECT_EQ(report["latency"], JSONOutput::encoder(true).tree(measurementOf(1).frameLatency));
    const json& configurations = report["compute"]["configurations"];
    ASSERT_EQ(configurations.size(), 3u);
    EXPECT_EQ(configurations[0]["workers"], 4);
    EXPECT_EQ(configurations[1]["workers"], 1);
    EXPECT_EQ(configurations[2]["workers"], 2);
    EXPECT_TRUE(configurations[0].contains("decoded_gb_per_second"));
    EXPECT_FALSE(configurations[0].contains("load_average_start"));
    // If no measurement used a single worker, the latency stays empty; the two-worker figures are
    // not put in its place.
    EXPECT_EQ(document({}, {measurementOf(2)})["latency"], (json{{"sample_count", 0}}));
}

// The first error adds one to both error counts, while arm failures add only to the correctness
// count. In the last case that makes 1 in the io section and 1 + 3 = 4 in correctness. Either kind
// alone is enough to fail the status.
TEST(ThroughputReportTest, CorrectnessFollowsErrorsAndArmFailures) {
    cdt::ArmMeasurement failing;
    failing.arm = cdt::Arm::threads;
    failing.failures = 3;
    struct Case {
        std::optional<std::string> firstError;
        std::vector<cdt::ArmMeasurement> arms;
        std::string status;
        int ioErrors;
        int errors;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {cdt::ArmMeasurement{}}, "passed", 0, 0},
        {"it broke", {}, "failed", 1, 1},
        {std::nullopt, {cdt::ArmMeasurement{}, failing}, "failed", 0, 3},
        {"it broke", {failing}, "failed", 1, 4},
    };
    for (const Case& c : cases) {
        const json report = document({}, {}, c.firstError, c.arms);
        const json& correctness = report["correctness"];
        EXPECT_EQ(correctness.size(), 10u);
        EXPECT_EQ(correctness["status"], c.status);
        EXPECT_EQ(correctness["error_count"], c.errors);
        EXPECT_EQ(report["io"]["error_count"], c.ioErrors);
        if (c.firstError) {
            EXPECT_EQ(report["io"]["first_error"], *c.firstError);
        } else {
            EXPECT_TRUE(report["io"]["first_error"].is_null());
        }
    }
}

// The verify members come from a real comparison when one was made, and say so when none was.
TEST(ThroughputReportTest, VerificationBacksTheVerifyMembers) {
    CodedSampleFiles files;
    const std::string path = files.write("v.coded", testing::mixedPlan());
    const Sample sample = CodedSampleFiles::load(path, Plane::bf16HighPlane);
    // The same generator and seed must reproduce what was coded into the file; the passing
    // comparison below depends on it.
    const CodedContentSource content = syntheticBF16Content(testing::contentSeed);

    const cdt::SampleVerification good = cdt::verifySample(sample, content, "the generator's content");
    EXPECT_TRUE(good.passed());
    EXPECT_EQ(good.chunksCompared, sample.chunkCount());
    EXPECT_EQ(good.bytesCompared, sample.decodedBytes());

    // A reference that differs in one byte of the second chunk.
    const std::uint64_t differing = sample.chunks().at(1).decodedOffset + 7;
    const cdt::ReferenceContent oneOff = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        content(offset, out);
        // The byte is changed only when the requested window covers it, so the reference works for
        // whatever pieces verifySample asks for. Flipping one bit always changes the byte, which
        // gives exactly one mismatch whatever the content is.
        if (differing >= offset && differing < offset + out.size()) out[differing - offset] ^= 1;
    };
    const cdt::SampleVerification bad = cdt::verifySample(sample, oneOff, "other content");
    EXPECT_FALSE(bad.passed());
    EXPECT_EQ(bad.mismatchedBytes, 1u);
    EXPECT_EQ(bad.firstMismatchOffset, differing);

    // Without a comparison the mismatch count is null, not 0, so the report cannot be read as a
    // clean comparison. The status still passes, since nothing failed, and the note says that the
    // bytes were not compared.
    const json unverified = document({&sample}, {})["correctness"];
    EXPECT_EQ(unverified["verify_enabled"], false);
    EXPECT_EQ(unverified["verified_bytes"], 0);
    EXPECT_TRUE(unverified["mismatched_bytes"].is_null());
    EXPECT_EQ(unverified["status"], "passed");
    EXPECT_NE(unverified["note"].get<std::string>().find("not compared"), std::string::npos);

    const json verified = document({&sample}, {}, std::nullopt, {}, {good})["correctness"];
    EXPECT_EQ(verified["verify_enabled"], true);
    EXPECT_EQ(verified["verified_read_count"], sample.chunkCount());
    EXPECT_EQ(verified["verified_bytes"], sample.decodedBytes());
    // After a real comparison 0 is a finding, so the count is now a number; the first mismatch
    // offset stays null because there is none.
    EXPECT_EQ(verified["mismatched_bytes"], 0);
    EXPECT_TRUE(verified["first_mismatch_offset"].is_null());
    EXPECT_EQ(verified["status"], "passed");
    EXPECT_NE(verified["note"].get<std::string>().find("the generator's content"), std::string::npos);

    // One failed verification fails the whole report even beside one that passed, and the mismatch
    // count and offset are those of the failed one.
    const json mismatched = document({&sample}, {}, std::nullopt, {}, {good, bad})["correctness"];
    EXPECT_EQ(mismatched["status"], "failed");
    EXPECT_EQ(mismatched["mismatched_bytes"], bad.mismatchedBytes);
    EXPECT_EQ(mismatched["first_mismatch_offset"], *bad.firstMismatchOffset);
}

TEST(ThroughputReportTest, CoverageCountersMakeTheFiguresDiagnostic) {
    const std::vector<cdt::Measurement> measurements = {measurementOf(1)};
    const std::vector<cdt::ArmMeasurement> arms = {cdt::ArmMeasurement{}};
    const json result = document({}, measurements, std::nullopt, arms);
    // Comparing the whole object also proves that no refusal appears when the figures are valid.
    EXPECT_EQ(result["compute"],
              (json{{"throughput_is_result", true},
                    {"configurations", json::array({JSONOutput::encoder(true).tree(measurements[0])})},
                    {"arms", json::array({JSONOutput::encoder(true).tree(arms[0])})}}));
    EXPECT_EQ(result["correctness"]["throughput_is_result"], true);

    // With coverage counters on, the same figures move below diagnostic_only and the refusal text
    // takes their place. A reader looking for configurations or arms directly under compute finds
    // neither, so slowed figures are not mistaken for results.
    const json refused = document({}, measurements, std::nullopt, arms, {}, true);
    EXPECT_EQ(refused["compute"],
              (json{{"throughput_is_result", false},
                    {"refusal", cdt::coverageRefusal},
                    {"diagnostic_only",
                     {{"configurations", result["compute"]["configurations"]}, {"arms", result["compute"]["arms"]}}}}));
    EXPECT_EQ(refused["correctness"]["throughput_is_result"], false);
    EXPECT_EQ(refused["runtime"]["coverage_instrumented"], true);
}

TEST(ThroughputReportTest, WrittenReportKeepsSlashesAndPassesStatisticsThrough) {
    CodedSampleFiles files;
    const std::string path = files.write("s.coded", testing::distinctChunksPlan(2));
    const Sample sample = CodedSampleFiles::load(path, Plane::scalePlane);
    cdt::Workload w = workload();
    // The statistics are free-form JSON, which the report has to carry without reshaping it.
    w.statistics = std::map<std::string, json>{{"anchor", json{{"gb_per_second", 1.5}}}};
    const std::string text = cdt::writeReport({&sample}, {}, w, "nominal", std::nullopt, {});
    // The text is searched before parsing because JSON allows a slash to be written plain or
    // escaped, and a parser gives the same string for both.
    EXPECT_NE(text.find("\"" + path + "\""), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    const json report = json::parse(text);
    EXPECT_EQ(report["workload"]["statistics"], (json{{"anchor", {{"gb_per_second", 1.5}}}}));
    // writeReport gathers these facts from the running process, so the expectation follows the
    // build and holds with or without coverage. Of the command line only its presence can be known
    // here.
    EXPECT_EQ(report["runtime"]["coverage_instrumented"], cdt::coverageInstrumented());
    EXPECT_FALSE(report["runtime"]["command_line"].empty());
}

}  // namespace
}  // namespace corvane
