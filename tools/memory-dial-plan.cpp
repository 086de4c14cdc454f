// Prints the memory dial's pin plan, with its summary texts, for an artifact census and a declared
// budget as JSON; or, when the budget or census cannot be planned, the refusal.
//
//   memory-dial-plan <census file | k3Flagship> <budget bytes>
//                    [--read-ahead off|depthOne] [--maximum-new-tokens <n, default 512>]
//
// The census file is a JSON object with "census" (an ArtifactCensus) and "floor" (a
// WorkingSetFloor), and optionally "hotSet" (an ExpertHotSetOption) and "calibration" (a
// LinkCalibration). "k3Flagship" plans the built-in K3 flagship census on its own floor with the
// USB4 rig's calibration. Exit status: 0 for a plan, 1 for a refusal, 2 for bad arguments or input.
#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/files/FileError.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/json/StrictReader.hpp"
#include "runs/memory/MemoryDialPlanner.hpp"
#include "runs/memory/MemoryDialSummary.hpp"
#include "tools/support/HelpOption.hpp"

namespace {

using namespace corvane;

struct Inputs {
    std::optional<ArtifactCensus> census;
    WorkingSetFloor floor;
    ExpertHotSetOption hotSet = ExpertHotSetOption::none();
    std::optional<LinkCalibration> calibration;
};

constexpr const char* usageText =
    "usage: memory-dial-plan <census file | k3Flagship> <budget bytes> [--read-ahead off|depthOne] "
    "[--maximum-new-tokens <n>]\n";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "memory-dial-plan: " << problem << "\n" << usageText;
    std::exit(2);
}

// Decimal digits only: a budget is an exact byte count, never a rounded or signed number.
template <class Int>
Int wholeNumber(std::string_view text, const char* what) {
    Int value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || text.front() == '+') {
        // Appended to a named string: GCC 12 warns falsely about the temporaries of a chain of +.
        std::string message(what);
        message.append(" must be a whole number in range, not '").append(text).append("'");
        usage(message);
    }
    return value;
}

Inputs readInputs(const std::string& source) {
    Inputs inputs;
    if (source == "k3Flagship") {
        inputs.census = ArtifactCensus::k3Flagship();
        inputs.floor = WorkingSetFloor::k3Flagship(inputs.census->layerResidentBytes());
        inputs.calibration = LinkCalibration::usb4Rig();
        return inputs;
    }
    std::string text;
    try {
        text = readWholeFile(source, FileReadCap{"memory dial input", 16ull << 20}, FinalLink::follow);
    } catch (const FileError& error) {
        usage("cannot read '" + source + "': " + error.what());
    }
    const auto document = StrictReader::parse(text);
    inputs.census = decodeArtifactCensus(document.member("census").json());
    inputs.floor = decodeWorkingSetFloor(document.member("floor"));
    if (auto hotSet = document.optionalMember("hotSet")) inputs.hotSet = hotSet->json().get<ExpertHotSetOption>();
    if (auto calibration = document.optionalMember("calibration")) {
        inputs.calibration = calibration->json().get<LinkCalibration>();
    }
    return inputs;
}

nlohmann::ordered_json summaryJSON(const MemoryDialSummary& summary) {
    nlohmann::ordered_json json;
    json["budgetLabel"] = summary.budgetLabel;
    json["headline"] = summary.headline;
    json["pinnedLayerRanges"] = nlohmann::json::array();
    for (const auto& [low, high] : summary.pinnedLayerRanges) json["pinnedLayerRanges"].push_back({low, high});
    json["residencyLabel"] = summary.residencyLabel;
    json["perTokenLabel"] = summary.perTokenLabel;
    json["savedFraction"] = summary.savedFraction;
    if (summary.tokenSecondsLabel) json["tokenSecondsLabel"] = *summary.tokenSecondsLabel;
    json["readAheadLabel"] = summary.readAheadLabel;
    if (summary.nextStepLabel) json["nextStepLabel"] = *summary.nextStepLabel;
    json["floorLabel"] = summary.floorLabel;
    json["warnings"] = summary.warnings;
    return json;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    if (argc < 3) usage("a census and a budget are required");
    const std::string source = argv[1];
    const auto budget = wholeNumber<std::uint64_t>(argv[2], "the budget");
    ReadAheadOption readAhead = ReadAheadOption::off;
    std::int64_t maximumNewTokens = 512;
    for (int i = 3; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) usage(std::string(option) + " needs a value");
        const std::string_view value = argv[++i];
        if (option == "--read-ahead" && (value == "off" || value == "depthOne")) {
            readAhead = value == "depthOne" ? ReadAheadOption::depthOne : ReadAheadOption::off;
        } else if (option == "--maximum-new-tokens") {
            maximumNewTokens = wholeNumber<std::int64_t>(value, "--maximum-new-tokens");
        } else {
            usage("unknown option " + std::string(option) + " " + std::string(value));
        }
    }
    nlohmann::ordered_json out;
    int status = 0;
    try {
        const Inputs inputs = readInputs(source);
        const auto plan = MemoryDialPlanner::plan(budget, *inputs.census, inputs.floor, readAhead, inputs.hotSet,
                                                  inputs.calibration, maximumNewTokens);
        out["plan"] = nlohmann::json(plan);
        out["summary"] = summaryJSON(MemoryDialSummary(plan));
    } catch (const MemoryDialError& refusal) {
        out["refusal"] = refusal.what();
        status = 1;
    } catch (const std::exception& error) {
        usage(std::string("the census file cannot be used: ") + error.what());
    }
    std::printf("%s\n", jsonText(out, {.pretty = true}).c_str());
    return status;
}
