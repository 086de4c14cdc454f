// Assesses a storage location as JSON: its volume and free space, an uncached read spot test, the
// link class with the sysfs facts beside it, and every built-in catalog model's fit. Nothing is
// written to the location. Usage:
//   volume-assessment [--quick | --standard] [--margin BYTES] [--spot-only] PATH
// --spot-only prints the spot test's result alone (the form the fio comparison reads).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "catalog/snapshot/BundledCatalog.hpp"
#include "storage-locations/assessment/VolumeAssessor.hpp"
#include "tools/support/CpuName.hpp"

namespace {

using namespace corvane;

// Parses the command line, then either runs the read spot test alone or gives that test to an
// assessor that also judges the catalog's models. Both branches fill one JSON object, and the
// shared end of main adds the cache note and the processor name before printing it. Bad arguments
// print the usage text and exit with 2 before anything is measured.
int usage(int code) {
    std::cout << "usage: volume-assessment [--quick | --standard] [--margin BYTES] [--spot-only] PATH\n";
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    ReadSpotTest::Configuration configuration = ReadSpotTest::Configuration::standard;
    // Stays empty unless --margin is given, so the assessor can tell no margin from a margin of 0.
    std::optional<std::uint64_t> margin;
    bool spotOnly = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help") return usage(0);
        if (argument == "--quick") {
            configuration = ReadSpotTest::Configuration::quick;
        } else if (argument == "--standard") {
            configuration = ReadSpotTest::Configuration::standard;
        } else if (argument == "--margin" && i + 1 < argc) {
            // Steps past the value, so the loop does not take the number for the path.
            margin = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--spot-only") {
            spotOnly = true;
        } else if (argument.starts_with("--") || !path.empty()) {
            // Reached by an unknown option, by a second path, and by --margin as the last
            // argument: its own branch needs a value after it, so it falls through to the test for
            // leading dashes.
            return usage(2);
        } else {
            path = argument;
        }
    }
    if (path.empty()) return usage(2);

    const ReadSpotTest spotTest(configuration);
    nlohmann::json output;
    if (spotOnly) {
        try {
            const auto result = spotTest.run(path, nullptr, nullptr);
            output = result;
            output["sequentialBytesPerSecond"] = result.sequentialBytesPerSecond();
            output["scatteredBytesPerSecond"] = result.scatteredBytesPerSecond();
        } catch (const std::exception& failure) {
            // A refused test is still reported as JSON and the exit code stays 0, so a reader has
            // to look for this key. The object then has no cacheBypassed, and the cache note below
            // is left out.
            output = {{"refused", failure.what()}};
        }
    } else {
        const VolumeAssessor assessor(spotTest, margin, std::make_shared<SysfsHardwareProbe>());
        const auto report = assessor.assess(path, std::nullopt, bundledCatalogSnapshot(), {},
                                            std::chrono::system_clock::now(), nullptr, nullptr);
        output = report;
        output["spotSummary"] = report.spotSummary();
        output["linkExplanation"] = report.classification.explanation();
        // The key is present only when there is a caution, so readers must not expect it.
        if (const auto caution = report.linkCaution()) output["linkCaution"] = *caution;
        nlohmann::json lines = nlohmann::json::array();
        for (const auto& verdict : report.verdicts) lines.push_back(verdict.summary());
        output["verdictLines"] = lines;
    }
    // The flag sits at the top level when the spot test ran alone and under spot in a full report.
    // Testing for the keys first keeps get from being called on a missing value.
    if (output.contains("cacheBypassed") || output.contains("spot")) {
        const bool bypassed =
            output.contains("spot") ? output["spot"]["cacheBypassed"].get<bool>() : output["cacheBypassed"].get<bool>();
        output["cacheNote"] = bypassed ? "every read bypassed the page cache (O_DIRECT)"
                                       : "the page cache was not bypassed for every read: this filesystem refused "
                                         "O_DIRECT, so reads went through the cache and were dropped afterwards "
                                         "(POSIX_FADV_DONTNEED); the rates may be flattered";
    }
    output["cpu"] = tools::cpuName();
    std::cout << output.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
