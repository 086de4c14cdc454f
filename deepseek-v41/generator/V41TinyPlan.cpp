// The plan of a seeded V4.1 artifact: configuration documents for the preset's sizes, and every
// unit's tensors drawn from the seed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "deepseek-v41/engram/DeepSeekV41EngramTokenMap.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "model-config/testing/ConfigDocuments.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

namespace corvane::v41generator {

namespace {

using Matrix = DeepSeekV41BlockMatrix;
using Vector = DeepSeekV41BlockVector;
using DType = DeepSeekV41PlainDType;

// Builds the whole artifact in memory from the options: sizes, inference document, tokenizer,
// Engram geometry, the agreeing configuration, then the units. The order matters, because
// tinyEngram needs the tokenizer and writes row and class counts back into the inference document,
// from which both the configuration and the tensor shapes are taken. All units draw from one
// random stream in sequence, so adding, removing or moving a draw changes the bytes of what is
// drawn after it. Routed experts are the exception: the plan holds a seed for each projection, and
// their bytes are made on request.
struct Sizes {
    std::int64_t hidden, heads, headDimension, ropeDimension, queryRank, outputGroups, outputRank, window;
    std::int64_t experts, expertsPerToken, expertInner, draftExperts, indexHeads, indexDimension;
    std::int64_t engramHeadDimension;
    std::size_t merges;
};

// The values below fill Sizes by position, so a new field must go into each preset at the same
// place. Unit, worked through: a tile of two experts has 2 x 2048 x 128 = 524288 weights, giving
// 262144 packed bytes (16 blocks of 16 KiB) and 16384 scale bytes (one block). The scales are what
// set the limit.
Sizes sizesOf(V41TinyPreset preset) {
    switch (preset) {
        // An MXFP4 expert tile's packed values and scales each fill whole 16 KiB blocks (the tile
        // container's alignment): tile rows x columns a multiple of 524288, so with hidden 128 and
        // expert pairs the expert width is 2048 (sizesOf doubles it for one expert per tile).
        case V41TinyPreset::unit:
            return {128, 4, 64, 32, 64, 2, 32, 8, 8, 2, 2048, 4, 2, 32, 64, 200};
        case V41TinyPreset::chat:
            return {256, 4, 64, 32, 128, 2, 64, 16, 16, 2, 1024, 8, 4, 64, 64, 600};
        // The bench preset: 512 routed experts of which 32 per token, so that a decode token reads
        // more than ten times the dense bytes in routed experts, the artifact (about 9.7 GB) is more
        // than twice a stated run's budget, and a token routes at least twice as many experts as the
        // deepest read queue (8) keeps in flight.
        case V41TinyPreset::bench:
            return {512, 4, 64, 32, 128, 2, 64, 16, 512, 32, 4608, 8, 4, 64, 64, 200};
    }
    throw std::invalid_argument("unknown preset");
}

// Seeded content: small finite floats, FP8 codes clear of the non-finite ones, and E8M0 scales
// that keep every product near unit gain: a random code has a root mean square of about 100 (E4M3)
// or 2.9 (E2M1), so a weight of fan-in n is scaled by about 1 / (that · √n). Streams then stay
// within O(1) to O(10) through the blocks, and greedy choices are not decided by rounding.
// The E8M0 byte that gives codes of root mean square `codeRMS` unit gain over `fanIn` inputs.
int unitGainScale(double codeRMS, std::int64_t fanIn) {
    // An E8M0 byte b stands for 2^(b - 127). E4M3 codes over 128 inputs: 100 x 11.3 is about 1131,
    // whose log2 rounds to 10, so the byte is 117, a factor of 1/1024. fanIn must be above zero,
    // or the logarithm is not finite.
    return 127 - static_cast<int>(std::lround(std::log2(codeRMS * std::sqrt(static_cast<double>(fanIn)))));
}
constexpr double e4m3CodeRMS = 100.0;
constexpr double e2m1CodeRMS = 2.93;
// Engram table rows enter the stream through a unit-gain projection: entries of about 1.5.
constexpr int engramRowScale = 127 - 6;

// A sequential random source: each call moves the state on, so content depends on the order and
// the number of calls made before it. Codes, scales and plain values each take one step per
// element.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : random_(seed) {}

    // The top 24 bits divided by 2^24 give [0, 1), shifted to [-0.5, 0.5). 24 bits fit a float's
    // significand, so the cast cannot round up to 0.5, and no NaN or infinity can occur.
    float value() { return static_cast<float>(static_cast<double>(random_.next() >> 40) / 16777216.0 - 0.5); }

    std::vector<std::uint8_t> plain(DType dtype, std::int64_t count) {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(static_cast<std::size_t>(count * elementBytes(dtype)));
        for (std::int64_t i = 0; i < count; ++i) {
            const float v = value();
            std::uint32_t bits = 0;
            // Copies the bit pattern; reading the float through an integer pointer would break the
            // aliasing rules.
            std::memcpy(&bits, &v, 4);
            if (dtype == DType::float32) {
                // Shifting out the low byte first gives little-endian output whatever the host's
                // byte order.
                for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
            } else {
                // bfloat16 is the upper half of a float32, cut off and not rounded: 0.25 is
                // 0x3E800000, so the bytes are 80 3E. Any dtype other than float32 takes this
                // two-byte path.
                const auto high = static_cast<std::uint16_t>(bits >> 16);
                bytes.push_back(static_cast<std::uint8_t>(high));
                bytes.push_back(static_cast<std::uint8_t>(high >> 8));
            }
        }
        return bytes;
    }

    std::vector<std::uint8_t> codes(std::int64_t count, bool allowNonFinite) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random_.next() >> 56);
            // Turns 0x7F into 0x7E and 0xFF into 0xFE, the largest finite codes, with the sign
            // kept. Nothing is drawn again, so the stream stands at the same place whether or not
            // non-finite codes are allowed.
            if (!allowNonFinite && (byte & 0x7F) == 0x7F) byte ^= 1;
        }
        return bytes;
    }

    // E8M0 scales within a factor of 4 around 2^(center − 127).
    std::vector<std::uint8_t> scales(std::int64_t count, int center) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        // Gives center - 2 to center + 1, so 115 to 118 for a center of 117. The center must lie
        // between 2 and 253, or the byte wraps or reaches 255, which is NaN in E8M0.
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(center - 2 + static_cast<int>(random_.next() % 4));
        return bytes;
    }

    // Raw steps of the same stream, for the expert shuffle and the projection seeds.
    std::uint64_t next() { return random_.next(); }

private:
    SplitMix64 random_;
};

// Starts from a minimal document and sets what the preset decides. Keys left alone, such as
// hc_mult and engram_n_heads, are read later for shapes, and the Engram row and class counts are
// settled afterwards by tinyEngram.
nlohmann::json inferenceDocument(const Sizes& s, const V41TinyOptions& options) {
    nlohmann::json d = configtesting::minimalInference();
    d["vocab_size"] = 256;
    d["dim"] = s.hidden;
    d["moe_inter_dim"] = s.expertInner;
    // compress_ratios below has one entry per backbone block and then one per draft block, 5 + 1 =
    // 6. blockUnit looks up draft blocks from index 5, so this count, the list and that constant
    // must change together.
    d["n_layers"] = 5;
    d["n_mtp_layers"] = 1;
    d["dspark_n_routed_experts"] = s.draftExperts;
    d["n_heads"] = s.heads;
    d["n_routed_experts"] = s.experts;
    d["n_activated_experts"] = s.expertsPerToken;
    d["q_lora_rank"] = s.queryRank;
    d["head_dim"] = s.headDimension;
    d["rope_head_dim"] = s.ropeDimension;
    d["o_groups"] = s.outputGroups;
    d["o_lora_rank"] = s.outputRank;
    d["window_size"] = s.window;
    // Block 0 window-only, 1 full at ratio 2, 2 reindex, 3 full at ratio 1 (the candidate source),
    // 4 reuse; the draft block window-only. The configuration admits the ratios 0, 1 and 2, the
    // ratio-1 blocks after the others.
    d["compress_ratios"] = {0, 2, 2, 1, 1, 0};
    d["kv_source_layers"] = {1, 3};
    d["index_source_layers"] = {1, 2, 3};
    d["candidate_source_layer"] = 3;
    // Listing block 4 as an index source also makes blockUnit draw indexer tensors for it. The
    // draft unit's bytes, drawn later, therefore differ too, while the global unit and blocks 0 to
    // 3 keep theirs.
    if (options.indexesAfterCandidateSource) {
        // Block 4 re-indexes within the source's candidate mask.
        d["index_source_layers"] = {1, 2, 3, 4};
        d["index_topk"] = 4;
        d["candidate_topk_blocks"] = 2;
        d["candidate_block_size"] = 4;
    }
    d["index_n_heads"] = s.indexHeads;
    d["index_head_dim"] = s.indexDimension;
    d["engram_layer_ids"] = {1, 3};
    d["engram_head_dim"] = s.engramHeadDimension;
    return d;
}

// Collects one unit's tensors. Matrices and experts go straight into the unit, while plain tensors
// wait in their own list until finishBlobs shares them out among files. The prefix must be set
// before the first tensor is added, and the references must outlive the builder.
struct UnitBuilder {
    const Sizes& s;
    const nlohmann::json& inference;
    Draw& draw;
    bool allowNonFinite;
    PlannedUnit unit;
    std::string prefix;
    std::vector<PlannedPlain> plain;

    void matrix(Matrix m, std::int64_t rows, std::int64_t cols) {
        // A braced list is evaluated left to right, so the codes are drawn before the scales on
        // any compiler. Both sides must be multiples of 32, or the division loses the partial
        // blocks: 64 x 128 gives 8192 codes and 2 x 4 = 8 scales.
        PlannedMatrix planned{m,
                              prefix + std::string(rawValue(m)),
                              rows,
                              cols,
                              draw.codes(rows * cols, allowNonFinite),
                              draw.scales((rows / 32) * (cols / 32), unitGainScale(e4m3CodeRMS, cols))};
        unit.matrices.push_back(std::move(planned));
    }

    void vector(Vector v, DType dtype, std::vector<std::int64_t> shape) {
        // The element count is taken before the shape is moved into the tensor; an empty shape
        // counts as one element.
        std::int64_t count = 1;
        for (const std::int64_t d : shape) count *= d;
        plain.push_back({prefix + std::string(rawValue(v)), dtype, std::move(shape), draw.plain(dtype, count)});
    }

    void experts(std::int64_t count, std::int64_t membersPerTile) {
        std::vector<std::int64_t> order(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
        // A Fisher-Yates shuffle from the end: position i - 1 swaps with one of 0 to i - 1, so
        // each expert id from 0 to count - 1 stays in the list exactly once. It takes count - 1
        // steps of the stream.
        for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[draw.next() % i]);
        unit.expertOrder = order;
        for (DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
            const bool down = projection == DeepSeekV41ExpertProjection::down;
            PlannedExperts planned;
            planned.projection = projection;
            // The down projection leads from the expert's inner width back to the hidden width, so
            // its rows and columns are the other way round: 128 x 2048 in the unit preset, against
            // 2048 x 128.
            planned.rowsPerMember = down ? s.hidden : s.expertInner;
            planned.cols = down ? s.expertInner : s.hidden;
            // Just the seed is drawn here, so the stream moves by one step however large the
            // experts are.
            planned.seed = draw.next();
            unit.experts.push_back(std::move(planned));
        }
        (void)membersPerTile;
    }

    // The plain tensors: the first half in one member table, the rest one file each.
    void finishBlobs() {
        // Rounds down, so five tensors would give two in the table and three files. Block 0 has
        // 14: the first seven are bundled and feedForwardNorm, the eighth, gets its own file. The
        // faults grownFile and cutFile need ffn_norm.weight.bin to exist in layers00, so check
        // this split when adding tensors to a block.
        const std::size_t bundled = plain.size() / 2;
        PlannedBlob table{"dense.bin", true, {}};
        for (std::size_t i = 0; i < plain.size(); ++i) {
            if (i < bundled) {
                table.tensors.push_back(plain[i]);
            } else {
                // File names leave out the block prefix, since the unit's folder already tells
                // blocks apart.
                const std::string tail = plain[i].name.substr(prefix.size());
                unit.blobs.push_back({tail + ".bin", false, {plain[i]}});
            }
        }
        // The table goes first. A single plain tensor would bundle none, and then no table is
        // written.
        if (!table.tensors.empty()) unit.blobs.insert(unit.blobs.begin(), std::move(table));
    }
};

// Draws one block in a fixed order: matrices, plain tensors, expert order and seeds, then the
// Engram table. The same code serves backbone and draft blocks; the draft flag changes the names,
// the expert count and the place in the configuration's lists.
PlannedUnit blockUnit(const Sizes& s, const nlohmann::json& inference, Draw& draw, const V41TinyOptions& options,
                      bool draft, std::int64_t block) {
    UnitBuilder b{s, inference, draw, options.allowNonFiniteCodes, {}, {}, {}};
    const char* two = block < 10 ? "0" : "";
    // The unit id is padded to two digits but the tensor prefix is not: block 3 is "layers03" with
    // names that begin "layers.3.".
    b.unit.id = std::string(draft ? "mtp" : "layers") + two + std::to_string(block);
    b.prefix = std::string(draft ? "mtp." : "layers.") + std::to_string(block) + ".";
    const std::int64_t H = s.hidden, Q = s.queryRank, A = s.heads, D = s.headDimension, G = s.outputGroups,
                       O = s.outputRank, I = s.expertInner;
    const std::int64_t M = inference["hc_mult"].get<std::int64_t>();
    const std::int64_t E = draft ? s.draftExperts : s.experts;
    // Draft blocks follow the five backbone blocks in the per-block lists, so draft block 0 is
    // entry 5.
    const std::int64_t configIndex = draft ? 5 + block : block;
    const std::int64_t ratio = inference["compress_ratios"][static_cast<std::size_t>(configIndex)].get<std::int64_t>();
    const auto inList = [&](const char* key) {
        for (const auto& entry : inference[key]) {
            if (entry.get<std::int64_t>() == configIndex) return true;
        }
        return false;
    };
    // A ratio of 0 rules out both, whatever the lists say. With the default lists blocks 1 and 3
    // are full and so indexed too, block 2 is indexed without being full, and blocks 0, 4 and the
    // draft block are neither.
    const bool full = ratio != 0 && inList("kv_source_layers");
    const bool indexed = ratio != 0 && (full || inList("index_source_layers"));
    bool engram = false;
    if (!draft) {
        for (const auto& entry : inference["engram_layer_ids"]) engram = engram || entry.get<std::int64_t>() == block;
    }

    b.matrix(Matrix::attentionQueryDown, Q, H);
    b.matrix(Matrix::attentionQueryUp, A * D, Q);
    b.matrix(Matrix::attentionKeyValue, D, H);
    // Each output group sees its share of the heads' width: in the unit preset 2 x 32 = 64 rows by
    // 4 x 64 / 2 = 128 columns. The heads' total width must divide evenly by the group count.
    b.matrix(Matrix::attentionOutputDown, G * O, A * D / G);
    b.matrix(Matrix::attentionOutputUp, H, G * O);
    if (indexed) b.matrix(Matrix::indexerQueryUp, s.indexHeads * s.indexDimension, Q);
    b.matrix(Matrix::sharedExpertGate, I, H);
    b.matrix(Matrix::sharedExpertDown, H, I);
    b.matrix(Matrix::sharedExpertUp, I, H);
    const std::int64_t ngram = inference["engram_max_ngram_size"].get<std::int64_t>();
    const std::int64_t engramHeads = inference["engram_n_heads"].get<std::int64_t>();
    if (engram) b.matrix(Matrix::engramKeyValue, (M + 1) * H, (ngram - 1) * engramHeads * s.engramHeadDimension);
    if (draft && block == 0) b.matrix(Matrix::draftMainProjection, H, 2 * H);

    b.vector(Vector::attentionSink, DType::float32, {A});
    b.vector(Vector::attentionQueryNorm, DType::bfloat16, {Q});
    b.vector(Vector::attentionKeyValueNorm, DType::bfloat16, {D});
    b.vector(Vector::attentionNorm, DType::bfloat16, {H});
    if (full) {
        b.vector(Vector::compressorNorm, DType::bfloat16, {D});
        b.vector(Vector::compressorKeyValue, DType::bfloat16, {D, H});
        // At ratio 1 there is no gate, so block 1 has this tensor and block 3 does not.
        if (ratio > 1) b.vector(Vector::compressorGate, DType::bfloat16, {D, H});
        // Index keys are made from the compressed latents, head-dimension wide: the leading D
        // columns of an [index dim, hidden] draw, so every later tensor keeps its content.
        b.vector(Vector::indexerKey, DType::bfloat16, {s.indexDimension, H});
        // This reference points into the builder's list, so it must not be used after the next
        // b.vector call, which may move the list's storage.
        PlannedPlain& key = b.plain.back();
        std::vector<std::uint8_t> narrowed;
        for (std::int64_t row = 0; row < s.indexDimension; ++row) {
            // Rows are H values of two bytes apart and the first D are kept, so D must not exceed
            // H. In the unit preset row 1 starts at byte 256 and 128 bytes are taken, which turns
            // 32 x 128 into 32 x 64.
            const auto from = key.bytes.begin() + row * H * 2;
            narrowed.insert(narrowed.end(), from, from + D * 2);
        }
        key.shape = {s.indexDimension, D};
        key.bytes = std::move(narrowed);
        b.vector(Vector::indexerKeyNorm, DType::bfloat16, {s.indexDimension});
    }
    if (indexed) b.vector(Vector::indexerWeights, DType::bfloat16, {s.indexHeads, H});
    b.vector(Vector::gateWeight, DType::bfloat16, {E, H});
    b.vector(Vector::gateBias, DType::float32, {E});
    b.vector(Vector::gateBiasVisionLanguage, DType::float32, {E});
    b.vector(Vector::feedForwardNorm, DType::bfloat16, {H});
    b.vector(Vector::hyperAttentionFunction, DType::float32, {M * (M + 2), M * H});
    b.vector(Vector::hyperAttentionBase, DType::float32, {M * (M + 2)});
    b.vector(Vector::hyperAttentionScale, DType::float32, {3});
    b.vector(Vector::hyperFeedForwardFunction, DType::float32, {M * (M + 2), M * H});
    b.vector(Vector::hyperFeedForwardBase, DType::float32, {M * (M + 2)});
    b.vector(Vector::hyperFeedForwardScale, DType::float32, {3});
    if (engram) {
        b.vector(Vector::engramQuery, DType::bfloat16, {M, H});
        b.vector(Vector::engramKey, DType::bfloat16, {M, H});
    }
    if (draft && block == 0) b.vector(Vector::draftMainNorm, DType::bfloat16, {H});
    // True for the last draft block. With a single draft block the first is also the last, so
    // mtp00 carries these tensors and the main projection and norm as well.
    if (draft && block + 1 == inference["n_mtp_layers"].get<std::int64_t>()) {
        const std::int64_t rank = inference["dspark_markov_rank"].get<std::int64_t>();
        b.vector(Vector::draftNorm, DType::bfloat16, {H});
        b.vector(Vector::draftMarkovEmbed, DType::bfloat16, {inference["vocab_size"].get<std::int64_t>(), rank});
        b.vector(Vector::draftMarkovHead, DType::bfloat16, {inference["vocab_size"].get<std::int64_t>(), rank});
        b.vector(Vector::draftConfidence, DType::bfloat16, {1, H});
    }
    b.experts(E, options.membersPerTile);
    if (engram) {
        // The search must end, because engram is true only when the list holds this block. Blocks
        // 1 and 3 give positions 0 and 1, which pick their row counts and make tables of 2 and 3
        // parts.
        std::size_t position = 0;
        while (inference["engram_layer_ids"][position].get<std::int64_t>() != block) ++position;
        PlannedEngram table;
        table.valueTensor = b.prefix + "engram.table.weight";
        table.scaleTensor = b.prefix + "engram.table.scale";
        table.tableRows = inference["engram_num_embeddings"][position].get<std::uint64_t>();
        table.rowValueBytes = s.engramHeadDimension;
        table.rowScaleBytes = s.engramHeadDimension / 32;
        // A row of 64 value bytes and 2 scale bytes takes 66, so 62 rows fit and 4 bytes are left
        // over.
        table.rowsPerPage = 4096 / (table.rowValueBytes + table.rowScaleBytes);  // the densest packing
        table.partCount = 2 + static_cast<std::int64_t>(position);
        // Passes false whatever the options say: allowNonFiniteCodes reaches the block matrices,
        // not the Engram table.
        table.values = draw.codes(static_cast<std::int64_t>(table.tableRows) * table.rowValueBytes, false);
        table.scales = draw.scales(static_cast<std::int64_t>(table.tableRows) * table.rowScaleBytes, engramRowScale);
        b.unit.engram = std::move(table);
    }
    // Must follow the last b.vector call, since a plain tensor added later would reach no file.
    b.finishBlobs();
    // A member is not moved implicitly on return; without std::move the unit's tensors would be
    // copied.
    return std::move(b.unit);
}

// The first `count` ids of a vocabulary: the model embeds fewer ids than the tokenizer holds.
class LeadingIDs final : public DeepSeekV41EngramTokenMap::KeySource {
public:
    LeadingIDs(const DeepSeekV4Vocabulary& vocabulary, std::int64_t count) : whole_(vocabulary), count_(count) {}
    std::int64_t size() const override { return count_; }
    std::string decode(std::int64_t id) const override { return whole_.decode(id); }
    std::optional<std::string> rawForm(std::int64_t id) const override { return whole_.rawForm(id); }

private:
    DeepSeekV41EngramTokenMap::VocabularyKeySource whole_;
    std::int64_t count_;
};

// The Engram geometry of the tokenizer and the inference document: the token map of the model's
// ids, constants with primes above 97, and the document's Engram rows and classes set to match.
V41TinyEngram tinyEngram(const std::string& tokenizerJson, nlohmann::json& inference, std::uint64_t seed) {
    const DeepSeekV4Vocabulary vocabulary(tokenizerJson);
    const std::int64_t ids = inference["vocab_size"].get<std::int64_t>();
    // LeadingIDs reports the model's count as its size without checking it, so this test keeps its
    // ids within the vocabulary.
    if (vocabulary.vocabularySize() < ids) throw std::invalid_argument("the tokenizer holds fewer ids than vocab_size");
    DeepSeekV41EngramTokenMap::Map map = DeepSeekV41EngramTokenMap::build(LeadingIDs(vocabulary, ids), std::nullopt);
    V41TinyEngram engram;
    engram.classCount = map.classCount;
    engram.classes = std::move(map.compressedIDs);
    const std::int64_t ngram = inference["engram_max_ngram_size"].get<std::int64_t>();
    const std::int64_t heads = inference["engram_n_heads"].get<std::int64_t>();
    // The constants depend on the class count, so the token map has to be built first.
    engram.constants =
        DeepSeekV41EngramConstants::small(inference["engram_layer_ids"].get<std::vector<std::int64_t>>(), ngram, heads,
                                          97, engram.classCount, inference["engram_pad_id"].get<std::int64_t>(), seed);
    inference["engram_num_embeddings"] = engram.constants.rowCounts;
    inference["engram_compressed_vocab_size"] = engram.classCount;
    // The configuration bounds each table by engram_vocab_size x heads x n-gram size.
    const std::int64_t largest =
        *std::max_element(engram.constants.rowCounts.begin(), engram.constants.rowCounts.end());
    const std::int64_t perVocabularyEntry = heads * ngram;
    // Division rounded up: if one entry allowed 12 rows, a largest table of 1000 would need (1000
    // + 11) / 12 = 84 entries, allowing 1008. A document value that is already large enough stays.
    inference["engram_vocab_size"] = std::max<std::int64_t>(inference["engram_vocab_size"].get<std::int64_t>(),
                                                            (largest + perVocabularyEntry - 1) / perVocabularyEntry);
    return engram;
}

// The seeded vocabulary cut to the model's `ids` ids, with the six chat controls at ids 1 to 6
// (beginning and end of sentence at 1 and 2, as the configuration states) in place of the bytes
// 0x01 to 0x06, which no typed text holds; merges whose tokens were cut are dropped, so every
// token the tokenizer can produce is one the model embeds.
std::string runnableTokenizer(const tokenizertesting::ByteLevelBpe& bpe, std::int64_t ids) {
    const std::vector<tokenizertesting::AddedToken> controls = tokenizertesting::deepSeekControlTokens(1);
    nlohmann::ordered_json document = tokenizertesting::tokenizerDocument(bpe, controls);
    // The first and last ids serve as a range, so the controls must be in ascending order with no
    // gaps; an ordinary token whose id fell inside a gap would be dropped.
    const auto firstControl = controls.front().id;
    const auto lastControl = controls.back().id;
    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    for (const auto& [text, id] : document["model"]["vocab"].items()) {
        const auto number = id.get<std::int64_t>();
        if (number < ids && (number < firstControl || number > lastControl)) vocab[text] = number;
    }
    for (const tokenizertesting::AddedToken& control : controls) vocab[control.content] = control.id;
    nlohmann::ordered_json merges = nlohmann::ordered_json::array();
    for (const auto& merge : document["model"]["merges"]) {
        const auto rule = merge.get<std::string>();
        const std::size_t space = rule.find(' ');
        // A merge rule is two tokens parted by a space; an entry without one cannot be split and
        // is left out.
        if (space == std::string::npos) continue;
        const std::string left = rule.substr(0, space);
        const std::string right = rule.substr(space + 1);
        // All three must have survived: the two parts, or the rule could not apply, and the joined
        // token, or the merge would yield text with no id.
        if (vocab.contains(left) && vocab.contains(right) && vocab.contains(left + right)) merges.push_back(rule);
    }
    document["model"]["vocab"] = std::move(vocab);
    document["model"]["merges"] = std::move(merges);
    return document.dump();
}

// A hub revision is a 40-hex commit: the first 40 digits of a digest of what the options write.
std::string seededRevision(const V41TinyOptions& options) {
    const std::string name = "v41-tiny-generate " + std::string(text(options.preset)) + " seed " +
                             std::to_string(options.seed) + " members " + std::to_string(options.membersPerTile) +
                             (options.allowNonFiniteCodes ? " non-finite codes" : "");
    // The digest is 32 bytes, so 64 hex digits, of which the first 40 are kept. The same text
    // gives the same revision on each run.
    return hexString(std::span<const std::uint8_t>(SHA256::digest(std::string_view(name)))).substr(0, 40);
}

// Holds the tensors that belong to no block. It is drawn first, so a change in the vocabulary or
// vision sizes also shifts the bytes of the blocks.
PlannedUnit globalUnit(const Sizes& s, const nlohmann::json& inference, Draw& draw) {
    PlannedUnit unit;
    unit.id = "global00";
    const std::int64_t V = inference["vocab_size"].get<std::int64_t>();
    const std::int64_t H = s.hidden;
    const auto tensor = [&](std::string name, DType dtype, std::vector<std::int64_t> shape) {
        std::int64_t count = 1;
        for (const std::int64_t d : shape) count *= d;
        return PlannedPlain{std::move(name), dtype, std::move(shape), draw.plain(dtype, count)};
    };
    unit.blobs.push_back({"embed.bin", false, {tensor("embed.weight", DType::bfloat16, {V, H})}});
    unit.blobs.push_back({"head.bin", false, {tensor("head.weight", DType::bfloat16, {V, H})}});
    unit.blobs.push_back({"globals.bin",
                          true,
                          {tensor("norm.weight", DType::bfloat16, {H}), tensor("image_start", DType::bfloat16, {H}),
                           tensor("image_end", DType::bfloat16, {H}), tensor("image_newline", DType::bfloat16, {H})}});
    const std::int64_t visionLayers = inference["vision_n_layers"].get<std::int64_t>();
    const std::int64_t visionDim = inference["vision_dim"].get<std::int64_t>();
    PlannedBlob vision{"vision.bin", true, {}};
    for (std::int64_t layer = 0; layer < visionLayers; ++layer) {
        const std::string block = "vision.blocks." + std::to_string(layer) + ".";
        vision.tensors.push_back(tensor(block + "norm.weight", DType::float32, {visionDim}));
        vision.tensors.push_back(tensor(block + "attn.qkv.weight", DType::bfloat16, {3 * visionDim, visionDim}));
    }
    unit.blobs.push_back(std::move(vision));
    unit.blobs.push_back(
        {"vision-patch.bin", false, {tensor("vision.patch_embed.weight", DType::bfloat16, {visionDim, 3 * 14 * 14})}});
    return unit;
}

}  // namespace

std::string v41TinyLicenseText(const V41TinyOptions& options) {
    return "Corvane tiny DeepSeek V4.1 artifact, preset " + std::string(text(options.preset)) + ", seed " +
           std::to_string(options.seed) +
           ".\n\nThe weights and vocabulary in this folder are seeded random numbers made by v41-tiny-generate.\n"
           "They encode no trained model and no third-party data. Anyone may use, copy, modify and\n"
           "distribute them for any purpose, without conditions and without warranty of any kind.\n";
}

std::string_view text(V41TinyPreset preset) {
    switch (preset) {
        case V41TinyPreset::unit:
            return "unit";
        case V41TinyPreset::chat:
            return "chat";
        case V41TinyPreset::bench:
            return "bench";
    }
    // Reached only by a value outside the enumerators.
    return "unit";
}

std::optional<V41TinyPreset> v41TinyPresetFromText(std::string_view name) {
    // Matches the whole name, with case, against text(), so both directions share one spelling. A
    // new preset must be added to this list as well. The parameter must not be called text here,
    // as that would hide the function.
    for (V41TinyPreset preset : {V41TinyPreset::unit, V41TinyPreset::chat, V41TinyPreset::bench}) {
        if (text(preset) == name) return preset;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> PlannedExperts::packed(std::int64_t expert) const {
    // Each expert gets its own stream, so the bytes are the same in whatever order experts are
    // asked for. Packed data mixes 2e + 1 and scales 2e + 2: expert 0 uses 1 and 2, expert 1 uses
    // 3 and 4, with no input shared.
    Draw draw(seed ^ SplitMix64::mix(static_cast<std::uint64_t>(expert) * 2 + 1));
    // Two 4-bit codes per byte, so 2048 x 128 weights take 131072 bytes. Non-finite filtering is
    // off because E2M1 has no NaN or infinity, and any byte is a valid pair.
    return draw.codes(rowsPerMember * cols / 2, true);
}

std::vector<std::uint8_t> PlannedExperts::scales(std::int64_t expert) const {
    Draw draw(seed ^ SplitMix64::mix(static_cast<std::uint64_t>(expert) * 2 + 2));
    // One scale per 32 weights, not per 32 x 32 block as in the FP8 matrices: 2048 x 128 gives
    // 8192. The fan-in is the column count, so 128 columns center on 122 and 2048 on 120.
    return draw.scales(rowsPerMember * cols / 32, unitGainScale(e2m1CodeRMS, cols));
}

// Takes the full tensor name, block prefix included, and gives null when there is none. The
// pointer leads into this unit's own storage and lasts while its blobs are unchanged.
const PlannedPlain* PlannedUnit::plain(const std::string& name) const {
    for (const PlannedBlob& blob : blobs) {
        for (const PlannedPlain& tensor : blob.tensors) {
            if (tensor.name == name) return &tensor;
        }
    }
    return nullptr;
}

const PlannedMatrix* PlannedUnit::matrix(DeepSeekV41BlockMatrix wanted) const {
    for (const PlannedMatrix& m : matrices) {
        if (m.matrix == wanted) return &m;
    }
    return nullptr;
}

const PlannedExperts* PlannedUnit::projection(DeepSeekV41ExpertProjection wanted) const {
    for (const PlannedExperts& e : experts) {
        if (e.projection == wanted) return &e;
    }
    return nullptr;
}

const PlannedUnit& V41TinyPlan::unit(const std::string& id) const {
    for (const PlannedUnit& u : units) {
        if (u.id == id) return u;
    }
    // Unlike the lookups inside a unit, which return null, an unknown unit id throws.
    throw std::out_of_range("no planned unit " + id);
}

V41TinyPlan planV41TinyArtifact(const V41TinyOptions& options) {
    if (options.membersPerTile != 1 && options.membersPerTile != 2) {
        throw std::invalid_argument("members per tile must be 1 or 2");
    }
    Sizes s = sizesOf(options.preset);
    // Keeps the tile the same size with one expert in it: 1 x 4096 x 128 is 524288, as 2 x 2048 x
    // 128 is. It has to come before the inference document, which states this width.
    if (options.membersPerTile == 1) s.expertInner *= 2;
    V41TinyPlan plan;
    plan.options = options;
    plan.sourceRepository = "corvane-tests/deepseek-v41-tiny";
    plan.sourceRevision = options.runnable ? seededRevision(options) : "seed-" + std::to_string(options.seed);
    plan.inference = inferenceDocument(s, options);
    const tokenizertesting::ByteLevelBpe bpe = tokenizertesting::trainOnMixedText(options.seed, 20'000, s.merges);
    plan.tokenizer = options.runnable ? runnableTokenizer(bpe, plan.inference["vocab_size"].get<std::int64_t>())
                                      : tokenizertesting::tokenizerJson(bpe, {});
    // Changes plan.inference, so it must run before agreeingConfig copies from it and before any
    // unit takes its shapes.
    plan.engram = tinyEngram(plan.tokenizer, plan.inference, options.seed);
    plan.config = configtesting::agreeingConfig(plan.inference);
    // One stream for all units, drawn in the order global, backbone, draft. Planning a single unit
    // alone would not give the same bytes.
    Draw draw(options.seed);
    plan.units.push_back(globalUnit(s, plan.inference, draw));
    const std::int64_t layers = plan.inference["n_layers"].get<std::int64_t>();
    for (std::int64_t block = 0; block < layers; ++block) {
        plan.units.push_back(blockUnit(s, plan.inference, draw, options, false, block));
    }
    const std::int64_t drafts = plan.inference["n_mtp_layers"].get<std::int64_t>();
    for (std::int64_t block = 0; block < drafts; ++block) {
        plan.units.push_back(blockUnit(s, plan.inference, draw, options, true, block));
    }
    return plan;
}

}  // namespace corvane::v41generator
