/*
 * Runs the reference network greedily over a test artifact, or fetches the stored result of an
 * earlier identical run. Everything that can change the result is spelled out in a text key; the
 * cache calls back to compute the run when it has no entry, and the callback writes it as JSON.
 * The result is then read back from that file in both cases, so a fresh run and a cached one take
 * the same decoding path. Doubles are stored as integers to keep every bit.
 */
#include "deepseek-v41/reference/testing/CachedGreedyRun.hpp"

#include <bit>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane::v41reference {

namespace {

constexpr const char* greedyRunFile = "greedy.json";

// Doubles as their bit patterns: exact, and infinities and NaNs survive the JSON text.
std::uint64_t bitsOf(double value) { return std::bit_cast<std::uint64_t>(value); }
// The inverse of bitsOf: 1.0 is stored as 4607182418800017408 and comes back as exactly 1.0.
double valueOf(const nlohmann::json& bits) { return std::bit_cast<double>(bits.get<std::uint64_t>()); }

nlohmann::json bitsOf(const std::vector<double>& values) {
    nlohmann::json bits = nlohmann::json::array();
    for (const double v : values) bits.push_back(bitsOf(v));
    return bits;
}

std::vector<double> valuesOf(const nlohmann::json& bits) {
    std::vector<double> values;
    values.reserve(bits.size());
    for (const nlohmann::json& b : bits) values.push_back(valueOf(b));
    return values;
}

// The key names here and in greedyRunOf must stay the same, as must the encoding: runs already in
// the cache are read by the current code.
std::string greedyRunText(const V41GreedyRun& run) {
    nlohmann::json logits = nlohmann::json::array();
    for (const std::vector<double>& step : run.logits) logits.push_back(bitsOf(step));
    return nlohmann::json{{"ids", run.ids},
                          {"logits", logits},
                          {"topMargins", bitsOf(run.topMargins)},
                          {"smallestRouterMargin", bitsOf(run.smallestRouterMargin)},
                          {"smallestIndexMargin", bitsOf(run.smallestIndexMargin)}}
        .dump();
}

// A missing key throws instead of leaving a field at its default.
V41GreedyRun greedyRunOf(const std::string& text) {
    const nlohmann::json json = nlohmann::json::parse(text);
    V41GreedyRun run;
    run.ids = json.at("ids").get<std::vector<std::int64_t>>();
    for (const nlohmann::json& step : json.at("logits")) run.logits.push_back(valuesOf(step));
    run.topMargins = valuesOf(json.at("topMargins"));
    run.smallestRouterMargin = valueOf(json.at("smallestRouterMargin"));
    run.smallestIndexMargin = valueOf(json.at("smallestIndexMargin"));
    return run;
}

}  // namespace

V41GreedyRun cachedGreedyRun(const std::filesystem::path& folder, const std::vector<std::int64_t>& prompt,
                             std::int64_t steps, V41NetworkOptions options) {
    const std::filesystem::path artifactKey = folder / "key.txt";
    if (!std::filesystem::is_regular_file(artifactKey))
        throw std::invalid_argument(folder.string() + " is not a cached test artifact (it holds no key.txt)");
    // Any change to this wording, even a space, changes the key, so runs stored under the old text
    // are no longer found.
    std::string inputs = "v41 reference greedy run; artifact {" + readWholeFile(artifactKey.string(), testFileCap) +
                         "}; fp8 activations " + (options.referenceFP8Activations ? "on" : "off") + "; steps " +
                         std::to_string(steps) + "; prompt";
    // Options other than the defaults join the key (the defaults keep the key runs were cached under).
    if (options.fault != V41ReferenceFault::none)
        inputs = "fault " + std::to_string(static_cast<int>(options.fault)) + "; " + inputs;
    // Each non-default option is put in front, which leaves the default text untouched. A new
    // option that affects the run needs a prefix of its own, or runs with different settings would
    // share one entry. Enum values join as numbers, so renumbering an enum changes what existing
    // keys mean.
    if (!options.candidateMask) inputs = "no candidate mask; " + inputs;
    if (const V41PlantedFault& p = options.planted; p.kind != V41PlantedFault::Kind::none)
        inputs = "planted " + std::to_string(static_cast<int>(p.kind)) + " block " + std::to_string(p.block) +
                 " experts " + std::to_string(p.expert) + " " + std::to_string(p.other) + "; " + inputs;
    // The space before each id keeps prompts apart: 1 23 and 12 3 would otherwise give the same
    // text.
    for (const std::int64_t id : prompt) inputs += " " + std::to_string(id);
    // The network is built inside the callback, so a stored run is returned without loading the
    // artifact's weights.
    const std::filesystem::path cached =
        testing_support::cachedTestArtifact({"v41-reference", inputs}, [&](const std::filesystem::path& into) {
            const V41NetworkReference reference(folder, options);
            writeFileAtomically((into / greedyRunFile).string(), greedyRunText(runGreedy(reference, prompt, steps)));
        });
    return greedyRunOf(readWholeFile((cached / greedyRunFile).string(), testFileCap));
}

}  // namespace corvane::v41reference
