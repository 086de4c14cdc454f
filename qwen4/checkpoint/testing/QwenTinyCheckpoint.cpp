// The seeded tiny plain Qwen checkpoint writer.
#include "qwen4/checkpoint/testing/QwenTinyCheckpoint.hpp"

#include <cstring>
#include <filesystem>

#include "platform/files/AtomicWrite.hpp"

namespace corvane::qwen4testing {
namespace {

using Json = nlohmann::json;

// Builds a small but complete checkpoint folder whose tensor bytes depend only on the seed and the
// sizes. This generator is passed by reference through the add functions, so the order of their
// calls, and of the draws inside them, decides the bytes of all later tensors. The tensors gather
// in two lists, which are serialised as two shards and also supply the index, so names and shard
// files agree. The configuration is generated from the same sizes.
struct Seeded {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    float uniform(float low, float high) {
        // Keeps the top 24 bits, which a float holds exactly. A draw of 2^23 lands halfway:
        // uniform(0.8, 1.2) then gives about 1.0.
        return low + (high - low) * static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24);
    }
};

void appendBFloat16(std::vector<std::uint8_t>& out, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    // Rounds to nearest with ties to even before the low half is cut off. 0x3F808000 is a tie with
    // an even upper half: adding 0x7FFF gives 0x3F80FFFF, so 0x3F80 stays. 0x3F818000 has an odd
    // one: adding 0x8000 carries into 0x3F82. The bytes then go out low byte first.
    bits += 0x7FFF + ((bits >> 16) & 1);
    out.push_back(static_cast<std::uint8_t>((bits >> 16) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 24));
}

void addNorm(std::vector<SafetensorsEntry>& out, Seeded& rng, const std::string& name, std::int64_t length) {
    SafetensorsEntry entry{name, "BF16", {length}, {}};
    for (std::int64_t i = 0; i < length; ++i) appendBFloat16(entry.bytes, rng.uniform(0.8f, 1.2f));
    out.push_back(std::move(entry));
}

// An affine matrix or expert stack: codes as U32 words, bfloat16 scales and biases per group.
void addAffine(std::vector<SafetensorsEntry>& out, Seeded& rng, const std::string& prefix,
               std::vector<std::int64_t> leading, std::int64_t rows, std::int64_t cols, std::int64_t bits,
               std::int64_t groupSize) {
    // An empty `leading` leaves this at 1, a single matrix; {4} makes a stack of four.
    std::int64_t matrices = 1;
    for (const std::int64_t axis : leading) matrices *= axis;
    // For 512 columns at 4 bits in groups of 32 this gives 64 words and 16 groups. Both divisions
    // truncate, so cols * bits must be a multiple of 32 and cols a multiple of the group size.
    const std::int64_t words = cols * bits / 32;
    const std::int64_t groups = cols / groupSize;
    auto shape = [&](std::int64_t last) {
        std::vector<std::int64_t> s = leading;
        s.push_back(rows);
        s.push_back(last);
        return s;
    };
    SafetensorsEntry weight{prefix + ".weight", "U32", shape(words), {}};
    weight.bytes.resize(static_cast<std::size_t>(matrices * rows * words * 4));
    for (auto& byte : weight.bytes) byte = static_cast<std::uint8_t>(rng.next() >> 56);
    SafetensorsEntry scales{prefix + ".scales", "BF16", shape(groups), {}};
    SafetensorsEntry biases{prefix + ".biases", "BF16", shape(groups), {}};
    const float levels = static_cast<float>((1 << bits) - 1);
    for (std::int64_t i = 0; i < matrices * rows * groups; ++i) {
        // The factor 15 / levels gives 8-bit matrices the same value span as 4-bit ones, as scale
        // * levels stays between 0.15 and 0.45 for both.
        const float scale = rng.uniform(0.01f, 0.03f) * 15.0f / levels;
        appendBFloat16(scales.bytes, scale);
        // Centres the codes around zero, give or take the small jitter. At 4 bits with scale 0.02
        // the bias is about -0.15, so codes 0 to 15 cover roughly -0.15 to 0.15.
        appendBFloat16(biases.bytes, -scale * levels / 2.0f + rng.uniform(-0.005f, 0.005f));
    }
    out.push_back(std::move(weight));
    out.push_back(std::move(scales));
    out.push_back(std::move(biases));
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    writeFileAtomically(path.string(), std::as_bytes(std::span(bytes)));
}

}  // namespace

std::vector<std::uint8_t> safetensorsBytes(const std::vector<SafetensorsEntry>& entries) {
    Json header = Json::object();
    std::uint64_t offset = 0;
    for (const SafetensorsEntry& entry : entries) {
        // Offsets count from the end of the header and exclude the end byte. They follow the order
        // of `entries`, not the sorted order of the JSON keys, so the bytes below must be appended
        // in that same order. Names must be unique, or a later entry replaces an earlier one here.
        header[entry.name] = Json{
            {"dtype", entry.dtype}, {"shape", entry.shape}, {"data_offsets", {offset, offset + entry.bytes.size()}}};
        offset += entry.bytes.size();
    }
    std::string text = header.dump();
    while (text.size() % 8 != 0) text += ' ';
    std::vector<std::uint8_t> out(8);
    // Little-endian whatever the host: a length of 0x0120 is stored as 20 01 followed by six zero
    // bytes.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(text.size() >> (8 * i));
    out.insert(out.end(), text.begin(), text.end());
    for (const SafetensorsEntry& entry : entries) out.insert(out.end(), entry.bytes.begin(), entry.bytes.end());
    return out;
}

Json tinyQwenConfigDocument(const TinyCheckpointSizes& s) {
    Json quantization{{"group_size", 32}, {"bits", 4}};
    for (std::int64_t layer = 0; layer < s.layers; ++layer) {
        // The key has to match the router's tensor prefix, and the values the 8 bits and group
        // size 64 that the writer passes for it.
        quantization["model.layers." + std::to_string(layer) + ".mlp.gate"] = {{"group_size", 64}, {"bits", 8}};
    }
    return Json{{"model_type", "qwen3_moe"},
                {"hidden_size", s.hidden},
                {"num_hidden_layers", s.layers},
                {"num_attention_heads", s.heads},
                {"num_key_value_heads", s.keyValueHeads},
                {"head_dim", s.headDim},
                {"rms_norm_eps", 1e-6},
                {"rope_theta", 1000000},
                {"vocab_size", s.vocabulary},
                {"intermediate_size", 2 * s.hidden},
                {"moe_intermediate_size", s.moeIntermediate},
                {"num_experts", s.experts},
                {"num_experts_per_tok", s.expertsPerToken},
                {"norm_topk_prob", true},
                {"tie_word_embeddings", false},
                {"quantization", quantization},
                {"quantization_config", quantization}};
}

void writeTinyQwenCheckpoint(const std::string& folder, std::uint64_t seed, const TinyCheckpointSizes& s) {
    Seeded rng{seed};
    std::vector<SafetensorsEntry> first;
    std::vector<SafetensorsEntry> second;
    addAffine(first, rng, "model.embed_tokens", {}, s.vocabulary, s.hidden, 4, 32);
    for (std::int64_t layer = 0; layer < s.layers; ++layer) {
        // The final norm and head also go to the second list, so even a one-layer checkpoint fills
        // both shards.
        auto& shard = layer == 0 ? first : second;
        const std::string p = "model.layers." + std::to_string(layer);
        addNorm(shard, rng, p + ".input_layernorm.weight", s.hidden);
        addNorm(shard, rng, p + ".post_attention_layernorm.weight", s.hidden);
        addNorm(shard, rng, p + ".self_attn.q_norm.weight", s.headDim);
        addNorm(shard, rng, p + ".self_attn.k_norm.weight", s.headDim);
        addAffine(shard, rng, p + ".self_attn.q_proj", {}, s.heads * s.headDim, s.hidden, 4, 32);
        addAffine(shard, rng, p + ".self_attn.k_proj", {}, s.keyValueHeads * s.headDim, s.hidden, 4, 32);
        addAffine(shard, rng, p + ".self_attn.v_proj", {}, s.keyValueHeads * s.headDim, s.hidden, 4, 32);
        // The output projection maps the joined heads back to the hidden size, so its rows and
        // columns are the reverse of the query projection's.
        addAffine(shard, rng, p + ".self_attn.o_proj", {}, s.hidden, s.heads * s.headDim, 4, 32);
        addAffine(shard, rng, p + ".mlp.gate", {}, s.experts, s.hidden, 8, 64);
        addAffine(shard, rng, p + ".mlp.switch_mlp.gate_proj", {s.experts}, s.moeIntermediate, s.hidden, 4, 32);
        addAffine(shard, rng, p + ".mlp.switch_mlp.up_proj", {s.experts}, s.moeIntermediate, s.hidden, 4, 32);
        addAffine(shard, rng, p + ".mlp.switch_mlp.down_proj", {s.experts}, s.hidden, s.moeIntermediate, 4, 32);
    }
    addNorm(second, rng, "model.norm.weight", s.hidden);
    addAffine(second, rng, "lm_head", {}, s.vocabulary, s.hidden, 4, 32);

    const std::filesystem::path root(folder);
    std::filesystem::create_directories(root);
    const std::string names[2] = {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};
    Json weightMap = Json::object();
    for (int i = 0; i < 2; ++i) {
        const auto& entries = i == 0 ? first : second;
        for (const auto& entry : entries) weightMap[entry.name] = names[i];
        writeBytes(root / names[i], safetensorsBytes(entries));
    }
    writeFileAtomically((root / "model.safetensors.index.json").string(),
                        Json{{"metadata", {{"total_size", 0}}}, {"weight_map", weightMap}}.dump(1));
    // Written last, so an interrupted run into a fresh folder leaves no configuration and
    // QwenCheckpoint::open() fails on it.
    writeFileAtomically((root / "config.json").string(), tinyQwenConfigDocument(s).dump(1));
}

}  // namespace corvane::qwen4testing
