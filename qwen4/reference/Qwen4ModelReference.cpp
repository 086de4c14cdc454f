// The whole-model reference's reading of the container and its pass over every position.
#include "qwen4/reference/Qwen4ModelReference.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "qwen4/reference/QwenBlockReference.hpp"
#include "qwen4/reference/QwenNGramReference.hpp"
#include "qwen4/reference/QwenOperatorReference.hpp"

namespace corvane::qwenreference {
namespace {

using Json = nlohmann::json;
// The cap is 4 × 2^30 = 4294967296 bytes and is passed only when config.json and manifest.json are
// read whole. The tensor files are read in ranges through File and are not held to it.
constexpr FileReadCap referenceFileCap{"reference container file", 4ull << 30};

// Assembles four bytes, least significant first, so the host's own byte order plays no part: 01 02
// 00 00 gives 1 + 2 × 256 = 513. The cast through uint8_t stops a char of 0x80 or above from being
// sign-extended into the higher bits. The at() call throws std::out_of_range when the string is
// too short.
std::uint64_t read32(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes.at(at + i))) << (8 * i);
    return value;
}
// The low word comes first. The shift by 32 is defined because read32 already returns a 64-bit
// value.
std::uint64_t read64(const std::string& bytes, std::size_t at) {
    return read32(bytes, at) | (read32(bytes, at + 4) << 32);
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Copies one row out of a row-major matrix. There is no bounds check: row must not be negative,
// and (row + 1) * width must not pass the end of values.
std::vector<double> rowOf(const std::vector<double>& values, std::int64_t row, std::int64_t width) {
    return {values.begin() + row * width, values.begin() + (row + 1) * width};
}

}  // namespace

// Where one tensor's bytes lie, as the manifest places them. A stream tensor is one run from
// offset; a tiled one is count equal parts whose starts are stride bytes apart. tensorBytes hides
// the difference from its callers.
struct Qwen4ModelReference::Stored {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::int64_t bytes = 0;
    std::string file;
    // Counted from the start of the file, not from the end of a header.
    std::uint64_t offset = 0;
    std::int64_t stride = 0;  // tiles only
    std::int64_t count = 0;   // tiles only; 0 for a stream tensor
    // Both stay 0 for a tensor with no quant entry. affine and quantisedRows divide by bits, so
    // they may only be given modules whose weight has one.
    std::int64_t bits = 0, groupSize = 0;
};

// One container file, read as a stream: the reference reads its own bytes, apart from the model's
// read pipeline.
class Qwen4ModelReference::File {
public:
    // file_size reports through the error code rather than throwing its own exception, so a failed
    // open and a failed size query end in the same message naming the path.
    explicit File(const std::string& path) : path_(path), in_(path, std::ios::binary) {
        std::error_code error;
        size_ = std::filesystem::file_size(path, error);
        if (!in_ || error) throw std::runtime_error(path + " could not be opened");
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::uint64_t size() const noexcept { return size_; }

    // Bytes [offset, offset + count) of the file; throws when the range passes its end.
    std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t count) const {
        // The second test subtracts instead of adding because offset + count could wrap past 2^64
        // and look small. The first test has to come before it, or size_ - offset would itself
        // wrap.
        if (offset > size_ || count > size_ - offset) throw std::runtime_error("a range passes the end of " + path_);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
        // A failed read leaves the stream's error bits set, and a seek on a failed stream does
        // nothing, so they are cleared before each use.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        if (!in_ || static_cast<std::uint64_t>(in_.gcount()) != count) {
            throw std::runtime_error(path_ + " could not be read: it ended early or failed");
        }
        return out;
    }

private:
    std::string path_;
    // Mutable because read is const yet moves the stream's position. That position is shared by
    // all holders of this File, so calls to read must not overlap.
    mutable std::ifstream in_;
    std::uint64_t size_ = 0;
};

// Takes the dimensions from config.json, the conventions and tensor placements from manifest.json,
// then opens the listed files. No tensor data is read here; affine and plain fetch it when forward
// asks. A missing key or a value of the wrong type throws, so a constructed object has all its
// dimensions set.
Qwen4ModelReference::Qwen4ModelReference(const std::string& folder, Qwen4ReferenceFault fault,
                                         Qwen4ReferenceActivations activations)
    : folder_(folder), fault_(fault), bfloat16_(activations == Qwen4ReferenceActivations::bfloat16) {
    const Json config = parseBoundedJSON<Json>(readWholeFile(folder + "/config.json", referenceFileCap));
    const Json manifest = parseBoundedJSON<Json>(readWholeFile(folder + "/manifest.json", referenceFileCap));
    const Json& text = config.at("text_config");
    hidden_ = text.at("hidden_size").get<std::int64_t>();
    streams_ = text.at("hc_count").get<std::int64_t>();
    lowRank_ = text.at("hc_lowrank").get<std::int64_t>();
    vocabulary_ = text.at("vocab_size").get<std::int64_t>();
    experts_ = text.at("num_experts").get<std::int64_t>();
    topK_ = text.at("num_experts_per_tok").get<std::int64_t>();
    expertIntermediate_ = text.at("moe_intermediate_size").get<std::int64_t>();
    sharedIntermediate_ = text.at("shared_expert_intermediate_size").get<std::int64_t>();
    keyHeads_ = text.at("linear_num_key_heads").get<std::int64_t>();
    valueHeads_ = text.at("linear_num_value_heads").get<std::int64_t>();
    keyHeadDim_ = text.at("linear_key_head_dim").get<std::int64_t>();
    valueHeadDim_ = text.at("linear_value_head_dim").get<std::int64_t>();
    convKernel_ = text.at("linear_conv_kernel_dim").get<std::int64_t>();
    heads_ = text.at("num_attention_heads").get<std::int64_t>();
    kvHeads_ = text.at("num_key_value_heads").get<std::int64_t>();
    headDim_ = text.at("head_dim").get<std::int64_t>();
    const Json& rope = text.at("rope_parameters");
    theta_ = rope.at("rope_theta").get<double>();
    // Number of values per head that the rotary embedding turns, rounded rather than truncated so
    // that a product landing just below a whole number is not cut by one. A factor of 0.25 with a
    // head of 128 gives 32.
    rotary_ = static_cast<std::int64_t>(
        std::round(rope.at("partial_rotary_factor").get<double>() * static_cast<double>(headDim_)));
    indexerHeads_ = text.at("indexer_n_heads").get<std::int64_t>();
    indexerDim_ = text.at("indexer_head_dim").get<std::int64_t>();
    indexerBudget_ = text.at("indexer_budget").get<std::int64_t>();
    compressRatio_ = text.at("indexer_compress_ratio").get<std::int64_t>();
    pleKernel_ = text.at("ple_conv_kernel_size").get<std::int64_t>();
    ngramSize_ = text.at("ngram_size").get<std::int64_t>();
    headsPerNGram_ = text.at("heads_per_ngram").get<std::int64_t>();
    // The norms add their epsilon as a float32 value.
    eps_ = static_cast<float>(text.at("rms_norm_eps").get<double>());
    // One flag per layer, true for sparse attention. Any name other than linear_attention counts
    // as sparse. The length of this list is also the number of layers forward runs.
    for (const Json& kind : text.at("layer_types"))
        layerKinds_.push_back(kind.get<std::string>() != "linear_attention");
    // The configuration numbers PLE layers from 1; the plan's layers from 0.
    for (const Json& id : text.at("ple_layer_ids")) pleLayers_.push_back(id.get<std::int64_t>() - 1);

    const Json& model = manifest.at("model");
    // Each of the string comparisons in this block yields false for any other text, without an
    // error, so an unknown convention is read as the alternative one.
    offsetOne_ = model.at("norm_weight_convention").get<std::string>() == "offset_one";
    mergedInject_ = model.at("hc_down_includes_inject").get<bool>();
    softmaxFirst_ = model.at("router_arithmetic").get<std::string>() == "softmax-then-top-k";
    lowerTies_ = model.at("qsa_tie_rule").get<std::string>() == "lower";
    const Json& ngram = model.at("ngram");
    ngramModuli_ = ngram.at("head_vocab_sizes").get<std::vector<std::uint64_t>>();
    ngramOffsets_ = ngram.at("head_offsets").get<std::vector<std::uint64_t>>();
    ngramMultipliers_ = ngram.at("multipliers").get<std::vector<std::int64_t>>();
    ngramEOS_ = ngram.at("eos").get<std::int64_t>();

    for (const auto& [name, entry] : manifest.at("tensors").items()) {
        auto stored = std::make_shared<Stored>();
        stored->dtype = entry.at("dtype").get<std::string>();
        stored->shape = entry.at("shape").get<std::vector<std::int64_t>>();
        stored->bytes = entry.at("bytes").get<std::int64_t>();
        const Json& placement = entry.at("placement");
        stored->file = placement.at("file").get<std::string>();
        const std::string kind = placement.at("kind").get<std::string>();
        // A rows entry leaves only its file name behind, and the last such entry wins. It never
        // enters tensors_, so has() answers false for it; forward finds its rows through the
        // header of the file itself.
        if (kind == "rows") {
            rowPageFile_ = stored->file;
            continue;
        }
        stored->offset = placement.at("offset").get<std::uint64_t>();
        // Stride and count are set for tiles alone. A count left at 0 is what tells tensorBytes to
        // treat the tensor as one unbroken run.
        if (kind == "tiles") {
            stored->stride = placement.at("stride").get<std::int64_t>();
            stored->count = placement.at("count").get<std::int64_t>();
        }
        if (entry.contains("quant")) {
            stored->bits = entry.at("quant").at("bits").get<std::int64_t>();
            stored->groupSize = entry.at("quant").at("group_size").get<std::int64_t>();
        }
        // Keeps the module name without its .weight suffix, the form affine expects. It stays
        // empty when there is no separate output head, and forward then uses the embedding matrix
        // as the head.
        if (name.ends_with("lm_head.weight")) headModule_ = name.substr(0, name.size() - std::string(".weight").size());
        if (name.ends_with("embed_tokens.weight"))
            root_ = name.substr(0, name.size() - std::string("embed_tokens.weight").size());
        tensors_[name] = std::move(stored);
    }
    // The prefix before embed_tokens.weight is put in front of the layer, embedding and final
    // mixer names, so nothing could be looked up without it. A tensor called
    // model.embed_tokens.weight gives the root "model.".
    if (root_.empty()) throw std::runtime_error("the container lists no embed_tokens.weight");
    // Opening the files here makes an absent one fail at construction rather than midway through a
    // pass. Each stays open for the life of the object.
    for (const auto& [path, entry] : manifest.at("files").items()) {
        (void)entry;
        files_[path] = std::make_shared<const File>(folder + "/" + path);
    }
}

// Lets forward choose between alternative names for the same tensor before reading it.
bool Qwen4ModelReference::has(const std::string& name) const { return tensors_.contains(name); }

std::vector<std::uint8_t> Qwen4ModelReference::tensorBytes(const std::string& name) const {
    const auto found = tensors_.find(name);
    if (found == tensors_.end()) throw std::runtime_error("the container lists no tensor " + name);
    return tensorBytes(name, 0, found->second->bytes);
}

// Reads a range in the tensor's own byte numbering, as if its tiles lay end to end, and joins the
// pieces. With 1000 bytes in 4 tiles at stride 256, a part is 250 bytes; begin 240 and count 20
// reads 10 bytes at offset + 240, then 10 at offset + 256.
std::vector<std::uint8_t> Qwen4ModelReference::tensorBytes(const std::string& name, std::int64_t begin,
                                                           std::int64_t count) const {
    const auto found = tensors_.find(name);
    if (found == tensors_.end()) throw std::runtime_error("the container lists no tensor " + name);
    const Stored& s = *found->second;
    // Comparing begin with s.bytes - count avoids a signed overflow in begin + count. The count >
    // s.bytes test before it keeps that difference from going negative.
    if (begin < 0 || count < 0 || count > s.bytes || begin > s.bytes - count)
        throw std::runtime_error("a byte range outside the tensor " + name);
    const File& file = *files_.at(s.file);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(count));
    // The payload of one tile, without the padding that stride may add after it. The check below
    // guards the division by part, so a tensor of zero bytes throws even when no bytes were asked
    // for.
    const std::int64_t part = s.count == 0 ? s.bytes : s.bytes / s.count;
    if (part < 1) throw std::runtime_error("the tensor " + name + " has tiles of no bytes");
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t at = begin + done, tile = at / part, within = at % part;
        // Stops at whichever comes first, the end of the request or the end of this tile, so no
        // read runs into the gap between tiles.
        const std::int64_t take = std::min(count - done, part - within);
        const std::uint64_t from = s.offset + static_cast<std::uint64_t>(tile * s.stride + within);
        // from < s.offset catches a sum that wrapped around. The second half reports a range past
        // the file's end under the tensor's name, which File::read could not give.
        if (from < s.offset || from + static_cast<std::uint64_t>(take) > file.size())
            throw std::runtime_error("the tensor " + name + " passes the end of its file");
        const std::vector<std::uint8_t> piece = file.read(from, static_cast<std::uint64_t>(take));
        out.insert(out.end(), piece.begin(), piece.end());
        done += take;
    }
    return out;
}

// Widens an unquantised tensor to double, which holds each BF16 and F32 value exactly. Any other
// dtype throws, so a quantised weight sent here by mistake is reported instead of being read as
// floats.
std::vector<double> Qwen4ModelReference::plain(const std::string& name) const {
    const std::vector<std::uint8_t> bytes = tensorBytes(name);
    const std::string& dtype = tensors_.at(name)->dtype;
    std::vector<double> out;
    if (dtype == "BF16") {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(bfloat16At(bytes.data() + i));
    } else if (dtype == "F32") {
        for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
            float v = 0;
            // Copied bytewise because the buffer has no float alignment and a pointer cast would
            // break the aliasing rules.
            std::memcpy(&v, bytes.data() + i, 4);
            out.push_back(v);
        }
    } else {
        throw std::runtime_error(name + " has dtype " + dtype);
    }
    return out;
}

// Dequantises a whole module once and keeps it, so later passes reuse the matrix. forward holds
// several of the returned references while calling affine again; dequantised_ must therefore be a
// container whose insertions leave existing elements where they are.
const Qwen4ModelReference::Matrix& Qwen4ModelReference::affine(const std::string& module) const {
    if (const auto found = dequantised_.find(module); found != dequantised_.end()) return found->second;
    const Stored& weight = *tensors_.at(module + ".weight");
    Matrix m;
    m.rows = weight.shape.at(0);
    // The weight's last dimension counts 32-bit words, each packing 32 / bits values: 256 words at
    // 4 bits make 256 × 32 / 4 = 2048 columns.
    m.cols = weight.shape.at(1) * 32 / weight.bits;
    m.values = affineRows(tensorBytes(module + ".weight"), tensorBytes(module + ".scales"),
                          tensorBytes(module + ".biases"), m.rows, m.cols, weight.bits, weight.groupSize);
    return dequantised_.emplace(module, std::move(m)).first->second;
}

// Dequantises only the asked rows and does not cache them, which keeps a large stacked expert
// tensor from being expanded whole.
Qwen4ModelReference::Matrix Qwen4ModelReference::quantisedRows(const std::string& module, std::int64_t first,
                                                               std::int64_t count, bool bfloat16) const {
    const Stored& weight = *tensors_.at(module + ".weight");
    const Stored& scales = *tensors_.at(module + ".scales");
    const Stored& biases = *tensors_.at(module + ".biases");
    std::int64_t rows = 1;
    // All axes but the last are flattened into rows. In a tensor shaped experts by rows by words
    // with 512 rows each, expert 3 starts at row 1536.
    for (std::size_t axis = 0; axis + 1 < weight.shape.size(); ++axis) rows *= weight.shape[axis];
    // Rejecting rows < 1 first also protects the division by rows in the lambda below.
    if (rows < 1 || first < 0 || count < 0 || first > rows - count)
        throw std::runtime_error("rows outside the module " + module);
    const auto range = [&](const std::string& name, const Stored& stored) {
        // Worked out for each tensor separately, since scales and biases take fewer bytes per row
        // than the packed weights. The same first and count then pick matching rows in all three.
        const std::int64_t rowBytes = stored.bytes / rows;
        return tensorBytes(name, first * rowBytes, count * rowBytes);
    };
    Matrix m;
    m.rows = count;
    m.cols = weight.shape.back() * 32 / weight.bits;
    m.values = qwenreference::affineRows(range(module + ".weight", weight), range(module + ".scales", scales),
                                         range(module + ".biases", biases), count, m.cols, weight.bits,
                                         weight.groupSize, bfloat16);
    return m;
}

// Runs the whole sequence from position 0 with no state kept from earlier calls. Each layer adds
// its n-gram delta if it has one, then mixes the streams down for attention and folds the result
// back, then does the same for the experts. Only the last position becomes logits, so tokens must
// hold at least one id.
Qwen4ModelReference::Forward Qwen4ModelReference::forward(const std::vector<std::int64_t>& tokens) const {
    const std::int64_t T = static_cast<std::int64_t>(tokens.size()), H = hidden_, S = streams_, W = S * H;
    const bool bf16 = bfloat16_;
    // Does nothing when activations are not bfloat16, so the same expressions serve both modes and
    // the other one stays in double.
    const auto round = [bf16](double v) { return bf16 ? roundToBFloat16(v) : v; };
    Forward out;

    // Embedding rows, each repeated in every stream.
    const Matrix& embedding = affine(root_ + "embed_tokens");
    std::vector<double> streams;
    streams.reserve(static_cast<std::size_t>(T * W));
    for (const std::int64_t token : tokens) {
        // Checked before the row is copied, because rowOf does not check its range.
        if (token < 0 || token >= embedding.rows) throw std::runtime_error("a token is outside the vocabulary");
        const auto row =
            bf16 ? quantisedRows(root_ + "embed_tokens", token, 1, true).values : rowOf(embedding.values, token, H);
        // Sets the layout the rest of the pass relies on: position, then stream, then hidden
        // value. Value h of stream s at position t lies at t * W + s * H + h.
        for (std::int64_t s = 0; s < S; ++s) streams.insert(streams.end(), row.begin(), row.end());
    }

    using Plant = Qwen4ReferencePlant::Kind;
    // Captures streams by reference, so each call mixes the value it has at that moment. The
    // inject matrix is loaded only in separate mode; in the other modes an empty one is passed and
    // the tensor need not exist.
    const auto mixerOf = [&](const std::string& prefix, MixerInject inject, double eps) {
        const Matrix& down = affine(prefix + ".input_mix_weight_down");
        const Matrix& up = affine(prefix + ".input_mix_weight_up");
        const std::vector<double> injectMatrix =
            inject == MixerInject::separate ? affine(prefix + ".block_inject_weight").values : std::vector<double>{};
        return mixer(streams, S, H, plain(prefix + ".hc_norm.weight"), offsetOne_, eps, down.values, up.values,
                     lowRank_, inject, injectMatrix, bf16);
    };
    // Applies to the two mixers inside each layer. The final mixer uses none, as no block output
    // is folded back after it.
    const MixerInject layerInject = mergedInject_ ? MixerInject::mergedIntoDown : MixerInject::separate;

    for (std::size_t layer = 0; layer < layerKinds_.size(); ++layer) {
        const std::string p = root_ + "layers." + std::to_string(layer) + ".";
        if (std::find(pleLayers_.begin(), pleLayers_.end(), static_cast<std::int64_t>(layer)) != pleLayers_.end()) {
            // The n-gram rows of every position, dequantised from the row-page file's own header.
            const NGramHash hash{ngramModuli_, ngramOffsets_, ngramMultipliers_};
            // One list of row numbers per position. The order of positions, and of rows within
            // each, is kept when the rows are joined into embeddings.
            const auto rows = ngramRows(hash, ngramSize_, headsPerNGram_, ngramEOS_, tokens);
            const File& rowPages = *files_.at(rowPageFile_);
            const std::vector<std::uint8_t> headerBytes =
                rowPages.read(0, std::min<std::uint64_t>(128, rowPages.size()));
            const std::string file(headerBytes.begin(), headerBytes.end());
            const std::uint64_t rowBase = read64(file, 24), packedBytes = read32(file, 40),
                                scaleBytes = read32(file, 44);
            const std::uint64_t pageBytes = read32(file, 48), rowsPerPage = read32(file, 52);
            const std::uint64_t firstPage = read64(file, 64), groupSize = read32(file, 80), bits = read32(file, 88);
            const std::uint64_t rowValues = read32(file, 92), scaleAt = read32(file, 100), biasAt = read32(file, 104);
            std::vector<double> embeddings;
            for (const auto& list : rows) {
                for (const std::uint64_t row : list) {
                    // Row numbers are global while the file's pages start at rowBase, so the base
                    // is taken off before the page is worked out.
                    const std::uint64_t local = row - rowBase;
                    // With 10 rows per page, pages of 4096 bytes and the first at 4096, local row
                    // 23 falls in page 2, at 4096 + 2 × 4096 = 12288, slot 3. Its packed bytes
                    // then start 3 × packedBytes into that page.
                    const std::size_t page = firstPage + (local / rowsPerPage) * pageBytes;
                    const std::uint64_t slot = local % rowsPerPage;
                    const auto bytesAt = [&](std::uint64_t at, std::uint64_t count) {
                        return rowPages.read(page + at, count);
                    };
                    const auto values = affineRows(
                        bytesAt(slot * packedBytes, packedBytes), bytesAt(scaleAt + slot * scaleBytes, scaleBytes),
                        bytesAt(biasAt + slot * scaleBytes, scaleBytes), 1, static_cast<std::int64_t>(rowValues),
                        static_cast<std::int64_t>(bits), static_cast<std::int64_t>(groupSize), bf16);
                    embeddings.insert(embeddings.end(), values.begin(), values.end());
                }
            }
            // The convolution may be stored under any of three names. The last is taken without a
            // check, so if none exists the error from plain names short_conv.
            const std::string conv = has(p + "ple.conv.weight")     ? p + "ple.conv.weight"
                                     : has(p + "ple.conv1d.weight") ? p + "ple.conv1d.weight"
                                                                    : p + "ple.short_conv.weight";
            const Matrix key = affine(p + "ple.key_proj");
            const PLEBlock block{S,
                                 H,
                                 key.cols,
                                 pleKernel_,
                                 ngramSize_,
                                 offsetOne_,
                                 eps_,
                                 key.values,
                                 affine(p + "ple.value_proj").values,
                                 plain(p + "ple.norm_key.weight"),
                                 plain(p + "ple.norm_query.weight"),
                                 plain(p + "ple.norm_conv.weight"),
                                 plain(conv)};
            // Starts empty and is dropped after this layer, since the call covers the full
            // sequence and nothing carries over to another pass.
            std::vector<double> state;
            const auto delta = pleDelta(block, streams, embeddings, state, bf16);
            // The delta goes into all the streams before the attention mixer reads them, so both
            // halves of this layer see it.
            for (std::size_t i = 0; i < streams.size(); ++i) streams[i] = round(streams[i] + delta[i]);
        }

        // Limits a plant to a single layer; the other layers run unchanged. In contrast, fault_
        // with swappedExperts acts on each layer.
        const bool planted = static_cast<std::int64_t>(layer) == plant_.layer;
        // A float32 epsilon, as the norms add theirs.
        const double layerEps = planted && plant_.kind == Plant::normEpsilon
                                    ? static_cast<double>(static_cast<float>(eps_ * plant_.factor))
                                    : eps_;
        // Carries two things: the mixed input for the block and the gains that mixerUpdate needs
        // afterwards. Both come from the streams as they were before attention.
        const MixerOutput attentionMix = mixerOf(p + "attn_hyper_connection", layerInject, layerEps);
        std::vector<double> mixed;
        if (layerKinds_[layer]) {
            const std::string a = p + "self_attn.";
            const std::string qNorm =
                has(a + "indexer.q_layernorm.weight") ? a + "indexer.q_layernorm.weight" : a + "indexer.q_norm.weight";
            const std::string kNorm =
                has(a + "indexer.k_layernorm.weight") ? a + "indexer.k_layernorm.weight" : a + "indexer.k_norm.weight";
            // The values are given by position, so their order must follow the members of
            // SparseAttentionLayer. The budget is divided by the compress ratio in whole numbers:
            // 100 with ratio 8 becomes 12.
            const SparseAttentionLayer attention{
                H, heads_, kvHeads_, headDim_, rotary_, theta_, indexerHeads_, indexerDim_,
                indexerBudget_ / compressRatio_, compressRatio_, eps_,
                // the float32 nearest to 1 / sqrt(D)
                static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDim_))), offsetOne_, lowerTies_,
                affine(a + "q_proj").values, affine(a + "k_proj").values, affine(a + "v_proj").values,
                affine(a + "o_proj").values, affine(a + "indexer.index_qk_proj").values, plain(a + "q_norm.weight"),
                plain(a + "k_norm.weight"), plain(qNorm), plain(kNorm)};
            SparseAttentionPass pass = sparseAttention(attention, attentionMix.mixed, bf16);
            mixed = std::move(pass.output);
            // Filled for sparse layers only and keyed by layer number, so linear layers have no
            // entry.
            out.attentionRows[static_cast<std::int64_t>(layer)] = std::move(pass.rows);
        } else {
            const std::string l = p + "linear_attn.";
            const DeltaNetLayer deltaNet{H,
                                         keyHeads_,
                                         valueHeads_,
                                         keyHeadDim_,
                                         valueHeadDim_,
                                         convKernel_,
                                         eps_,
                                         affine(l + "in_proj_qkv").values,
                                         affine(l + "in_proj_z").values,
                                         affine(l + "in_proj_b").values,
                                         affine(l + "in_proj_a").values,
                                         affine(l + "out_proj").values,
                                         plain(l + "conv1d.weight"),
                                         plain(l + "A_log"),
                                         plain(l + "dt_bias"),
                                         plain(l + "norm.weight")};
            // Width of the joined query, key and value projection: query and key are both
            // key-sized, hence the factor 2. With 16 key heads and 32 value heads of 128 each, it
            // is 4096 + 4096 = 8192.
            const std::int64_t channels = 2 * keyHeads_ * keyHeadDim_ + valueHeads_ * valueHeadDim_;
            // Zeros stand for the start of a sequence: convKernel_ - 1 earlier rows for the
            // convolution and one keyHeadDim_ by valueHeadDim_ matrix per value head. A kernel of
            // 4 needs 3 rows.
            DeltaNetState state{
                std::vector<double>(static_cast<std::size_t>((convKernel_ - 1) * channels), 0.0),
                std::vector<double>(static_cast<std::size_t>(valueHeads_ * keyHeadDim_ * valueHeadDim_), 0.0)};
            mixed = deltaNetForward(deltaNet, attentionMix.mixed, state, bf16);
        }
        // The gains are dereferenced without a test. This relies on layerInject being merged or
        // separate, never none.
        streams = mixerUpdate(streams, mixed, *attentionMix.gains, S, H, bf16);

        // Has to follow the update above, because the feed-forward input is mixed from streams
        // that already include the attention output.
        const MixerOutput feedForwardMix = mixerOf(p + "mlp_hyper_connection", layerInject, layerEps);
        const RouterChoice choice =
            route(feedForwardMix.mixed, plain(p + "mlp.gate.weight"), H, topK_, softmaxFirst_, bf16);
        const std::int64_t I = expertIntermediate_;
        const Matrix& sharedGate = affine(p + "mlp.shared_expert.gate_proj");
        const Matrix& sharedUp = affine(p + "mlp.shared_expert.up_proj");
        const Matrix& sharedDown = affine(p + "mlp.shared_expert.down_proj");
        const Matrix& expertGate = affine(p + "mlp.shared_expert_gate");
        // Each routed expert's rows dequantised once for this layer of the pass, for every position
        // that routes to it, and let go with the layer.
        struct ExpertRows {
            std::vector<double> gate, up, down;
        };
        // Keyed by the expert actually run, after any swap. References into a std::map survive
        // later insertions, so rows stays valid while the map grows.
        std::map<std::int64_t, ExpertRows> layerExperts;
        std::vector<double> feedForward(static_cast<std::size_t>(T * H), 0.0);
        for (std::int64_t t = 0; t < T; ++t) {
            const auto x = rowOf(feedForwardMix.mixed, t, H);
            for (std::int64_t j = 0; j < topK_; ++j) {
                std::int64_t e = choice.ids[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)];
                // Exchanges experts 0 and 1 and leaves the rest alone: 0 becomes 1 and 1 becomes
                // 0. The routing weight is looked up by slot j, so it stays with the router's
                // original choice.
                if (fault_ == Qwen4ReferenceFault::swappedExperts && e < 2) e = 1 - e;
                if (planted && plant_.kind == Plant::swappedExperts) {
                    if (e == plant_.expert) {
                        e = plant_.other;
                    } else if (e == plant_.other) {
                        e = plant_.expert;
                    }
                }
                auto found = layerExperts.find(e);
                if (found == layerExperts.end()) {
                    const auto slice = [&](const char* projection, std::int64_t rows) {
                        return quantisedRows(p + "mlp.switch_mlp." + projection, e * rows, rows).values;
                    };
                    found =
                        layerExperts
                            .emplace(e, ExpertRows{slice("gate_proj", I), slice("up_proj", I), slice("down_proj", H)})
                            .first;
                }
                const ExpertRows& rows = found->second;
                std::vector<double> scaledDown;
                if (planted && plant_.kind == Plant::scaledExpert && e == plant_.expert) {
                    // Scales a copy, because rows refers to the cached entry that later positions
                    // share. An empty scaledDown means that no scaling applies. The test uses e
                    // after any swap.
                    scaledDown = rows.down;
                    for (double& v : scaledDown) v *= plant_.factor;
                }
                const auto y = expert(x, rows.gate, rows.up, scaledDown.empty() ? rows.down : scaledDown, H, I, bf16);
                const double weight = choice.weights[static_cast<std::size_t>(t * topK_ + j)];
                // bfloat16 weights times bfloat16 outputs round; float32 weights (top-k-then-softmax)
                // make float32 products.
                for (std::int64_t i = 0; i < H; ++i) {
                    const double product = weight * y[static_cast<std::size_t>(i)];
                    feedForward[static_cast<std::size_t>(t * H + i)] += softmaxFirst_ ? round(product) : product;
                }
            }
            const auto shared =
                expert(x, sharedGate.values, sharedUp.values, sharedDown.values, H, sharedIntermediate_, bf16);
            // The shared expert's gate is one number per position, hence at(0). Both the product
            // and the sigmoid are rounded in bfloat16 mode, as two separate operations.
            const double g = round(sigmoid(round(matmulTransposed(x, expertGate.values, H).at(0))));
            for (std::int64_t i = 0; i < H; ++i) {
                double& value = feedForward[static_cast<std::size_t>(t * H + i)];
                // The expert sum is gathered unrounded and rounded once here, then the gated
                // shared output is rounded, then their sum. Merging these steps could change the
                // last bit in bfloat16 mode.
                value = round(round(value) + round(g * shared[static_cast<std::size_t>(i)]));
            }
        }
        // Stores the router's own ids, so swapped experts do not show up in the recorded routing.
        out.routing.push_back(choice.ids);
        // Measures how close the last position came to a different choice of experts. With topK_
        // equal to experts_ nothing is left out and there is no boundary, so an empty optional
        // keeps the list at one entry per layer.
        if (topK_ < experts_) {
            const auto& chosen = choice.ids.back();
            const std::size_t base = static_cast<std::size_t>((T - 1) * experts_);
            std::vector<double> rest;
            for (std::int64_t e = 0; e < experts_; ++e) {
                if (std::find(chosen.begin(), chosen.end(), e) == chosen.end())
                    rest.push_back(choice.scores[base + static_cast<std::size_t>(e)]);
            }
            // Takes the last listed id as the weakest of the chosen, so this depends on route
            // returning ids from strongest to weakest.
            const double kth = choice.scores[base + static_cast<std::size_t>(chosen.back())];
            const double next = *std::max_element(rest.begin(), rest.end());
            int exponent = 0;
            std::frexp(kth, &exponent);
            // frexp puts kth in [2^(exponent-1), 2^exponent), so this is the spacing of numbers
            // there, with 7 fraction bits for bfloat16 and 52 for double. For kth 0.75 the
            // exponent is 0 and the bfloat16 step 2^-8; a next score of 0.734375 is then 0.015625
            // / 2^-8 = 4 steps away.
            const double step = std::ldexp(1.0, exponent - 1 - (bf16 && softmaxFirst_ ? 7 : 52));
            // Zero has no such binade, so no distance is given for it.
            out.routerBoundarySteps.push_back(kth == 0 ? std::optional<double>() : (kth - next) / step);
        } else {
            out.routerBoundarySteps.push_back(std::nullopt);
        }
        streams = mixerUpdate(streams, feedForward, *feedForwardMix.gains, S, H, bf16);
        // A copy of all streams at all positions after the layer, which lets a comparison find the
        // first layer that differs.
        out.layerOutputs.push_back(streams);
    }

    const MixerOutput final = [&] {
        if (fault_ != Qwen4ReferenceFault::droppedNorm)
            return mixerOf(root_ + "hyper_connection_mixer", MixerInject::none, eps_);
        // The norm's weight dropped: the identity scale of the weight convention.
        const std::string prefix = root_ + "hyper_connection_mixer";
        // Read only for its length; the values are overwritten next. Under offset_one a stored 0.0
        // means a scale of 1, otherwise 1.0 does.
        std::vector<double> identity = plain(prefix + ".hc_norm.weight");
        std::fill(identity.begin(), identity.end(), offsetOne_ ? 0.0 : 1.0);
        return mixer(streams, S, H, identity, offsetOne_, eps_, affine(prefix + ".input_mix_weight_down").values,
                     affine(prefix + ".input_mix_weight_up").values, lowRank_, MixerInject::none, {}, bf16);
    }();
    // Earlier positions are mixed too, but only the last row is needed to predict the next token.
    const auto last = rowOf(final.mixed, T - 1, H);
    // The head has one row per vocabulary entry, so the product gives one logit for each. The
    // embedding matrix has the same shape and can stand in for it.
    const Matrix& head = affine(headModule_.empty() ? root_ + "embed_tokens" : headModule_);
    out.logits = roundedToBFloat16(matmulTransposed(last, head.values, H), bf16);
    // Passing the full length as the width makes the logits a single row, hence one result at
    // index 0. It is chosen after rounding, so in bfloat16 mode nearby logits may tie.
    out.greedy = greedy(out.logits, static_cast<std::int64_t>(out.logits.size())).at(0);
    return out;
}

// Runs the full pass again on the grown sequence for each new token: a prompt of 5 with 3 steps
// costs passes over 5, 6 and 7 positions. The result leaves out the prompt, does not stop early at
// any token, and is empty when steps is 0 or less.
std::vector<std::int64_t> Qwen4ModelReference::greedyTokens(const std::vector<std::int64_t>& prompt,
                                                            std::int64_t steps) const {
    std::vector<std::int64_t> sequence = prompt, chosen;
    for (std::int64_t step = 0; step < steps; ++step) {
        const std::int64_t next = forward(sequence).greedy;
        chosen.push_back(next);
        sequence.push_back(next);
    }
    return chosen;
}

}  // namespace corvane::qwenreference
