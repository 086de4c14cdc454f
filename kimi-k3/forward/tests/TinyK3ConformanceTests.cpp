// The tiny K3 model over a generated checkpoint against the independent float64 reference reading
// the same files: logits, greedy ids and routed ids with the resident backend; prefill and decode against a rerun; expanded against absorbed MLA; the logit chunk
// size; each captured tensor against the reference's intermediates.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/testing/ResidentRoutedExpertBackend.hpp"
#include "kimi-k3/forward/testing/K3ActivationCapture.hpp"
#include "kimi-k3/forward/testing/TinyK3Model.hpp"
#include "kimi-k3/generator/TinyK3CheckpointGenerator.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/reference/K3ReferenceCheckpoint.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {
namespace {

using k3generator::tinyK3LogitTolerance;

constexpr std::uint64_t conformanceSeed = 1;  // the unit preset's probe accepts it
// One prefill plus eight decode steps make nine forwards, and each forward yields one greedy id,
// so both the captures and the ids of a run have nine entries.
constexpr std::int64_t decodeSteps = 8;

// The checkpoint is generated once per build tree and only read.
struct Generated {
    // Members are initialised in the order they are declared. The config, the containers and the
    // reference run all read paths or options from the checkpoint, so it has to stay first.
    k3generator::GeneratedTinyK3 checkpoint;
    TinyK3Config config;
    std::shared_ptr<const RoutedExpertContainers> containers;
    k3reference::ReferenceRun reference;

    Generated()
        : checkpoint(k3generator::cachedTinyK3Checkpoint(
              k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::unit, conformanceSeed))),
          config(TinyK3Config::fromDirectory(checkpoint.folder)),
          containers(
              std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(checkpoint.expertFolder()))),
          reference(k3reference::runReferenceGreedy(k3reference::loadReferenceCheckpoint(checkpoint.folder),
                                                    checkpoint.options.probePrompt, decodeSteps, true)) {}
    const std::vector<std::int64_t>& prompt() const { return checkpoint.options.probePrompt; }
};

// The first caller pays for loading the checkpoint and for the reference run, and later tests in
// the process share the result. The object is never deleted, so references into it stay valid
// until the process exits.
const Generated& generated() {
    static const Generated* instance = new Generated();
    return *instance;
}

// Every forward's logits, in order, as the SHA-256 of their float32 bytes.
std::string logitsDigest(const std::vector<TinyK3Capture>& captures) {
    SHA256::Hasher hasher;
    // The size is in bytes, four per float32. Captures are hashed back to back, so the digest
    // covers bit patterns: even a zero with the other sign changes it, which a tolerance would let
    // through.
    for (const TinyK3Capture& capture : captures) hasher.update(capture.logits.data(), capture.logits.size() * 4);
    const SHA256::Digest digest = hasher.finalize();
    return hexString(std::span<const std::uint8_t>(digest));
}

struct GreedyRun {
    std::vector<TinyK3Capture> captures;
    std::vector<std::int64_t> ids;
};

// Every call builds new weights and a new model, so a setting made by one run cannot reach the
// next. The backend is only borrowed and must outlive the call.
GreedyRun generate(RoutedExpertTiles& backend, const std::function<void(TinyK3Model&)>& adjust = {}) {
    const Generated& g = generated();
    TinyK3Weights weights(g.checkpoint.folder, g.config);
    TinyK3Model model(g.config, weights, backend);
    // An empty function tests as false, so callers without an adjustment get the model's defaults.
    // The hook runs before the first forward, so its setting holds for prefill and decode alike.
    if (adjust) adjust(model);
    auto [captures, ids] = model.generate(g.prompt(), decodeSteps);
    // Structured bindings are not moved implicitly into a braced return, so without the explicit
    // moves the logits of all nine forwards would be copied.
    return {std::move(captures), std::move(ids)};
}

GreedyRun residentRun() {
    ResidentRoutedExpertBackend backend(generated().containers, 1);
    return generate(backend);
}

// This is the scale for relative tolerances. An empty vector gives 0.
double largestMagnitude(const std::vector<double>& values) {
    double largest = 0;
    for (const double v : values) largest = std::fmax(largest, std::fabs(v));
    return largest;
}

TEST(TinyK3Conformance, ResidentLogitsGreedyAndRoutedIdsMatchTheReference) {
    const Generated& g = generated();
    const GreedyRun run = residentRun();
    // This must stop the test on a mismatch, since the loop below uses the step to index the
    // reference logits and routed ids.
    ASSERT_EQ(run.captures.size(), static_cast<std::size_t>(decodeSteps + 1));
    EXPECT_EQ(run.ids, g.reference.greedyIds);
    double worst = 0;
    for (std::size_t step = 0; step < run.captures.size(); ++step) {
        const std::vector<double>& expected = g.reference.logits[step];
        const std::vector<float>& actual = run.captures[step].logits;
        ASSERT_EQ(actual.size(), expected.size());
        // The tolerance is relative to the largest reference logit of the same forward, not to
        // each logit, so values near zero are not held to their own relative precision. If the
        // largest were 20, a logit of 0.01 could still be off by 20 times the tolerance.
        const double scale = largestMagnitude(expected);
        double largestDifference = 0;
        for (std::size_t j = 0; j < actual.size(); ++j) {
            // The float32 logit is widened to double before the subtraction, so the comparison
            // itself adds no float32 rounding.
            largestDifference = std::fmax(largestDifference, std::fabs(actual[j] - expected[j]));
        }
        worst = std::fmax(worst, largestDifference / scale);
        EXPECT_LE(largestDifference, tinyK3LogitTolerance * scale) << "forward " << step;
        // Routed ids are discrete, so they must agree exactly and in the same order. A different
        // expert choice is reported here even when the logits stay within tolerance.
        EXPECT_EQ(run.captures[step].routerTopKIds, g.reference.routedIds[step]) << "forward " << step;
    }
    RecordProperty("largest_relative_logit_difference", std::to_string(worst));
    std::cout << "largest |logit - reference| / max |reference logit|: " << worst << "\n";
}

// The bound is relative to the largest expected magnitude; if all expected values are zero, it
// demands exact equality. A failed assertion leaves only this helper, so the calling test carries
// on with its next comparison.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, double relative,
                const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    double scale = 0;
    for (const float v : expected) scale = std::fmax(scale, std::fabs(v));
    for (std::size_t j = 0; j < actual.size(); ++j) {
        ASSERT_LE(std::fabs(actual[j] - expected[j]), relative * scale) << what << " logit " << j;
    }
}

// Feeds the prompt and the generated ids through one forward from an empty state. It must end
// where the incremental run ended, which shows that the state carried between decode steps loses
// nothing that the last position needs.
TEST(TinyK3Conformance, PrefillAndDecodeEqualRerunningTheWholeSequence) {
    const Generated& g = generated();
    const GreedyRun run = residentRun();
    ResidentRoutedExpertBackend backend(g.containers, 1);
    TinyK3Weights weights(g.checkpoint.folder, g.config);
    TinyK3Model model(g.config, weights, backend);
    std::vector<std::int64_t> sequence = g.prompt();
    // The last id is left out because it is the output of the last forward and was never fed back.
    // Of nine ids, eight are appended, and the rerun has to predict the ninth itself.
    sequence.insert(sequence.end(), run.ids.begin(), run.ids.end() - 1);
    TinyK3State state;
    const TinyK3Capture whole = model.forward(sequence, state);
    EXPECT_EQ(whole.greedyTokenId, run.ids.back());
    expectNear(whole.logits, run.captures.back().logits, 1e-5, "rerun");
}

// Runs the same generation through both attention forms. Ids must be equal, while logits may
// differ by a relative 1e-5, since the two forms need not round alike.
TEST(TinyK3Conformance, ExpandedMLAEqualsAbsorbed) {
    ResidentRoutedExpertBackend backend(generated().containers, 1);
    const GreedyRun expanded =
        generate(backend, [](TinyK3Model& m) { m.model.useExpandedMLAReferenceForTesting = true; });
    const GreedyRun absorbed = residentRun();
    EXPECT_EQ(expanded.ids, absorbed.ids);
    for (std::size_t step = 0; step < absorbed.captures.size(); ++step) {
        expectNear(expanded.captures[step].logits, absorbed.captures[step].logits, 1e-5,
                   "forward " + std::to_string(step));
    }
}

// Splitting the output head into chunks of rows may change only how the work is divided, so this
// compares digests and allows no tolerance. The baseline keeps the model's default chunk size.
TEST(TinyK3Conformance, TheLogitChunkRowsLeaveTheLogitsIdentical) {
    const std::string whole = logitsDigest(residentRun().captures);
    for (const std::int64_t rows : {1, 7, 16384}) {
        ResidentRoutedExpertBackend backend(generated().containers, 1);
        const GreedyRun chunked = generate(backend, [rows](TinyK3Model& m) { m.setLogitChunkRows(rows); });
        EXPECT_EQ(logitsDigest(chunked.captures), whole) << rows << " rows per chunk";
    }
}

// ---- captures against the reference's intermediates ----------------------------------------------

struct Npy {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// Reads a version 1.0 little-endian float32 C-order NumPy file.
Npy readNpy(const std::string& path) {
    const std::string bytes = readWholeFile(path, testFileCap);
    EXPECT_GE(bytes.size(), 10u);
    // The explicit length of 8 is needed because the version ends in a zero byte, where a plain C
    // string would stop.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // The header length is a little-endian 16-bit number. The casts keep bytes of 0x80 and above
    // from being sign-extended where char is signed. Bytes 0x76 0x00 give 118, so the data starts
    // at 10 + 118 = 128.
    const std::size_t headerLength =
        static_cast<std::uint8_t>(bytes[8]) | static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[9])) << 8;
    const std::string header = bytes.substr(10, headerLength);
    EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos) << path;
    EXPECT_NE(header.find("'fortran_order': False"), std::string::npos) << path;
    Npy npy;
    // Ten is the length of the searched text, which puts the position just after the opening
    // bracket.
    const std::size_t open = header.find("'shape': (") + 10;
    const std::size_t close = header.find(')', open);
    std::size_t position = open;
    // For "(5, 32), }" the first pass reads 5. The second finds the comma after the bracket and
    // hands " 32)" to stoll, which skips the space and stops at the bracket. For "(5,)" the
    // position equals the closing bracket after one pass, giving one dimension.
    while (position < close) {
        const std::size_t comma = header.find(',', position);
        npy.shape.push_back(std::stoll(header.substr(position, comma - position)));
        position = comma + 1;
    }
    const std::size_t data = 10 + headerLength;
    // The count comes from the file's size and not from the parsed shape, so the caller checks
    // shape and value count separately.
    npy.values.resize((bytes.size() - data) / 4);
    std::memcpy(npy.values.data(), bytes.data() + data, npy.values.size() * 4);
    return npy;
}

TEST(TinyK3Conformance, CapturedTensorsMatchTheReferenceIntermediates) {
    const Generated& g = generated();
    // Declared before the capture that writes into it, so the folder is destroyed after the
    // capture.
    const TemporaryFolder captureFolder("tiny-k3-capture-");
    std::set<std::int64_t> layers;
    for (std::int64_t i = 0; i < g.config.numHiddenLayers; ++i) layers.insert(i);
    K3ActivationCapture capture(captureFolder.path(), layers);
    ResidentRoutedExpertBackend backend(g.containers, 1);
    TinyK3Weights weights(g.checkpoint.folder, g.config);
    TinyK3Model model(g.config, weights, backend);
    model.model.activationSink = &capture;
    TinyK3State state;
    (void)model.forward(g.prompt(), state);

    // The first entry belongs to the reference's prefill, the same prompt-only forward that ran
    // above.
    const std::map<std::string, k3reference::Matrix>& expected = g.reference.intermediates.front();
    // Captures without a reference entry are skipped silently, so renamed tensors could leave
    // nothing compared and still pass. The final count of 11 * 4 - 2 = 42 prevents that.
    int compared = 0;
    for (const K3ActivationCapture::Entry& entry : capture.entries()) {
        const std::string key = entry.file.substr(0, entry.file.size() - 4);  // without ".npy"
        const auto found = expected.find(key);
        if (found == expected.end()) continue;  // the operators' internals have no reference twin here
        const Npy npy = readNpy(captureFolder.file(entry.file));
        EXPECT_EQ(npy.shape, entry.shape) << key;
        const k3reference::Matrix& reference = found->second;
        ASSERT_EQ(npy.values.size(), reference.values.size()) << key;
        // The floor keeps the scale above zero when a reference tensor is all zeros.
        const double scale = std::fmax(largestMagnitude(reference.values), 1e-30);
        double largestDifference = 0;
        for (std::size_t j = 0; j < npy.values.size(); ++j) {
            largestDifference = std::fmax(largestDifference, std::fabs(npy.values[j] - reference.values[j]));
        }
        EXPECT_LE(largestDifference, tinyK3LogitTolerance * scale) << key;
        ++compared;
    }
    // Eleven named tensors per layer, less the pre-attention mix of layer 0, which has no block yet.
    EXPECT_EQ(compared, 11 * 4 - 2);
}

}  // namespace
}  // namespace corvane
