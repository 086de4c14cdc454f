// Writes a coded-region (".coded") file from synthetic content or from the bytes of a file,
// for tests and benchmarks. Prints the written tables' summary as JSON.
//
//   coded-generate --output PATH [--layout LAYOUT] [--content bf16|random] [--seed N]
//                  [--input FILE] [--level N]
//
// LAYOUT lists groups separated by "/", each a comma-separated list of regions
// "<transform>:<bytes>" with transform raw, bf16 or bytes and bytes a number with an
// optional K, M or G (powers of 1024); for example "raw:16K,bf16:8M/bytes:3M".
// With --input the content is the file's bytes and the default layout is one bytes
// region per 64 MiB group covering the whole file.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/WholeFile.hpp"
#include "tools/support/HelpOption.hpp"
#include "weight-coding/writer/CodedRegionWriter.hpp"
#include "weight-coding/zstd/LibzstdVersion.hpp"

namespace {

using namespace corvane;

std::uint64_t parseSize(const std::string& text) {
    std::size_t used = 0;
    const std::uint64_t number = std::stoull(text, &used);
    const std::string suffix = text.substr(used);
    if (suffix.empty()) return number;
    if (suffix == "K" || suffix == "k") return number << 10;
    if (suffix == "M" || suffix == "m") return number << 20;
    if (suffix == "G" || suffix == "g") return number << 30;
    throw std::invalid_argument("unknown size suffix in '" + text + "'");
}

CodedTransform parseTransform(const std::string& text) {
    if (text == "raw") return CodedTransform::raw;
    if (text == "bf16") return CodedTransform::bf16HighPlane;
    if (text == "bytes") return CodedTransform::bytes;
    throw std::invalid_argument("unknown transform '" + text + "' (use raw, bf16 or bytes)");
}

std::vector<CodedGroupPlan> parseLayout(const std::string& layout) {
    std::vector<CodedGroupPlan> groups;
    std::stringstream groupTexts(layout);
    std::string groupText;
    while (std::getline(groupTexts, groupText, '/')) {
        CodedGroupPlan group;
        std::stringstream regionTexts(groupText);
        std::string regionText;
        while (std::getline(regionTexts, regionText, ',')) {
            const auto colon = regionText.find(':');
            if (colon == std::string::npos)
                throw std::invalid_argument("region '" + regionText + "' is not <transform>:<bytes>");
            group.regions.push_back(
                {parseTransform(regionText.substr(0, colon)), parseSize(regionText.substr(colon + 1))});
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

void printUsage(std::ostream& out) {
    out << "usage: coded-generate --output PATH [--layout LAYOUT] [--content bf16|random] [--seed N] "
           "[--input FILE] [--level N]\n";
}

int usage() {
    printUsage(std::cerr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    std::string output, layout, content = "bf16", input;
    std::uint64_t seed = 1;
    CodedWriterOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (flag == "--output")
            output = value;
        else if (flag == "--layout")
            layout = value;
        else if (flag == "--content")
            content = value;
        else if (flag == "--seed")
            seed = std::stoull(value);
        else if (flag == "--input")
            input = value;
        else if (flag == "--level")
            options.compressionLevel = std::stoi(value);
        else
            return usage();
    }
    if (output.empty()) return usage();
    try {
        CodedContentSource source;
        std::vector<CodedGroupPlan> groups;
        if (!input.empty()) {
            // The input is coded from memory: a weight file of at most 64 GiB, read whole.
            const std::string text = readWholeFile(input, FileReadCap{"coding input", 64ull << 30}, FinalLink::follow);
            std::vector<std::uint8_t> bytes(text.begin(), text.end());
            if (layout.empty()) {
                for (std::uint64_t done = 0; done < bytes.size(); done += 64u << 20) {
                    groups.push_back(
                        {{{CodedTransform::bytes, std::min<std::uint64_t>(64u << 20, bytes.size() - done)}}});
                }
            }
            source = bytesContent(std::move(bytes));
        } else if (content == "bf16") {
            source = syntheticBF16Content(seed);
        } else if (content == "random") {
            source = randomContent(seed);
        } else {
            throw std::invalid_argument("unknown content '" + content + "' (use bf16 or random)");
        }
        if (!layout.empty()) groups = parseLayout(layout);
        if (groups.empty() && input.empty()) groups = parseLayout("bf16:8M");
        const CodedRegionFile file = writeCodedRegionFile(output, groups, source, options);
        nlohmann::json summary = {{"path", file.path},
                                  {"decoded_bytes", file.decodedBytes},
                                  {"stored_bytes", file.storedBytes},
                                  {"groups", file.groups.size()},
                                  {"regions", file.regions.size()},
                                  {"chunks", file.chunks.size()},
                                  {"libzstd", libzstdVersionString()}};
        std::cout << summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "coded-generate: " << error.what() << "\n";
        return 1;
    }
}
