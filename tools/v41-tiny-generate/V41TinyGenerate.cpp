// v41-tiny-generate --seed N --preset unit|chat|bench --out DIR [--members-per-tile 1|2]
//   [--fault NAME]
// Writes a seeded DeepSeek V4.1 artifact into DIR (index.json, the configuration documents, the
// tokenizer with the chat controls and its LICENSE, generator.json, global00, layers00.. and mtp00)
// and prints generator.json's record. The artifact is runnable: index.json pins the tokenizer and
// the configuration under a 40-hex source revision, so a folder verified as it stands is admitted
// by the V4.1 runner (with the generated release and Engram constants; see corvane-chat).
// With --fault the artifact is written and then given one named fault (flipped-tile-byte,
// grown-file, cut-file, header-manifest-mismatch, bad-expert-order, gapped-members,
// upper-case-sha256, misnamed-unit, index-gap, disagreeing-configuration).
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "tools/support/HelpOption.hpp"

using namespace corvane;
using namespace corvane::v41generator;

namespace {

constexpr const char* usageText =
    "usage: v41-tiny-generate --seed N --preset unit|chat|bench --out DIR [--members-per-tile 1|2] [--fault NAME]\n";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "v41-tiny-generate: " << problem << "\n" << usageText;
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    std::map<std::string, std::string> values{{"--preset", "unit"}, {"--seed", "1"}, {"--members-per-tile", "2"}};
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc) usage("missing value for " + key);
        if (key != "--seed" && key != "--preset" && key != "--out" && key != "--members-per-tile" && key != "--fault") {
            usage("unknown option " + key);
        }
        values[key] = argv[i + 1];
    }
    if (!values.contains("--out")) usage("--out is required");
    V41TinyOptions options;
    options.runnable = true;
    const auto preset = v41TinyPresetFromText(values["--preset"]);
    if (!preset) usage("preset '" + values["--preset"] + "' is none of unit, chat and bench");
    options.preset = *preset;
    const std::string& seedText = values["--seed"];
    const auto parsed = std::from_chars(seedText.data(), seedText.data() + seedText.size(), options.seed);
    if (parsed.ec != std::errc() || parsed.ptr != seedText.data() + seedText.size()) usage("--seed must be a number");
    if (values["--members-per-tile"] != "1" && values["--members-per-tile"] != "2") {
        usage("--members-per-tile must be 1 or 2");
    }
    options.membersPerTile = values["--members-per-tile"] == "1" ? 1 : 2;
    std::optional<V41ArtifactFault> fault;
    if (values.contains("--fault")) {
        for (V41ArtifactFault candidate : allV41ArtifactFaults) {
            if (text(candidate) == values["--fault"]) fault = candidate;
        }
        if (!fault) usage("unknown fault '" + values["--fault"] + "'");
    }
    try {
        const std::filesystem::path out = values["--out"];
        nlohmann::json record = writeV41TinyArtifact(planV41TinyArtifact(options), out);
        if (fault) {
            applyV41ArtifactFault(out, *fault);
            record["fault"] = std::string(text(*fault));
        }
        std::printf("%s\n", record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "v41-tiny-generate: %s\n", error.what());
        return 1;
    }
    return 0;
}
