// The float64 reference's reading, dequantisation and arithmetic.
#include "qwen4/reference/QwenReference.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane::qwenreference {
namespace {

using Json = nlohmann::json;
using Vector = std::vector<double>;

// Runs a mixture-of-experts transformer from a folder of quantised safetensors shards, in plain
// double loops. The constructor reads the configuration and copies each tensor's raw bytes into
// tensors_; plain and affine decode them on demand, and nothing decoded is kept between calls.
// lastLogits sends the whole sequence through every layer without a key or value cache, and
// greedyTokens repeats that for each new token. The cap below, 4 GiB, is passed to every file
// read.
constexpr FileReadCap referenceFileCap{"reference checkpoint file", 4ull << 30};

double bfloat16Value(const std::uint8_t* p) {
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0] | (p[1] << 8)) << 16;
    float value = 0;
    std::memcpy(&value, &bits, 4);
    return value;
}

double halfValue(const std::uint8_t* p) {
    const std::uint16_t h = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    // Zero and subnormal values have no implicit leading bit, so the mantissa counts steps of
    // 2^-24; the sign factor keeps negative zero.
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    if (exponent == 31) return mantissa ? NAN : sign * INFINITY;
    // Adds the implicit bit as 1024 and folds the bias of 15 and the 10 mantissa bits into 25:
    // 0xC100 has exponent 16 and mantissa 256, so it gives -1280 * 2^-9 = -2.5.
    return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

double elementValue(const std::string& dtype, const std::uint8_t* p) {
    if (dtype == "BF16") return bfloat16Value(p);
    if (dtype == "F16") return halfValue(p);
    if (dtype == "F32") {
        float value = 0;
        std::memcpy(&value, p, 4);
        return value;
    }
    throw std::runtime_error("reference: dtype " + dtype + " is not a floating type");
}

// Any dtype other than F32 and U32 counts as two bytes wide; elementValue then throws for those it
// cannot decode.
std::size_t elementSize(const std::string& dtype) { return dtype == "F32" || dtype == "U32" ? 4 : 2; }

Vector matvec(const Matrix& m, const Vector& x) {
    Vector y(static_cast<std::size_t>(m.rows), 0.0);
    for (std::int64_t r = 0; r < m.rows; ++r) {
        double sum = 0;
        const double* row = m.values.data() + r * m.cols;
        for (std::int64_t c = 0; c < m.cols; ++c) sum += row[c] * x[static_cast<std::size_t>(c)];
        y[static_cast<std::size_t>(r)] = sum;
    }
    return y;
}

// weight * x / sqrt(mean(x^2) + eps) over consecutive groups of `width`.
Vector rmsNorm(const Vector& x, const Vector& weight, double eps, std::size_t width) {
    Vector out(x.size());
    // The same weight is applied to each group, so one head-sized weight serves all heads of a
    // projected row. The length of x must be a multiple of width, or the last group would read
    // past the end.
    for (std::size_t start = 0; start < x.size(); start += width) {
        double mean = 0;
        for (std::size_t i = 0; i < width; ++i) mean += x[start + i] * x[start + i];
        mean /= static_cast<double>(width);
        const double scale = 1.0 / std::sqrt(mean + eps);
        for (std::size_t i = 0; i < width; ++i) out[start + i] = weight[i] * (x[start + i] * scale);
    }
    return out;
}

// Non-traditional rotary embedding of one head: dimension i pairs with i + D/2.
void rope(double* head, std::int64_t dim, std::int64_t position, double theta) {
    const std::int64_t half = dim / 2;
    for (std::int64_t i = 0; i < half; ++i) {
        const double frequency = std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(dim));
        const double angle = static_cast<double>(position) * frequency;
        // Both values are copied first because the head is rotated in place and each output needs
        // both inputs.
        const double a = head[i];
        const double b = head[i + half];
        head[i] = a * std::cos(angle) - b * std::sin(angle);
        head[i + half] = a * std::sin(angle) + b * std::cos(angle);
    }
}

}  // namespace

QwenReferenceModel::QwenReferenceModel(const std::string& folder) {
    const Json config = parseBoundedJSON<Json>(readWholeFile(folder + "/config.json", referenceFileCap));
    hidden_ = config.at("hidden_size");
    layers_ = config.at("num_hidden_layers");
    heads_ = config.at("num_attention_heads");
    kvHeads_ = config.at("num_key_value_heads");
    headDim_ = config.value("head_dim", hidden_ / heads_);
    vocabulary_ = config.at("vocab_size");
    intermediate_ = config.at("moe_intermediate_size");
    experts_ = config.at("num_experts");
    topK_ = config.at("num_experts_per_tok");
    // The norms add their epsilon, and the attention scales its queries by 1 / sqrt(D), as float32 values.
    eps_ = static_cast<float>(config.at("rms_norm_eps").get<double>());
    theta_ = config.at("rope_theta");
    normTopK_ = config.value("norm_topk_prob", true);
    const Json& quantization = config.at("quantization");
    groupSize_ = quantization.at("group_size");
    bits_ = quantization.at("bits");
    // Scalar entries such as bits are the defaults read above; an object entry is keyed by a
    // module's name and replaces both settings for that module. lastLogits consults these for the
    // router only.
    for (const auto& [key, value] : quantization.items()) {
        if (value.is_object()) overrides_[key] = {value.at("bits"), value.at("group_size")};
    }
    const Json index =
        parseBoundedJSON<Json>(readWholeFile(folder + "/model.safetensors.index.json", referenceFileCap));
    std::vector<std::string> shards;
    for (const auto& [name, shard] : index.at("weight_map").items()) shards.push_back(shard.get<std::string>());
    // The weight map names a shard once per tensor, and std::unique drops only neighbouring
    // duplicates, so the sort must come first.
    std::sort(shards.begin(), shards.end());
    shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
    for (const std::string& shard : shards) {
        if (shard.find('/') != std::string::npos || shard == "." || shard == "..") {
            throw std::runtime_error("reference: shard name " + shard + " leaves the folder");
        }
        const std::string bytes = readWholeFile(folder + "/" + shard, referenceFileCap);
        // Must precede the header test, where bytes.size() - 8 is unsigned and would wrap for a
        // shorter file.
        if (bytes.size() < 8) throw std::runtime_error("reference: " + shard + " is too short");
        std::uint64_t headerLength = 0;
        // The length is little-endian, so the loop starts at the highest byte: 0x10, 0x01 and six
        // zeros give 272. The cast stops a negative char from filling the upper bits with ones.
        for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | static_cast<std::uint8_t>(bytes[i]);
        if (headerLength > bytes.size() - 8) throw std::runtime_error("reference: " + shard + " header overruns");
        const Json header = parseBoundedJSON<Json>(std::string_view(bytes).substr(8, headerLength));
        // Tensor offsets count from the end of the header, not from the start of the file.
        const std::size_t base = 8 + headerLength;
        for (const auto& [name, entry] : header.items()) {
            if (name == "__metadata__") continue;
            const std::uint64_t begin = entry.at("data_offsets")[0];
            const std::uint64_t end = entry.at("data_offsets")[1];
            if (begin > end || end > bytes.size() - base) throw std::runtime_error("reference: " + name + " overruns");
            Stored stored{entry.at("dtype"), entry.at("shape").get<std::vector<std::int64_t>>(), {}};
            // The bytes are copied out because the shard's buffer ends with this iteration. If two
            // shards hold the same name, the later one in sorted order replaces the earlier.
            stored.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(base + begin),
                                bytes.begin() + static_cast<std::ptrdiff_t>(base + end));
            tensors_[name] = std::move(stored);
        }
    }
}

const QwenReferenceModel::Stored& QwenReferenceModel::stored(const std::string& name) const {
    const auto found = tensors_.find(name);
    if (found == tensors_.end()) throw std::runtime_error("reference: no tensor " + name);
    return found->second;
}

std::vector<double> QwenReferenceModel::plain(const std::string& name) const {
    const Stored& s = stored(name);
    const std::size_t size = elementSize(s.dtype);
    Vector out(s.bytes.size() / size);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = elementValue(s.dtype, s.bytes.data() + i * size);
    return out;
}

// Expands a packed weight into a full matrix of doubles. The last two axes are rows and 32-bit
// words; a negative expert reads from the first row, while any other value selects one matrix from
// a stack along a leading axis. Bits and group size come from the caller and must match how the
// tensor was packed.
Matrix QwenReferenceModel::affine(const std::string& prefix, std::int64_t bits, std::int64_t groupSize,
                                  std::int64_t expert) const {
    const Stored& packed = stored(prefix + ".weight");
    const Stored& scales = stored(prefix + ".scales");
    const Stored& biases = stored(prefix + ".biases");
    const std::size_t axes = packed.shape.size();
    Matrix m;
    m.rows = packed.shape[axes - 2];
    const std::int64_t words = packed.shape[axes - 1];
    // Each word is 32 bits, so 64 words of 4-bit codes make 512 columns.
    m.cols = words * 32 / bits;
    const std::int64_t groups = m.cols / groupSize;
    const std::int64_t first = expert < 0 ? 0 : expert;
    const std::size_t scaleSize = elementSize(scales.dtype);
    m.values.resize(static_cast<std::size_t>(m.rows * m.cols));
    for (std::int64_t r = 0; r < m.rows; ++r) {
        // Row number within the whole stack, used for codes and scales alike: with 768 rows per
        // expert, expert 2 and r = 5 give row 1541.
        const std::int64_t row = first * m.rows + r;
        const std::uint8_t* codes = packed.bytes.data() + row * words * 4;
        for (std::int64_t c = 0; c < m.cols; ++c) {
            // LSB-first bit stream of the row's little-endian words.
            std::uint64_t q = 0;
            // Going bit by bit lets a code cross bytes: with 6 bits, code 1 takes two bits from
            // byte 0 and four from byte 1.
            for (std::int64_t bit = 0; bit < bits; ++bit) {
                const std::int64_t at = c * bits + bit;
                q |= static_cast<std::uint64_t>((codes[at / 8] >> (at % 8)) & 1) << bit;
            }
            // Byte offset of the group's scale. With 8 groups of 64 per row, row 1 and column 130
            // fall in group 10, at byte 20 for BF16. The bias is read at the same offset, so both
            // tensors need elements of equal size.
            const std::size_t g = static_cast<std::size_t>(row * groups + c / groupSize) * scaleSize;
            const double s = elementValue(scales.dtype, scales.bytes.data() + g);
            const double b = elementValue(biases.dtype, biases.bytes.data() + g);
            m.values[static_cast<std::size_t>(r * m.cols + c)] = s * static_cast<double>(q) + b;
        }
    }
    return m;
}

std::vector<double> QwenReferenceModel::lastLogits(const std::vector<std::int64_t>& tokens) const {
    const auto T = static_cast<std::int64_t>(tokens.size());
    if (T == 0) throw std::runtime_error("reference: no tokens");
    const auto H = static_cast<std::size_t>(hidden_);
    const Matrix embedding = affine("model.embed_tokens", bits_, groupSize_);
    std::vector<Vector> x;
    for (const std::int64_t token : tokens) {
        // The token id is used directly as a row number, so it must be between 0 and the
        // embedding's row count less one.
        x.emplace_back(embedding.values.begin() + token * embedding.cols,
                       embedding.values.begin() + (token + 1) * embedding.cols);
    }
    const std::int64_t groups = heads_ / kvHeads_;
    for (std::int64_t layer = 0; layer < layers_; ++layer) {
        const std::string p = "model.layers." + std::to_string(layer);
        const Vector inputNorm = plain(p + ".input_layernorm.weight");
        const Vector postNorm = plain(p + ".post_attention_layernorm.weight");
        const Vector qNorm = plain(p + ".self_attn.q_norm.weight");
        const Vector kNorm = plain(p + ".self_attn.k_norm.weight");
        const Matrix wq = affine(p + ".self_attn.q_proj", bits_, groupSize_);
        const Matrix wk = affine(p + ".self_attn.k_proj", bits_, groupSize_);
        const Matrix wv = affine(p + ".self_attn.v_proj", bits_, groupSize_);
        const Matrix wo = affine(p + ".self_attn.o_proj", bits_, groupSize_);
        const auto routerQuant =
            overrides_.contains(p + ".mlp.gate") ? overrides_.at(p + ".mlp.gate") : std::pair{bits_, groupSize_};
        const Matrix router = affine(p + ".mlp.gate", routerQuant.first, routerQuant.second);
        std::vector<Vector> q(T), k(T), v(T);
        // Queries, keys and values of all positions are taken from x before the next loop adds
        // attention output to it. Merging the loops would still have to keep the keys and values
        // of earlier positions.
        for (std::int64_t t = 0; t < T; ++t) {
            const Vector h = rmsNorm(x[t], inputNorm, eps_, H);
            q[t] = rmsNorm(matvec(wq, h), qNorm, eps_, static_cast<std::size_t>(headDim_));
            k[t] = rmsNorm(matvec(wk, h), kNorm, eps_, static_cast<std::size_t>(headDim_));
            v[t] = matvec(wv, h);
            for (std::int64_t head = 0; head < heads_; ++head) rope(q[t].data() + head * headDim_, headDim_, t, theta_);
            for (std::int64_t head = 0; head < kvHeads_; ++head)
                rope(k[t].data() + head * headDim_, headDim_, t, theta_);
        }
        for (std::int64_t t = 0; t < T; ++t) {
            Vector attention(static_cast<std::size_t>(heads_ * headDim_), 0.0);
            for (std::int64_t head = 0; head < heads_; ++head) {
                // Key and value heads are shared by runs of query heads: with 8 heads and 2 key
                // heads, heads 0 to 3 use 0 and heads 4 to 7 use 1.
                const std::int64_t kvHead = head / groups;
                std::vector<double> scores(static_cast<std::size_t>(t + 1));
                double largest = -INFINITY;
                // Stopping at t makes the attention causal, with no mask needed.
                for (std::int64_t s = 0; s <= t; ++s) {
                    double dot = 0;
                    for (std::int64_t d = 0; d < headDim_; ++d) {
                        dot += q[t][head * headDim_ + d] * k[s][kvHead * headDim_ + d];
                    }
                    scores[s] =
                        dot * static_cast<double>(static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDim_))));
                    largest = std::max(largest, scores[s]);
                }
                double total = 0;
                // Subtracting the largest score keeps exp from overflowing and leaves the ratios
                // unchanged: scores 1000 and 999 become 1 and about 0.368, and the total is at
                // least 1.
                for (double& score : scores) total += (score = std::exp(score - largest));
                for (std::int64_t s = 0; s <= t; ++s) {
                    for (std::int64_t d = 0; d < headDim_; ++d) {
                        attention[head * headDim_ + d] += scores[s] / total * v[s][kvHead * headDim_ + d];
                    }
                }
            }
            const Vector out = matvec(wo, attention);
            for (std::size_t i = 0; i < H; ++i) x[t][i] += out[i];
        }
        // Holds the expert matrices decoded for this layer, so positions choosing the same expert
        // share the work and unchosen experts are never expanded. std::map keeps references valid
        // as entries are added, which expertMatrix depends on when it returns one.
        std::map<std::pair<int, std::int64_t>, Matrix> expertWeights;
        const auto expertMatrix = [&](int projection, std::int64_t expert) -> const Matrix& {
            const auto key = std::pair{projection, expert};
            if (!expertWeights.contains(key)) {
                static const char* names[] = {"gate_proj", "up_proj", "down_proj"};
                expertWeights[key] = affine(p + ".mlp.switch_mlp." + names[projection], bits_, groupSize_, expert);
            }
            return expertWeights.at(key);
        };
        for (std::int64_t t = 0; t < T; ++t) {
            const Vector h = rmsNorm(x[t], postNorm, eps_, H);
            const Vector logits = matvec(router, h);
            const double top = *std::max_element(logits.begin(), logits.end());
            Vector probabilities(logits.size());
            double total = 0;
            for (std::size_t e = 0; e < logits.size(); ++e) total += (probabilities[e] = std::exp(logits[e] - top));
            for (double& probability : probabilities) probability /= total;
            std::vector<std::int64_t> order(probabilities.size());
            std::iota(order.begin(), order.end(), 0);
            // Equal probabilities put the higher index first, so the choice is fully determined:
            // 0.2, 0.4, 0.4 orders the experts 2, 1, 0.
            std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
                return probabilities[a] != probabilities[b] ? probabilities[a] > probabilities[b] : a > b;
            });
            double chosen = 0;
            for (std::int64_t j = 0; j < topK_; ++j) chosen += probabilities[order[j]];
            Vector output(H, 0.0);
            for (std::int64_t j = 0; j < topK_; ++j) {
                const std::int64_t expert = order[j];
                // The softmax above covers all experts, so the chosen shares usually sum to less
                // than 1. With normalisation, two chosen experts at 0.4 each weigh 0.5; without it
                // they keep 0.4.
                const double weight = normTopK_ ? probabilities[expert] / chosen : probabilities[expert];
                const Vector gate = matvec(expertMatrix(0, expert), h);
                const Vector up = matvec(expertMatrix(1, expert), h);
                Vector activation(gate.size());
                for (std::size_t i = 0; i < gate.size(); ++i) {
                    // SiLU of the gate, written as gate times its sigmoid, then multiplied by the
                    // up projection.
                    activation[i] = gate[i] / (1.0 + std::exp(-gate[i])) * up[i];
                }
                const Vector down = matvec(expertMatrix(2, expert), activation);
                for (std::size_t i = 0; i < H; ++i) output[i] += weight * down[i];
            }
            // Added only after all chosen experts have run, since each of them must see the same
            // normalised input h.
            for (std::size_t i = 0; i < H; ++i) x[t][i] += output[i];
        }
    }
    const Vector finalNorm = plain("model.norm.weight");
    // Only the last position is projected to the vocabulary; the earlier ones mattered through the
    // keys and values they supplied.
    const Vector last = rmsNorm(x.back(), finalNorm, eps_, H);
    return matvec(affine("lm_head", bits_, groupSize_), last);
}

// Each step recomputes the whole grown sequence, so positions count from 0 and no state can go
// stale, at a cost that rises with length. A steps value below 1 still yields one token, and an
// empty prompt throws in lastLogits.
std::vector<std::int64_t> QwenReferenceModel::greedyTokens(const std::vector<std::int64_t>& prompt,
                                                           std::int64_t steps) const {
    std::vector<std::int64_t> sequence = prompt;
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < std::max<std::int64_t>(steps, 1); ++i) {
        const Vector logits = lastLogits(sequence);
        // max_element returns the first of equal maxima, so ties go to the lowest token id.
        const auto token = static_cast<std::int64_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        out.push_back(token);
        sequence.push_back(token);
    }
    return out;
}

}  // namespace corvane::qwenreference
