/*
 * Writes a checkpoint folder piece by piece, then runs the result: the reference loads the folder
 * and decodes the probe prompt from it. Each piece is measured and hashed from disk after its
 * write, so the recorded sizes and digests are those of the stored files. The probe is judged
 * against the margin and gap limits, and the record goes to disk last. The order of steps matters,
 * because the probe needs the written weights and the record needs the probe.
 */
#include "kimi-k3/generator/TinyK3CheckpointGenerator.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "kimi-k3/generator/TinyK3CheckpointFiles.hpp"
#include "kimi-k3/generator/TinyK3TensorPlan.hpp"
#include "kimi-k3/reference/K3ReferenceCheckpoint.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

namespace corvane::k3generator {

namespace {

using nlohmann::json;

// Reads size and hash back from the stored file, so call it only once that write has finished. The
// name stays relative to the folder.
GeneratedFile described(const std::string& folder, const std::string& file) {
    const std::string path = folder + "/" + file;
    return {file, static_cast<std::int64_t>(std::filesystem::file_size(path)), fileSHA256(path)};
}

}  // namespace

std::int64_t GeneratedTinyK3::totalBytes() const {
    std::int64_t total = 0;
    for (const GeneratedFile& file : files) total += file.bytes;
    return total;
}

// Hashes in pieces of at most 4 MiB, so memory use does not grow with the file. An empty file
// gives the digest of no bytes.
std::string fileSHA256(const std::string& path) {
    const int descriptor = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw FileError::fromErrno("open", path, errno);
    SHA256::Hasher hasher;
    std::vector<std::uint8_t> buffer(std::size_t{4} << 20);
    std::uint64_t offset = 0;
    for (;;) {
        const PositionalTransfer transfer = preadFull(descriptor, buffer.data(), buffer.size(), offset);
        // The error number travels in the transfer, so closing first cannot overwrite it.
        if (transfer.errorNumber != 0) {
            ::close(descriptor);
            throw FileError::fromErrno("pread", path, transfer.errorNumber);
        }
        hasher.update(buffer.data(), transfer.bytes);
        offset += transfer.bytes;
        // A short transfer marks the end. A file of exactly 4 MiB fills the buffer once, then
        // needs a second read of 0 bytes to stop.
        if (transfer.bytes < buffer.size()) break;
    }
    ::close(descriptor);
    const SHA256::Digest digest = hasher.finalize();
    return hexString(std::span<const std::uint8_t>(digest));
}

GeneratedTinyK3 generateTinyK3Checkpoint(const std::string& folder, const TinyK3GeneratorOptions& options) {
    // Checked before the folder is created, so refused options leave nothing on disk.
    checkTinyK3GeneratorOptions(options);
    std::filesystem::create_directories(folder);
    GeneratedTinyK3 generated{folder, options, {}, {}, {}};

    // The dumped string is a temporary that lives until the end of this statement, long enough for
    // the view passed here.
    writeFileAtomically(folder + "/config.json", std::string_view(tinyK3ConfigDocument(options.config).dump(2)));
    generated.files.push_back(described(folder, "config.json"));

    writeSafetensors(folder + "/model.safetensors", plannedCheckpointTensors(options));
    generated.files.push_back(described(folder, "model.safetensors"));

    const json manifest = writeTinyK3ExpertUnit(generated.expertFolder(), options);
    const std::string expertPrefix = std::string(tinyK3ExpertFolder) + "/";
    generated.files.push_back(described(folder, expertPrefix + "manifest.json"));
    for (const json& container : manifest.at("containers")) {
        generated.files.push_back(described(folder, expertPrefix + container.at("file").get<std::string>()));
    }

    writeFileAtomically(
        folder + "/tiktoken.model",
        std::string_view(tokenizertesting::joinedLines(tokenizertesting::rankFileLines(options.baseTokens))));
    generated.files.push_back(described(folder, "tiktoken.model"));

    const k3reference::ReferenceRun run = k3reference::runReferenceGreedy(
        k3reference::loadReferenceCheckpoint(folder), options.probePrompt, options.probeDecodeSteps);
    TinyK3Probe& probe = generated.probe;
    probe.greedyIds = run.greedyIds;
    probe.minimumRoutingMargin = run.minimumRoutingMargin;
    probe.minimumTopGap = run.minimumTopGap;
    probe.largestLogitMagnitude = run.largestLogitMagnitude;
    // With no routed layer there is no routing margin to judge, so that test is waived.
    const bool routed = options.config.firstKDenseReplace < options.config.numHiddenLayers;
    // Both comparisons are strict. The gap limit is 10 * 1e-4 of the largest logit, so a magnitude
    // of 20 needs a gap above 0.02. A seed that fails does not throw; the caller must read
    // accepted.
    probe.accepted = (!routed || probe.minimumRoutingMargin > tinyK3MarginFloor) &&
                     probe.minimumTopGap > tinyK3GapFactor * tinyK3LogitTolerance * probe.largestLogitMagnitude;
    const json probeRecord = k3reference::referenceRunJSON(run);

    // The list and the total leave out the record itself, which cannot hold its own hash.
    generated.record = {{"preset", std::string(text(options.preset))},
                        {"seed", options.seed},
                        {"dims", tinyK3ConfigDocument(options.config).at("text_config")},
                        {"base_tokens", options.baseTokens.size()},
                        {"a_log_per_head_dim", options.aLogPerHeadDim},
                        {"kda_gate_rank", options.kdaGateRank},
                        {"experts_per_tile", tinyK3ExpertsPerTile(options.config)},
                        {"probe_prompt", options.probePrompt},
                        {"probe_decode_steps", options.probeDecodeSteps},
                        {"files", generated.files},
                        {"probe",
                         {{"greedy_ids", probe.greedyIds},
                          {"routed_ids", probeRecord.at("routed_ids")},
                          {"minimum_routing_margin", probeRecord.at("minimum_routing_margin")},
                          {"minimum_top_gap", probeRecord.at("minimum_top_gap")},
                          {"largest_logit_magnitude", probeRecord.at("largest_logit_magnitude")},
                          {"accepted", probe.accepted}}},
                        {"total_bytes", generated.totalBytes()}};
    writeFileAtomically(folder + "/generator.json", std::string_view(generated.record.dump(2)));
    return generated;
}

}  // namespace corvane::k3generator
