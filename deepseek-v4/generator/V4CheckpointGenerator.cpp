/*
 * Turns a set of options into a checkpoint folder and a JSON record describing it. The tensor plan
 * comes first and drives the size forecast, the safetensors header and the payload, so the three
 * agree on order and byte counts. Config, tokenizer, license and weights are then written in turn,
 * and each write returns the name, size and digest that go into the record. The reference probe
 * runs over the written folder, so it can only come after them. The record itself is saved last.
 */
#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"

#include <cerrno>
#include <cmath>
#include <filesystem>

#include <sys/statvfs.h>

#include "deepseek-v4/generator/V4GeneratorError.hpp"
#include "deepseek-v4/generator/V4TensorPlan.hpp"
#include "deepseek-v4/reference/V4ReferenceModel.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane::v4generator {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Room left beside the checkpoint on its file system.
constexpr std::int64_t freeSpaceReserve = std::int64_t{64} << 20;

// Hashes a buffer that is already whole in memory; HashingWriter below reaches the same kind of
// digest piece by piece.
std::string digestOf(std::span<const std::uint8_t> bytes) {
    SHA256::Hasher hasher;
    hasher.update(bytes.data(), bytes.size());
    const SHA256::Digest digest = hasher.finalize();
    return hexString(std::span<const std::uint8_t>(digest));
}

// Size and digest are taken from the text in memory, not read back from disk. The size counts
// bytes, so a multi-byte UTF-8 character counts more than once.
V4GeneratedFile writeText(const std::string& folder, const std::string& file, const std::string& text) {
    writeFileAtomically(folder + "/" + file, std::string_view(text));
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    return {file, static_cast<std::int64_t>(text.size()), digestOf({data, text.size()})};
}

// Offsets count from the start of the data section, not of the file, and run without gaps in plan
// order: an F32 tensor of shape {3} followed by a BF16 tensor of shape {64} gets [0, 12] and [12,
// 140]. The json type sorts its keys, so the text lists tensors by name while the offsets still
// follow the plan. Payloads must therefore be written in the order of `tensors`.
std::string safetensorsHeader(const std::vector<PlannedV4Tensor>& tensors) {
    json header = json::object();
    std::int64_t offset = 0;
    for (const PlannedV4Tensor& tensor : tensors) {
        const auto end = checkedAdd(offset, tensor.byteCount());
        if (!end) throw V4GeneratorError("model.safetensors overflows Int bytes");
        header[tensor.name] = {{"dtype", tensor.dtype}, {"shape", tensor.shape}, {"data_offsets", {offset, *end}}};
        offset = *end;
    }
    header["__metadata__"] = {{"format", "pt"}};
    std::string text = header.dump();
    // JSON ignores trailing spaces, so they pad the text to a multiple of 8, and with the 8-byte
    // length prefix the data section starts 8-byte aligned. A text of 1021 bytes gets 3 spaces;
    // one of 1024 gets none, because the outer % 8 turns 8 into 0.
    text.append((8 - text.size() % 8) % 8, ' ');
    return text;
}

// Appends pieces to a replacement file and hashes each in the same pass, so a large checkpoint is
// neither held whole in memory nor read again for its digest. The pieces must arrive in file
// order, since the hash depends on it. commit is the last call: it renames the file and finalizes
// the hasher.
class HashingWriter {
public:
    explicit HashingWriter(const std::string& path) : path_(path), replacement_(path) {}

    void write(std::span<const std::uint8_t> bytes) {
        const PositionalTransfer transfer = pwriteFull(replacement_.descriptor(), bytes.data(), bytes.size(), offset_);
        if (transfer.errorNumber != 0) throw FileError::fromErrno("pwrite", path_, transfer.errorNumber);
        // A transfer that stops short without an error number is reported as a full disk.
        if (transfer.bytes != bytes.size()) throw FileError::fromErrno("pwrite", path_, ENOSPC);
        // Hash and offset advance only after the whole piece is on file, so both describe the same
        // bytes.
        hasher_.update(bytes.data(), bytes.size());
        offset_ += bytes.size();
    }

    // Renames the file into place; returns its size and digest.
    std::pair<std::int64_t, std::string> commit() {
        replacement_.commit();
        const SHA256::Digest digest = hasher_.finalize();
        return {static_cast<std::int64_t>(offset_), hexString(std::span<const std::uint8_t>(digest))};
    }

private:
    std::string path_;
    AtomicReplacement replacement_;
    SHA256::Hasher hasher_;
    // Position of the next piece and, at commit, the size of the file.
    std::uint64_t offset_ = 0;
};

// Lays the file out as an 8-byte header length, the header, then the payloads in plan order.
// Tensor bytes are generated one tensor at a time, so memory use follows the largest tensor rather
// than the whole checkpoint.
V4GeneratedFile writeSafetensors(const std::string& folder, const V4TinyGeneratorOptions& options,
                                 const std::vector<PlannedV4Tensor>& tensors) {
    const std::string file = "model.safetensors";
    HashingWriter writer(folder + "/" + file);
    const std::string header = safetensorsHeader(tensors);
    std::uint8_t length[8];
    // Shifting writes the length little-endian whatever the host's byte order: 1024 becomes 0, 4
    // and six zero bytes. The length includes the padding spaces of the header.
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(header.size()) >> (8 * i));
    writer.write(length);
    writer.write({reinterpret_cast<const std::uint8_t*>(header.data()), header.size()});
    // Each payload must be exactly byteCount() long, because the header's offsets were summed from
    // those counts before any payload existed.
    for (const PlannedV4Tensor& tensor : tensors) writer.write(plannedV4TensorBytes(options, tensor));
    const auto [bytes, sha256] = writer.commit();
    return {file, bytes, sha256};
}

void requireFreeSpace(const std::string& folder, std::int64_t bytes) {
    struct statvfs status {};
    if (::statvfs(folder.c_str(), &status) != 0) throw FileError::fromErrno("statvfs", folder, errno);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. If the product
    // overflows, `available` is empty and the space counts as sufficient.
    const auto available =
        checkedMultiply(static_cast<std::int64_t>(status.f_bavail), static_cast<std::int64_t>(status.f_frsize));
    const auto needed = checkedAdd(bytes, freeSpaceReserve);
    // An overflowing need is refused outright. Otherwise a checkpoint of 1000000 bytes asks for
    // 68108864, the reserve included.
    if (!needed || (available && *available < *needed)) {
        throw V4GeneratorError("the checkpoint needs " + std::to_string(bytes) + " bytes plus " +
                               std::to_string(freeSpaceReserve) + " spare, but " + folder + " has " +
                               std::to_string(available.value_or(0)) + " bytes free");
    }
}

}  // namespace

// Values from `d` and `options` vary, while the literals are the fixed recipe. The
// weight_block_size of 128 by 128 has to match the block used by encodeBlockFP8. The original
// position limit is a quarter of the maximum but at least 1: 4096 gives 1024, and 3 gives 1
// instead of 0.
ordered_json v4TinyConfigDocument(const V4TinyGeneratorOptions& options) {
    const V4TinyDimensions& d = options.dimensions;
    // The ordered type keeps the keys in the order listed here, so moving a line changes the bytes
    // and digest of config.json.
    return ordered_json{
        {"architectures", {"DeepseekV4ForCausalLM"}},
        {"model_type", "deepseek_v4"},
        {"attention_bias", false},
        {"attention_dropout", 0.0},
        {"hidden_act", "silu"},
        {"hidden_size", d.hiddenSize},
        {"vocab_size", options.vocabularySize()},
        {"num_hidden_layers", d.layers},
        {"num_nextn_predict_layers", 0},
        {"num_hash_layers", d.hashLayers},
        {"num_attention_heads", d.attentionHeads},
        {"num_key_value_heads", 1},
        {"head_dim", d.headDimension},
        {"q_lora_rank", d.queryRank},
        {"qk_rope_head_dim", d.ropeHeadDimension},
        {"o_groups", d.outputGroups},
        {"o_lora_rank", d.outputRank},
        {"sliding_window", d.slidingWindow},
        {"compress_ratios", d.compressionRatios},
        {"compress_rope_theta", 160000},
        {"index_n_heads", d.indexHeads},
        {"index_head_dim", d.indexHeadDimension},
        {"index_topk", d.indexTopK},
        {"n_routed_experts", d.routedExperts},
        {"num_experts_per_tok", d.expertsPerToken},
        {"n_shared_experts", 1},
        {"moe_intermediate_size", d.expertInner},
        {"norm_topk_prob", true},
        {"routed_scaling_factor", 1.5},
        {"scoring_func", "sqrtsoftplus"},
        {"topk_method", "noaux_tc"},
        {"swiglu_limit", 10.0},
        {"hc_mult", d.hyperConnections},
        {"hc_sinkhorn_iters", 20},
        {"hc_eps", 1e-6},
        {"rms_norm_eps", 1e-6},
        {"rope_theta", 10000},
        {"max_position_embeddings", d.maximumPositions},
        {"bos_token_id", options.bosTokenID()},
        {"eos_token_id", options.eosTokenID()},
        {"tie_word_embeddings", false},
        {"torch_dtype", "bfloat16"},
        {"use_cache", true},
        {"expert_dtype", "fp4"},
        {"quantization_config",
         {{"activation_scheme", "dynamic"},
          {"fmt", "e4m3"},
          {"quant_method", "fp8"},
          {"scale_fmt", "ue8m0"},
          {"weight_block_size", {128, 128}}}},
        {"rope_scaling",
         {{"beta_fast", 32},
          {"beta_slow", 1},
          {"factor", 4},
          {"original_max_position_embeddings", std::max<std::int64_t>(1, d.maximumPositions / 4)},
          {"type", "yarn"}}},
    };
}

std::string v4TinyTokenizerJson(const V4TinyGeneratorOptions& options) {
    std::vector<tokenizertesting::AddedToken> controls;
    // Control ids count up from the number of BPE tokens: with 512 tokens the first control is 512
    // and the second 513. bosTokenID() and eosTokenID() assume that same order, so the control
    // list must begin with those two.
    std::int64_t id = options.bosTokenID();
    for (const DeepSeekV4ChatControl control : allDeepSeekV4ChatControls) {
        controls.push_back({id++, std::string(tokenString(control)), true});
    }
    return tokenizertesting::tokenizerJson(options.bpe, controls);
}

std::string v4TinyLicenseText(const V4TinyGeneratorOptions& options) {
    return "Corvane tiny DeepSeek V4 checkpoint, preset " + std::string(text(options.preset)) + ", seed " +
           std::to_string(options.seed) +
           ".\n\nThe weights and vocabulary in this folder are seeded random numbers made by v4-tiny-generate.\n"
           "They encode no trained model and no third-party data. Anyone may use, copy, modify and\n"
           "distribute them for any purpose, without conditions and without warranty of any kind.\n";
}

// Builds the texts exactly as they will be written and measures them, but only counts the tensors,
// so no weights are drawn. The indentation passed to dump must stay the same as in
// generateV4TinyCheckpoint, or the forecast drifts from the file.
std::int64_t plannedV4CheckpointBytes(const V4TinyGeneratorOptions& options) {
    const std::vector<PlannedV4Tensor> tensors = plannedV4Tensors(options);
    // The 8 is the length prefix in front of the header. An overflow empties `total`, which stays
    // empty through the later additions, so one test at the end covers them all.
    std::optional<std::int64_t> total = static_cast<std::int64_t>(8 + safetensorsHeader(tensors).size());
    total = checkedAdd(total, static_cast<std::int64_t>(v4TinyTokenizerJson(options).size()));
    total = checkedAdd(total, static_cast<std::int64_t>(v4TinyConfigDocument(options).dump(2).size()));
    total = checkedAdd(total, static_cast<std::int64_t>(v4TinyLicenseText(options).size()));
    for (const PlannedV4Tensor& tensor : tensors) total = checkedAdd(total, tensor.byteCount());
    if (!total) throw V4GeneratorError("the checkpoint overflows Int bytes");
    return *total;
}

// Loads the checkpoint from `folder`, not from the plan, so the written files must already stand
// under their final names. The probe thus exercises the stored encodings rather than the floats
// they were made from.
nlohmann::json v4TinyProbeRecord(const std::string& folder, const V4TinyGeneratorOptions& options) {
    const v4reference::V4ReferenceCheckpoint checkpoint(folder);
    const v4reference::V4ReferenceProbe probe =
        v4reference::runV4ReferenceProbe(checkpoint, options.probePrompt, options.probeDecodeSteps);
    // A margin no choice was made for is written as null.
    const auto margin = [](double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); };
    return {{"prompt_ids", options.probePrompt},
            {"decode_steps", options.probeDecodeSteps},
            {"ids", probe.ids},
            {"top_gaps", probe.topGaps},
            {"router_margin", margin(probe.margins.router)},
            {"index_margin", margin(probe.margins.index)},
            {"logit_gap", margin(probe.margins.logits)}};
}

GeneratedV4Tiny generateV4TinyCheckpoint(const std::string& folder, const V4TinyGeneratorOptions& options) {
    // Planning also checks the options, so invalid ones throw before the folder is created.
    const std::vector<PlannedV4Tensor> tensors = plannedV4Tensors(options);
    // statvfs needs an existing path, so the folder is created before the space check.
    std::filesystem::create_directories(folder);
    requireFreeSpace(folder, plannedV4CheckpointBytes(options));

    GeneratedV4Tiny generated{folder, {}, {}};
    generated.files.push_back(writeText(folder, "config.json", v4TinyConfigDocument(options).dump(2)));
    generated.files.push_back(writeText(folder, "tokenizer.json", v4TinyTokenizerJson(options)));
    generated.files.push_back(writeText(folder, v4TinyLicenseFile, v4TinyLicenseText(options)));
    generated.files.push_back(writeSafetensors(folder, options, tensors));

    const V4TinyDimensions& d = options.dimensions;
    // The total covers the four data files. generator.json cannot count itself, since it contains
    // this number, and it is absent from `files` too.
    std::int64_t total = 0;
    for (const V4GeneratedFile& file : generated.files) total += file.bytes;
    // The probe runs while this initializer is evaluated, which is after the weights have been
    // renamed into place.
    generated.record = {{"preset", std::string(text(options.preset))},
                        {"seed", options.seed},
                        {"generator_version", v4TinyGeneratorVersion},
                        {"dims",
                         {{"hidden_size", d.hiddenSize},
                          {"num_hidden_layers", d.layers},
                          {"num_hash_layers", d.hashLayers},
                          {"compress_ratios", d.compressionRatios},
                          {"num_attention_heads", d.attentionHeads},
                          {"head_dim", d.headDimension},
                          {"n_routed_experts", d.routedExperts},
                          {"num_experts_per_tok", d.expertsPerToken},
                          {"moe_intermediate_size", d.expertInner},
                          {"hc_mult", d.hyperConnections},
                          {"vocab_size", options.vocabularySize()},
                          {"bpe_tokens", options.bpe.tokens.size()}}},
                        {"files", generated.files},
                        {"total_bytes", total},
                        {"probe", v4TinyProbeRecord(folder, options)}};
    // Written last, so in a folder that started empty its presence shows that the data files were
    // completed and the probe ran.
    writeFileAtomically(folder + "/generator.json", std::string_view(generated.record.dump(2)));
    return generated;
}

}  // namespace corvane::v4generator
