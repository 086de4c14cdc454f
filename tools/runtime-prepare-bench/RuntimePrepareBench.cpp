// One product runtime preparation per family over its generated verified artifact (Kimi K3 with
// the full 163,584-rank vocabulary, DeepSeek V4 and V4.1 republished under the products' identities, the Qwen4 chat-preset container
// under a local publication; its preparation per turn reuses the cached tokenizer), split
// into hashing (the published tokenizer and configuration read through the runtime authority and
// hashed), parsing (vocabulary and configuration built from those bytes) and inspection, with the
// whole preparation per turn, beside `openssl dgst -sha256` of the same files in the same run.
// Medians of the repetitions; prints one JSON document.
//
// Usage: runtime-prepare-bench [repetitions]   (default 5)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "platform/device/Sysctl.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "run-control/runtimes/DeepSeekV41ProductRuntime.hpp"
#include "run-control/runtimes/DeepSeekV41ProductTokenizer.hpp"
#include "run-control/runtimes/DeepSeekV4ProductRuntime.hpp"
#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"
#include "run-control/runtimes/K3ProductRuntime.hpp"
#include "run-control/runtimes/K3ProductTokenizer.hpp"
#include "run-control/runtimes/PublishedArtifactFile.hpp"
#include "run-control/runtimes/Qwen4ProductRuntime.hpp"
#include "run-control/testing/DeepSeekV41ProductArtifact.hpp"
#include "run-control/testing/DeepSeekV4ProductArtifact.hpp"
#include "run-control/testing/K3ProductArtifact.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "tools/support/HelpOption.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// Name is relative because opensslSeconds changes into the folder first; main creates the file in
// the scratch folder before a family is benchmarked.
const std::string emptyFile = "empty";
// Used both to build the repeated file list and to divide its time in figuresJSON, so the two
// always agree.
constexpr int anchorRepeats = 16;

// Repeats the whole list in order rather than file by file: {a, b} becomes a, b, a, b and so on,
// 32 entries in all. openssl then hashes the set 16 times within one process.
std::vector<std::string> repeated(const std::vector<std::string>& files) {
    std::vector<std::string> list;
    for (int i = 0; i < anchorRepeats; ++i) list.insert(list.end(), files.begin(), files.end());
    return list;
}

// Takes its argument by value, so sorting leaves the caller's samples in run order. The list must
// not be empty, since n / 2 - 1 would wrap around; main keeps repetitions at 1 or more. An even
// count averages the middle pair: {3, 1, 10, 2} sorts to 1, 2, 3, 10 and gives 2.5.
double benchMedian(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs the body once. An exception passes straight through, so a step that fails adds no sample
// and ends the run in main's handler.
double timed(const std::function<void()>& body) {
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    body();
    return MonotonicClock::secondsSince(start);
}

// The wall time of one `openssl dgst -sha256` over the files (paths relative to `folder`).
double opensslSeconds(const fs::path& folder, const std::vector<std::string>& files) {
    // The quotes keep paths with spaces whole, and && turns a failed cd into a failed command
    // instead of hashing in the wrong folder.
    std::string command = "cd '" + folder.string() + "' && openssl dgst -sha256 -r";
    for (const auto& file : files) command += " '" + file + "'";
    command += " > /dev/null";
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    // std::system goes through a shell, so the measured time covers starting the shell and openssl
    // as well as hashing. The empty-file run has the same cost, which is why it can be subtracted
    // later. A non-zero status throws, keeping the time of a failed command out of the medians.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
    return MonotonicClock::secondsSince(start);
}

// Times are in seconds, with one entry per repetition in each list; hashedBytes is the size of one
// pass over the hashed files and does not grow with repetitions.
struct FamilyFigures {
    std::vector<double> hashing, parsing, inspection, preparation, anchor, anchorStartup, anchorRepeated;
    std::uint64_t hashedBytes = 0;
};

// Reduces the samples to medians. The ratios compare medians with medians, not the runs pair by
// pair.
nlohmann::json figuresJSON(const std::string& model, const FamilyFigures& f) {
    const double hashing = benchMedian(f.hashing);
    const double anchor = benchMedian(f.anchor);
    // The files listed anchorRepeats times in one process, less the start of the process, per pass:
    // openssl's hashing of the files without its start-up.
    const double perPass = std::max(0.0, benchMedian(f.anchorRepeated) - benchMedian(f.anchorStartup)) / anchorRepeats;
    // Worked example for perPass: a repeated median of 0.50 s and a start-up median of 0.02 s give
    // (0.50 - 0.02) / 16 = 0.03 s. For tiny files noise can make the start-up the larger of the
    // two; the clamp then gives 0, and the ratio is reported as 0.0 instead of dividing by zero.
    return {{"model", model},
            {"hashedBytes", f.hashedBytes},
            {"hashingSeconds", hashing},
            {"parsingSeconds", benchMedian(f.parsing)},
            {"inspectionSeconds", benchMedian(f.inspection)},
            {"preparationSeconds", benchMedian(f.preparation)},
            {"opensslSeconds", anchor},
            // The same command over one empty file: the share of the anchor that is process start.
            {"opensslEmptyFileSeconds", benchMedian(f.anchorStartup)},
            {"hashingOverOpenSSL", anchor > 0 ? hashing / anchor : 0.0},
            {"opensslHashingSecondsPerPass", perPass},
            {"hashingOverOpenSSLHashing", perPass > 0 ? hashing / perPass : 0.0}};
}

// Builds a published artifact in a temporary folder, then times the stages separately on it. Setup
// stays outside the timed calls, and the folder object must live until the loop ends because the
// reference and openssl both use its files.
FamilyFigures benchK3(int repetitions, const fs::path& scratch) {
    const k3generator::PublishedTinyK3 model = k3generator::cachedPublishedUnitTinyK3();
    TemporaryFolder location{"corvane-prepare-bench-k3-"};
    const fs::path artifact = fs::path(location.path()) / "k3";
    // Works on a copy because the next step writes tokenizer files into the folder, which would
    // otherwise change the cached model.
    testing_support::copyTestArtifact(fs::path(model.checkpoint.folder) / k3generator::plainArtifactFolder, artifact);
    // The returned index carries the file name, size and digest of the tokenizer just written; the
    // reference and the reads below depend on these matching the files on disk.
    const ArtifactIndexIdentity index =
        runtimetesting::writeK3TokenizerFiles(artifact.string(), runtimetesting::k3ProductRankFileText(), false);
    const ArtifactReference reference = runtimetesting::k3ArtifactReference(location.path(), {"k3"}, index, false);
    const ArtifactTokenizerIdentity& tokenizer = *index.tokenizer;
    // One runtime serves all repetitions, so whatever it retains between calls is carried from one
    // timed preparation to the next.
    const ModelRuntime runtime = makeK3Runtime(false, scratch);

    FamilyFigures figures;
    figures.hashedBytes = tokenizer.bytes;
    for (int i = 0; i < repetitions; ++i) {
        // Declared outside the timed bodies so that the hashing step fills it and the parsing step
        // reuses it; parsing time therefore contains no file access.
        std::vector<std::uint8_t> bytes;
        figures.hashing.push_back(timed([&] {
            bytes = readPublishedArtifactFile(*reference.runtimeAuthority, tokenizer.file, tokenizer.bytes,
                                              tokenizer.sha256, K3ProductTokenizer::rankFileReadLimit);
        }));
        // The time includes turning the bytes into text and destroying the vocabulary, as the
        // temporary dies inside the timed body.
        figures.parsing.push_back(timed([&] { (void)TikTokenVocabulary(textOf(bytes)); }));
        // Inspection and preparation start from the reference, not from the bytes read above, so
        // their times stand alone and are not meant to be added to hashing and parsing.
        figures.inspection.push_back(timed([&] { (void)inspectK3Artifact(reference, false, scratch); }));
        figures.preparation.push_back(
            timed([&] { (void)runtime.preparation(reference, Conversation{}, std::nullopt); }));
        figures.anchor.push_back(opensslSeconds(artifact, {tokenizer.file}));
        figures.anchorRepeated.push_back(opensslSeconds(artifact, repeated({tokenizer.file})));
        // Sampled in every repetition, next to the runs it is subtracted from, so that a change in
        // machine load affects both.
        figures.anchorStartup.push_back(opensslSeconds(scratch, {emptyFile}));
    }
    return figures;
}

// What differs between the DeepSeek families: their artifact, runtime, read limits and parsers.
struct DeepSeekBenchFamily {
    // Working folder for openssl; the file names in the two identities are relative to it. The
    // struct is filled by position in benchV4 and benchV41, so reordering fields means reordering
    // both lists.
    fs::path folder;
    ArtifactReference reference;
    ArtifactTokenizerIdentity tokenizer;
    ArtifactConfigurationIdentity configuration;
    std::uint64_t tokenizerReadLimit = 0;
    std::uint64_t configurationReadLimit = 0;
    // Receives a view of text that lives just for the duration of the call, so a parser must not
    // keep it.
    std::function<void(std::string_view configuration)> parseConfiguration;
    // This callback and prepare capture locals of the calling function by reference. That holds
    // because benchDeepSeek runs to completion before its caller returns.
    std::function<void()> inspect;
    std::function<void()> prepare;
};

// The tokenizer and configuration hashed, the vocabulary and configuration parsed, the inspection
// and the whole preparation, beside openssl over the same two files.
FamilyFigures benchDeepSeek(int repetitions, const fs::path& scratch, const DeepSeekBenchFamily& family) {
    const ArtifactTokenizerIdentity& tokenizer = family.tokenizer;
    const ArtifactConfigurationIdentity& configuration = family.configuration;
    const ArtifactRuntimeAuthority& authority = *family.reference.runtimeAuthority;
    FamilyFigures figures;
    // Both files count here, matching the two that are read in the hashing step and handed to
    // openssl.
    figures.hashedBytes = tokenizer.bytes + configuration.bytes;
    for (int i = 0; i < repetitions; ++i) {
        std::vector<std::uint8_t> tokenizerBytes, configurationBytes;
        figures.hashing.push_back(timed([&] {
            // Two reads make one sample, each checked against its own published size and digest
            // and bounded by its own limit.
            tokenizerBytes = readPublishedArtifactFile(authority, tokenizer.file, tokenizer.bytes, tokenizer.sha256,
                                                       family.tokenizerReadLimit);
            configurationBytes = readPublishedArtifactFile(authority, configuration.file, configuration.bytes,
                                                           configuration.sha256, family.configurationReadLimit);
        }));
        // Both families share this vocabulary parser; the configuration parser is what varies,
        // through the callback.
        figures.parsing.push_back(timed([&] {
            (void)DeepSeekV4Vocabulary(textOf(tokenizerBytes));
            family.parseConfiguration(textOf(configurationBytes));
        }));
        figures.inspection.push_back(timed(family.inspect));
        figures.preparation.push_back(timed(family.prepare));
        // Passing both files to one process charges its start-up once, as the single empty-file
        // run does. The repeated form lists 32 names, the pair 16 times over.
        figures.anchor.push_back(opensslSeconds(family.folder, {tokenizer.file, configuration.file}));
        figures.anchorRepeated.push_back(opensslSeconds(family.folder, repeated({tokenizer.file, configuration.file})));
        figures.anchorStartup.push_back(opensslSeconds(scratch, {emptyFile}));
    }
    return figures;
}

// Declared in order of dependence: the artifact comes first and so is destroyed last, after the
// reference and runtime that were made from it.
FamilyFigures benchV4(int repetitions, const fs::path& scratch) {
    const runtimetesting::V4ProductArtifact artifact;
    const ArtifactReference reference = artifact.reference();
    const ModelRuntime runtime = makeDeepSeekV4Runtime();
    return benchDeepSeek(
        repetitions, scratch,
        {artifact.folder, reference, *artifact.index.tokenizer, *artifact.index.configuration,
         DeepSeekV4ProductTokenizer::tokenizerReadLimit, DeepSeekV4ProductTokenizer::configurationReadLimit,
         [](std::string_view text) { (void)DeepSeekV4Config::fromData(text); },
         [&] { (void)inspectDeepSeekV4Artifact(reference); },
         [&] { (void)runtime.preparation(reference, Conversation{}, std::nullopt); }});
}

// Follows benchV4 with two differences: the configuration parser also needs the arguments
// document, and the conversation holds one message. Preparation times of the two families are
// therefore not taken over equal input.
FamilyFigures benchV41(int repetitions, const fs::path& scratch) {
    const runtimetesting::V41ProductArtifact artifact;
    const ArtifactReference reference = artifact.reference();
    const ModelRuntime runtime = makeDeepSeekV41Runtime();
    // The arguments document has no published digest: it is parsed, not hashed.
    const std::vector<std::uint8_t> arguments = reference.runtimeAuthority->openFile("inference-config.json")
                                                    ->readAll(DeepSeekV41ProductTokenizer::documentReadLimit);
    Conversation conversation;
    Message first;
    first.text = "hello";
    conversation.messages = {first};
    // The arguments were read once, before timing began, but their conversion to text happens
    // inside the parser callback and so counts as parsing.
    return benchDeepSeek(
        repetitions, scratch,
        {artifact.folder, reference, *artifact.index.tokenizer, *artifact.index.configuration,
         DeepSeekV41ProductTokenizer::tokenizerReadLimit, DeepSeekV41ProductTokenizer::documentReadLimit,
         [&](std::string_view text) { (void)DeepSeekV41Config::fromData(textOf(arguments), text); },
         [&] { (void)inspectDeepSeekV41Artifact(reference); },
         [&] { (void)runtime.preparation(reference, conversation, std::nullopt); }});
}

// Keeps its own loop rather than using benchDeepSeek because it hashes and parses a tokenizer
// alone, with no configuration file.
FamilyFigures benchQwen4(int repetitions, const fs::path& scratch) {
    const qwen4runtesting::Tree tree(qwen4runtesting::chatPresetTree());
    const Qwen4RunSettings run = tree.settings(std::nullopt);
    const Qwen4RuntimeSettings settings{run.source, run.publication, run.rankFile};
    // The same runtime must serve the untimed preparation before the loop and the timed ones in
    // it; a new runtime per turn would bring the first-time tokenizer work back into the samples.
    const ModelRuntime runtime = makeQwen4Runtime(settings);
    ArtifactReference reference;
    reference.root = tree.authority->rootURL();
    reference.runtimeAuthority = tree.authority;
    // Refers into the evidence held by the tree's authority, so the tree has to outlive the loop.
    const ArtifactTokenizerIdentity& tokenizer = *tree.authority->evidence().index.tokenizer;
    Conversation conversation;
    Message first;
    first.text = "hello";
    conversation.messages = {first};
    (void)runtime.preparation(reference, conversation, std::nullopt);

    FamilyFigures figures;
    figures.hashedBytes = tokenizer.bytes;
    const fs::path folder = tree.location / "qwen4";
    for (int i = 0; i < repetitions; ++i) {
        std::vector<std::uint8_t> bytes;
        figures.hashing.push_back(timed([&] {
            bytes = readPublishedArtifactFile(*tree.authority, tokenizer.file, tokenizer.bytes, tokenizer.sha256,
                                              Qwen4ProductArtifact::tokenizerByteLimit);
        }));
        // Builds a fresh tokenizer each time, unlike the preparation below, which reuses the
        // cached one. Parsing can therefore take longer than a whole preparation.
        figures.parsing.push_back(timed([&] { (void)Qwen4Tokenizer(textOf(bytes)); }));
        figures.inspection.push_back(timed([&] { (void)inspectQwen4Artifact(reference, settings); }));
        figures.preparation.push_back(timed([&] { (void)runtime.preparation(reference, conversation, std::nullopt); }));
        figures.anchor.push_back(opensslSeconds(folder, {tokenizer.file}));
        figures.anchorRepeated.push_back(opensslSeconds(folder, repeated({tokenizer.file})));
        figures.anchorStartup.push_back(opensslSeconds(scratch, {emptyFile}));
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: runtime-prepare-bench\n  Times one product runtime preparation per family over its "
                     "generated artifact; takes no options.\n";
        return 0;
    }
    try {
        // Zero and negative counts become 1, so each median has a sample. Text that is not a
        // number makes std::stoi throw, which ends in the handler below with exit code 1.
        const int repetitions = argc > 1 ? std::max(1, std::stoi(argv[1])) : 5;
        TemporaryFolder scratch{"corvane-prepare-bench-scratch-"};
        // Has to come before the report, whose construction runs the benchmarks that hash this
        // file.
        writeFileAtomically(scratch.path() + "/" + emptyFile, std::string_view());
        // Building this value does the work: the braces evaluate left to right, so the families
        // run one after another, never at once. An exception in one family drops the whole report,
        // and nothing partial is printed.
        const nlohmann::json report{{"bench", "runtime-prepare"},
                                    {"cpu", Sysctl::string("machdep.cpu.brand_string").value_or("unknown")},
                                    {"repetitions", repetitions},
                                    {"anchor", "openssl dgst -sha256 of the same files, wall time of the process"},
                                    {"families",
                                     {figuresJSON("kimi-k3", benchK3(repetitions, scratch.path())),
                                      figuresJSON("deepseek-v4-flash", benchV4(repetitions, scratch.path())),
                                      figuresJSON("deepseek-v41-flash", benchV41(repetitions, scratch.path())),
                                      figuresJSON("qwen4-35b-a3b", benchQwen4(repetitions, scratch.path()))}}};
        // The replace handler substitutes invalid UTF-8, for example in the processor name, where
        // the default would throw after all the measuring is done.
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    } catch (const std::exception& error) {
        // Goes to stderr so that stdout holds the JSON document or nothing.
        std::cerr << "runtime-prepare-bench: " << error.what() << "\n";
        return 1;
    }
}
