/*
 * Builds the model the K3 scenario tests share and implements the recorder and small helpers they
 * assert with. k3ChatModel() assembles checkpoint, configuration and reference run once per
 * process, taking the run from cachedReferenceRun, which goes through a JSON file in the
 * test-artifact cache. RecordingContext hands a scenario callbacks that append to its own vectors,
 * which the hasLine methods then search. The descriptor counters read /proc/self/fd and so depend
 * on Linux.
 */
#include "scenarios/tests/K3ScenarioFixture.hpp"

#include <algorithm>
#include <bit>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane::scenariotesting {

namespace {

// Shared by the writer and the reader of the cache entry, which must agree on it.
constexpr const char* k3ReferenceRunFile = "reference-run.json";

// The float64 reference's greedy run over the cached checkpoint in `folder`, computed once per build
// tree and kept in the test-artifact cache beside the checkpoint (keyed by the checkpoint's cached
// folder, which names its generator inputs, the prompt and the step count): it is most of each scenario test's own work. Read back as the reference program
// writes it, whose numbers keep every bit of a double.
k3reference::ReferenceRun cachedReferenceRun(const std::filesystem::path& folder,
                                             const std::vector<std::int64_t>& prompt, std::int64_t steps) {
    // Taken relative to the cache's generation folder, so the directories above it stay out of the
    // key.
    const std::filesystem::path checkpoint = folder.lexically_relative(testing_support::testArtifactGeneration());
    std::string inputs =
        "k3 reference greedy run; checkpoint " + checkpoint.string() + "; steps " + std::to_string(steps) + "; prompt";
    // The space before each id keeps prompts apart: {1, 23} gives " 1 23" and {12, 3} gives " 12
    // 3".
    for (const std::int64_t id : prompt) inputs += " " + std::to_string(id);
    const std::filesystem::path cached =
        testing_support::cachedTestArtifact({"k3-reference", inputs}, [&](const std::filesystem::path& into) {
            const k3reference::ReferenceRun run =
                k3reference::runReferenceGreedy(k3reference::loadReferenceCheckpoint(folder), prompt, steps);
            writeFileAtomically((into / k3ReferenceRunFile).string(), k3reference::referenceRunJSON(run).dump());
        });
    // Even a run computed just now is read back from the file, so first and later calls return
    // values that took the same path.
    const nlohmann::json json =
        nlohmann::json::parse(readWholeFile((cached / k3ReferenceRunFile).string(), testFileCap));
    k3reference::ReferenceRun run;
    // at() throws on a missing key, so an entry lacking a field stops the test here instead of
    // yielding a default.
    run.prompt = json.at("prompt").get<std::vector<std::int64_t>>();
    run.greedyIds = json.at("greedy_ids").get<std::vector<std::int64_t>>();
    run.logits = json.at("logits").get<std::vector<std::vector<double>>>();
    run.routedIds = json.at("routed_ids").get<std::vector<std::vector<std::vector<std::vector<std::int64_t>>>>>();
    run.minimumRoutingMargin = json.at("minimum_routing_margin").get<double>();
    run.minimumTopGap = json.at("minimum_top_gap").get<double>();
    run.largestLogitMagnitude = json.at("largest_logit_magnitude").get<double>();
    return run;
}

}  // namespace

// The function-local static is initialised once, also under concurrent first calls, and the
// returned reference stays valid until the process exits. If building throws, the next call tries
// again.
const K3ChatModel& k3ChatModel() {
    static const K3ChatModel model = [] {
        K3ChatModel m;
        m.published =
            k3generator::cachedPublishedTinyK3(k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::chat, 1),
                                               k3generator::PublishedArtifactKinds::both);
        m.config = TinyK3Config::fromDirectory(m.published.checkpoint.folder);
        // Needs the folder and probe prompt that publishing filled in above, so it comes after it.
        // The final 1 is the step count.
        m.reference = cachedReferenceRun(m.published.checkpoint.folder, m.published.checkpoint.options.probePrompt, 1);
        return m;
    }();
    return model;
}

// Serialises the first row of logits as little-endian float32 and pairs the bytes with their
// SHA-256 in hex. For example 1.0 has the bits 0x3F800000 and is stored as 00 00 80 3F. The shifts
// fix the byte order whatever the host's. The lookup captures both strings by value, so it does
// not depend on the model's lifetime. The reference must hold at least one row, since front() is
// undefined on an empty vector.
MacReferenceLogits::Lookup K3ChatModel::narrowedReference() const {
    std::string bytes;
    for (const double value : reference.logits.front()) {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
    }
    const auto digest = SHA256::digest(std::string_view(bytes));
    const std::string hex = hexString(std::span<const std::uint8_t>(digest));
    return [bytes, hex] { return std::optional<MacReferenceLogits::Resource>({bytes, hex}); };
}

// The callbacks hold `this`, so the recorder must outlive the context and stay where it is.
// cancelWhen is looked up at each call, so a test may replace it after the context was made.
ScenarioContext RecordingContext::context(const std::filesystem::path& working) {
    return ScenarioContext{working, [this](const std::string& line) { logged.push_back(line); },
                           [this](const ScenarioProgress& progress) { reports.push_back(progress); },
                           [this] { return cancelWhen(); }};
}

bool RecordingContext::hasLine(const std::string& line) const {
    return std::find(logged.begin(), logged.end(), line) != logged.end();
}

bool RecordingContext::hasLineStarting(const std::string& prefix) const {
    return std::any_of(logged.begin(), logged.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

// The count includes the descriptor the iterator itself holds on the directory, so compare two
// counts instead of reading one as absolute.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

std::size_t descriptorsOpenUnder(const std::filesystem::path& folder) {
    // /proc shows resolved paths, so the folder is resolved as well. The trailing slash keeps a
    // sibling out: "/tmp/a/" does not match "/tmp/ab/file".
    const std::string prefix = std::filesystem::weakly_canonical(folder).string() + "/";
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        // A descriptor may close between listing and reading, and its entry is then skipped.
        // Sockets and pipes have targets such as "socket:[123]" and do not match.
        if (!error && target.string().starts_with(prefix)) ++count;
    }
    return count;
}

// Only exceptions derived from std::exception become text; anything else passes through to the
// caller.
std::string failureText(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace corvane::scenariotesting
