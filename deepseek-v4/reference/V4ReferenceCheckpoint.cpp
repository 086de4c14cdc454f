/*
 * Reads a checkpoint folder, config.json plus one safetensors file, into plain double matrices for
 * the reference operators. The constructor does all the validation of layout: it decodes the
 * config, opens the tensor file, parses the header into an entry table and records where the data
 * begins. The tensor readers then look up an entry, check its dtype and shape, fetch its bytes
 * through one bounded read path and decode them by bits. After construction the entry table stays
 * fixed, so the state shared between reads is the stream's position, which a lock protects. Bad
 * input ends in an exception, not in a partial result.
 */
#include "deepseek-v4/reference/V4ReferenceCheckpoint.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/files/PositionalIO.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::v4reference {

namespace {

// Checked against the length field before the header string is allocated, so a corrupt length
// cannot ask for a huge buffer.
constexpr std::uint64_t largestHeader = 100ull << 20;
constexpr FileReadCap configCap{"configuration file", 1u << 20};

// Being noreturn lets functions such as required() end in a refusal without a return value after
// it.
[[noreturn]] void refuse(const std::string& text) { throw V4ReferenceCheckpointError(text); }

// Zero marks a dtype this reader does not know, and the header decoder turns it into a refusal. U8
// is what the packed codes and scales of blockFP8 and mxfp4 are stored as.
std::uint64_t elementBytes(const std::string& dtype) {
    if (dtype == "F32") return 4;
    if (dtype == "BF16") return 2;
    if (dtype == "I64") return 8;
    if (dtype == "U8") return 1;
    return 0;
}

// Looks the key up with find, so a missing key and a value that does not convert give separate
// messages but the same exception type. It is also used on the nested rope_scaling object.
template <typename T>
T required(const nlohmann::json& document, const char* key) {
    const auto found = document.find(key);
    if (found == document.end()) refuse(std::string("config.json lacks \"") + key + "\"");
    try {
        return found->get<T>();
    } catch (const nlohmann::json::exception&) {
        refuse(std::string("config.json \"") + key + "\" has the wrong type");
    }
}

std::uint32_t littleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Rebuilds the value from sign, exponent and mantissa, independent of the host's float format and
// byte order. Each float32 fits a double exactly. For 1.0 the bits are 0x3F800000: exponent 127,
// mantissa 0, so 0x800000 · 2^(127 − 150) = 2^23 · 2^-23 = 1. Exponent 0 covers zero and the
// subnormals, which have no implicit leading bit and count in steps of 2^-149.
double decodeF32(const std::uint8_t* p) {
    const std::uint32_t bits = littleEndian32(p);
    const int exponent = static_cast<int>((bits >> 23) & 0xFF);
    const std::uint32_t mantissa = bits & 0x7FFFFF;
    double magnitude = 0;
    if (exponent == 0xFF)
        magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    else if (exponent == 0)
        magnitude = std::ldexp(static_cast<double>(mantissa), -149);
    else
        magnitude = std::ldexp(static_cast<double>(mantissa | 0x800000), exponent - 150);
    // The sign is applied last, so a zero magnitude with the sign bit set becomes −0.
    return (bits & 0x80000000u) != 0 ? -magnitude : magnitude;
}

}  // namespace

// Turns the config text into typed fields, then checks the ranges and relations between them. The
// checks come after all the reads because several compare two fields.
V4ReferenceConfig decodeV4ReferenceConfig(const std::string& text) {
    nlohmann::json document;
    try {
        document = parseBoundedJSON<nlohmann::json>(text);
    } catch (const std::exception& error) {
        refuse(std::string("config.json is not JSON: ") + error.what());
    }
    if (!document.is_object()) refuse("config.json is not an object");
    V4ReferenceConfig c;
    c.hiddenSize = required<std::int64_t>(document, "hidden_size");
    c.vocabularySize = required<std::int64_t>(document, "vocab_size");
    c.layers = required<std::int64_t>(document, "num_hidden_layers");
    c.hashLayers = required<std::int64_t>(document, "num_hash_layers");
    c.heads = required<std::int64_t>(document, "num_attention_heads");
    c.headDimension = required<std::int64_t>(document, "head_dim");
    c.ropeDimension = required<std::int64_t>(document, "qk_rope_head_dim");
    c.queryRank = required<std::int64_t>(document, "q_lora_rank");
    c.outputGroups = required<std::int64_t>(document, "o_groups");
    c.outputRank = required<std::int64_t>(document, "o_lora_rank");
    c.window = required<std::int64_t>(document, "sliding_window");
    c.ratios = required<std::vector<std::int64_t>>(document, "compress_ratios");
    c.indexHeads = required<std::int64_t>(document, "index_n_heads");
    c.indexHeadDimension = required<std::int64_t>(document, "index_head_dim");
    c.indexTopK = required<std::int64_t>(document, "index_topk");
    c.experts = required<std::int64_t>(document, "n_routed_experts");
    c.expertsPerToken = required<std::int64_t>(document, "num_experts_per_tok");
    c.expertInner = required<std::int64_t>(document, "moe_intermediate_size");
    c.normalizeWeights = required<bool>(document, "norm_topk_prob");
    c.routingScale = required<double>(document, "routed_scaling_factor");
    c.swiGLULimit = required<double>(document, "swiglu_limit");
    c.multiplicity = required<std::int64_t>(document, "hc_mult");
    c.sinkhornIterations = required<std::int64_t>(document, "hc_sinkhorn_iters");
    c.hyperEpsilon = required<double>(document, "hc_eps");
    c.normEpsilon = required<double>(document, "rms_norm_eps");
    c.ropeTheta = required<double>(document, "rope_theta");
    c.compressionRopeTheta = required<double>(document, "compress_rope_theta");
    c.maximumPositions = required<std::int64_t>(document, "max_position_embeddings");
    // Taken as raw JSON first, so that its shape can be checked before its own keys are searched.
    const auto scaling = required<nlohmann::json>(document, "rope_scaling");
    if (!scaling.is_object()) refuse("config.json \"rope_scaling\" is not an object");
    c.ropeFactor = required<double>(scaling, "factor");
    c.betaFast = required<double>(scaling, "beta_fast");
    c.betaSlow = required<double>(scaling, "beta_slow");
    c.ropeOriginalLength = required<std::int64_t>(scaling, "original_max_position_embeddings");

    // Below 2^31, the product of any two of these sizes stays under 2^62 and fits an int64.
    const auto positive = [](std::int64_t v) { return v > 0 && v < (std::int64_t{1} << 31); };
    for (const std::int64_t v :
         {c.hiddenSize, c.vocabularySize, c.layers, c.heads, c.headDimension, c.ropeDimension, c.queryRank,
          c.outputGroups, c.outputRank, c.window, c.indexHeads, c.indexHeadDimension, c.indexTopK, c.experts,
          c.expertsPerToken, c.expertInner, c.multiplicity, c.sinkhornIterations, c.maximumPositions}) {
        if (!positive(v)) refuse("config.json holds a size that is not positive or too large");
    }
    if (static_cast<std::int64_t>(c.ratios.size()) != c.layers) refuse("config.json needs one ratio per layer");
    // These are the three layer kinds of compressedAttention: 0 uses the sliding window alone, 4
    // chooses top-k compressed rows, 128 takes all complete ones.
    for (const std::int64_t r : c.ratios)
        if (r != 0 && r != 4 && r != 128) refuse("config.json holds a compression ratio other than 0, 4 or 128");
    // Kept out of the positive list above because zero hash layers is allowed.
    if (c.hashLayers < 0 || c.hashLayers > c.layers) refuse("config.json \"num_hash_layers\" exceeds the layers");
    // The modulo relies on the loop above having refused zero groups. The rotary width must be
    // even because features are rotated in pairs, and it is a tail of the head, so it cannot
    // exceed it. At least one expert must remain unchosen.
    if (c.heads % c.outputGroups != 0 || c.ropeDimension > c.headDimension || c.ropeDimension % 2 != 0 ||
        c.expertsPerToken >= c.experts)
        refuse("config.json holds inconsistent attention or expert sizes");
    return c;
}

// Builds the table of tensors by name. dataBytes is the size of the file after the header, and the
// offsets in the header count from that same point, not from the start of the file.
std::map<std::string, V4ReferenceTensorEntry> decodeV4ReferenceHeader(const std::string& header,
                                                                      std::uint64_t dataBytes) {
    nlohmann::json document;
    try {
        document = parseBoundedJSON<nlohmann::json>(header);
    } catch (const std::exception& error) {
        refuse(std::string("the safetensors header is not JSON: ") + error.what());
    }
    if (!document.is_object()) refuse("the safetensors header is not an object");
    std::map<std::string, V4ReferenceTensorEntry> entries;
    for (const auto& [name, value] : document.items()) {
        // The safetensors format reserves this key for free-form text, so it has no dtype or
        // offsets to check.
        if (name == "__metadata__") continue;
        if (!value.is_object()) refuse("tensor " + name + " is not an object");
        V4ReferenceTensorEntry entry;
        const auto dtype = value.find("dtype");
        const auto shape = value.find("shape");
        const auto offsets = value.find("data_offsets");
        // The length test on the offsets is what makes the two index accesses further down valid.
        if (dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
            offsets == value.end() || !offsets->is_array() || offsets->size() != 2)
            refuse("tensor " + name + " lacks its dtype, shape or data offsets");
        entry.dtype = dtype->get<std::string>();
        const std::uint64_t size = elementBytes(entry.dtype);
        if (size == 0) refuse("tensor " + name + " has the unknown dtype " + entry.dtype);
        // Starts at the element size, so a tensor with an empty shape holds one element. BF16 with
        // shape [3, 5] gives 2 · 3 · 5 = 30 bytes; a zero extent gives 0 and needs begin equal to
        // end. The product stays optional, and an empty one is refused with the byte range.
        std::optional<std::uint64_t> bytes = size;
        for (const auto& extent : *shape) {
            if (!extent.is_number_unsigned()) refuse("tensor " + name + " has a shape that is not unsigned");
            const auto e = extent.get<std::uint64_t>();
            // The bound keeps the cast to a signed extent from going negative and leaves room for
            // mxfp4 to double a width.
            if (e >= (std::uint64_t{1} << 40)) refuse("tensor " + name + " has an extent too large");
            entry.shape.push_back(static_cast<std::int64_t>(e));
            bytes = checkedMultiply(bytes, e);
        }
        for (const auto& offset : *offsets)
            if (!offset.is_number_unsigned()) refuse("tensor " + name + " has an offset that is not unsigned");
        entry.begin = (*offsets)[0].get<std::uint64_t>();
        entry.end = (*offsets)[1].get<std::uint64_t>();
        // The order matters: the product is tested before it is read, and end against begin before
        // the unsigned subtraction, which would otherwise wrap.
        if (!bytes || entry.end < entry.begin || entry.end - entry.begin != *bytes)
            refuse("tensor " + name + " holds a byte range that does not match its shape");
        if (entry.end > dataBytes) refuse("tensor " + name + " ends beyond the file");
        entries.emplace(name, std::move(entry));
    }
    return entries;
}

// The config is decoded before the tensor file is opened, so a refused config leaves no descriptor
// behind.
V4ReferenceCheckpoint::V4ReferenceCheckpoint(const std::string& folder) : path_(folder + "/model.safetensors") {
    config_ = decodeV4ReferenceConfig(readWholeFile(folder + "/config.json", configCap));
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO, which the file type test below then refuses.
    descriptor_ = openRetrying(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor_ < 0) refuse(path_ + " cannot be opened: " + std::strerror(errno));
    // A constructor that throws never reaches the destructor, so the descriptor must be closed by
    // hand in the catch block.
    try {
        struct stat facts {};
        if (::fstat(descriptor_, &facts) != 0 || !S_ISREG(facts.st_mode)) refuse(path_ + " is not a regular file");
        const auto fileBytes = static_cast<std::uint64_t>(facts.st_size);
        if (fileBytes < 8) refuse(path_ + " is shorter than its header length");
        // The checked file itself, through its descriptor, never the path again.
        file_.open("/proc/self/fd/" + std::to_string(descriptor_), std::ios::binary);
        if (!file_) refuse(path_ + " cannot be opened: " + std::strerror(errno));
        std::uint8_t length[8];
        readAt(0, length, 8, path_ + " is shorter than its header length");
        std::uint64_t headerBytes = 0;
        // The length is little-endian, so the loop starts at the top byte. Bytes 16, 1 and six
        // zeros give 1 · 256 + 16 = 272, and the data then starts at 8 + 272 = 280.
        for (int i = 7; i >= 0; --i) headerBytes = headerBytes << 8 | length[i];
        // The subtraction cannot wrap because files under 8 bytes were refused above.
        if (headerBytes > largestHeader || headerBytes > fileBytes - 8)
            refuse(path_ + " has a header length too large");
        std::string header(static_cast<std::size_t>(headerBytes), '\0');
        readAt(8, header.data(), header.size(), path_ + " ended inside its header");
        dataStart_ = 8 + headerBytes;
        entries_ = decodeV4ReferenceHeader(header, fileBytes - dataStart_);
    } catch (...) {
        ::close(descriptor_);
        throw;
    }
}

// The single path to the file's bytes, for the header and for tensors. The offset counts from the
// start of the file, and anything less than the full count is refused with the caller's message.
void V4ReferenceCheckpoint::readAt(std::uint64_t offset, void* into, std::size_t count,
                                   const std::string& shortMessage) const {
    // Seek and read share one stream position, so the lock must span both; otherwise two readers
    // could each get the other's bytes.
    const std::lock_guard lock(fileLock_);
    // A failed earlier read leaves its error flags set, and the seek would then fail too.
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(static_cast<char*>(into), static_cast<std::streamsize>(count));
    if (!file_ || static_cast<std::size_t>(file_.gcount()) != count) refuse(shortMessage);
}

V4ReferenceCheckpoint::~V4ReferenceCheckpoint() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// Finds a tensor and checks what the caller expects of it; a null dtype or a rank of 0 skips that
// check. The reference points into the entry table, so it must not outlive the checkpoint.
const V4ReferenceTensorEntry& V4ReferenceCheckpoint::entry(const std::string& name, const char* dtype,
                                                           std::size_t rank) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) refuse("the checkpoint has no tensor " + name);
    if (dtype != nullptr && found->second.dtype != dtype)
        refuse("tensor " + name + " is " + found->second.dtype + ", not " + dtype);
    if (rank != 0 && found->second.shape.size() != rank)
        refuse("tensor " + name + " does not have " + std::to_string(rank) + " dimensions");
    return found->second;
}

// The offset is relative to the tensor, and the name serves the messages alone. The entry must
// come from this checkpoint's table, whose ranges were checked against the file size.
std::vector<std::uint8_t> V4ReferenceCheckpoint::bytes(const std::string& name, const V4ReferenceTensorEntry& e,
                                                       std::uint64_t offset, std::uint64_t count) const {
    // Comparing count with what remains after offset avoids the sum offset + count, which could
    // overflow.
    if (offset > e.end - e.begin || count > e.end - e.begin - offset) refuse("a read past tensor " + name);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
    readAt(dataStart_ + e.begin + offset, out.data(), out.size(), path_ + " ended inside tensor " + name);
    return out;
}

namespace {

// Whatever is not F32 is read as two-byte little-endian BF16, so callers must check the dtype
// first. The raw bytes must cover rows · cols elements.
Matrix decodePlain(const std::string& dtype, const std::vector<std::uint8_t>& raw, std::int64_t rows,
                   std::int64_t cols) {
    Matrix m = Matrix::zeros(rows, cols);
    for (std::size_t i = 0; i < m.values.size(); ++i) {
        if (dtype == "F32")
            m.values[i] = decodeF32(&raw[4 * i]);
        else
            m.values[i] = decodeBF16(static_cast<std::uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8));
    }
    return m;
}

}  // namespace

// A vector of n elements comes back as a 1 × n matrix. Scalars pass the header check but are
// refused here.
Matrix V4ReferenceCheckpoint::plain(const std::string& name) const {
    const V4ReferenceTensorEntry& e = entry(name, nullptr, 0);
    if (e.dtype != "F32" && e.dtype != "BF16") refuse("tensor " + name + " is not F32 or BF16");
    if (e.shape.empty() || e.shape.size() > 2) refuse("tensor " + name + " is not a vector or a matrix");
    const std::int64_t rows = e.shape.size() == 1 ? 1 : e.shape[0];
    const std::int64_t cols = e.shape.back();
    return decodePlain(e.dtype, bytes(name, e, 0, e.end - e.begin), rows, cols);
}

// Reads just the bytes of the requested rows. For BF16 of shape [10, 6], rows 3 and 4 are 24 bytes
// at offset 36. A count of 0 gives a matrix without rows.
Matrix V4ReferenceCheckpoint::plainRows(const std::string& name, std::int64_t first, std::int64_t count) const {
    const V4ReferenceTensorEntry& e = entry(name, nullptr, 2);
    if (e.dtype != "F32" && e.dtype != "BF16") refuse("tensor " + name + " is not F32 or BF16");
    if (first < 0 || count < 0 || first > e.shape[0] || count > e.shape[0] - first)
        refuse("rows outside tensor " + name);
    const std::uint64_t rowBytes = elementBytes(e.dtype) * static_cast<std::uint64_t>(e.shape[1]);
    return decodePlain(
        e.dtype,
        bytes(name, e, rowBytes * static_cast<std::uint64_t>(first), rowBytes * static_cast<std::uint64_t>(count)),
        count, e.shape[1]);
}

// Decodes E4M3 codes, one byte per element, each multiplied by the power-of-two scale of its 128 ×
// 128 block.
Matrix V4ReferenceCheckpoint::blockFP8(const std::string& base) const {
    const V4ReferenceTensorEntry& codes = entry(base + ".weight", "U8", 2);
    const V4ReferenceTensorEntry& scales = entry(base + ".scale", "U8", 2);
    const std::int64_t rows = codes.shape[0], cols = codes.shape[1];
    // The division rounds up, because the last block of a row or column may be partial: 300
    // columns need 427 / 128 = 3 scales, the third covering 44 columns.
    if (scales.shape[0] != (rows + 127) / 128 || scales.shape[1] != (cols + 127) / 128)
        refuse("tensor " + base + ".scale does not hold one scale per 128 × 128 block");
    const auto codeBytes = bytes(base + ".weight", codes, 0, codes.end - codes.begin);
    const auto scaleBytes = bytes(base + ".scale", scales, 0, scales.end - scales.begin);
    Matrix m = Matrix::zeros(rows, cols);
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) {
            const std::uint8_t code = codeBytes[static_cast<std::size_t>(r * cols + c)];
            // With 300 columns, element (130, 5) lies in block row 1, block column 0, so its scale
            // is at 1 · 3 + 0 = 3.
            const std::uint8_t scale = scaleBytes[static_cast<std::size_t>((r / 128) * scales.shape[1] + c / 128)];
            // Masking the sign bit catches both NaN codes, 0x7F and 0xFF.
            if ((code & 0x7F) == 0x7F) refuse("tensor " + base + ".weight holds the E4M3 NaN code");
            if (scale == 255) refuse("tensor " + base + ".scale holds the E8M0 NaN code");
            m.at(r, c) = decodeE4M3(code) * decodeE8M0(scale);
        }
    return m;
}

// Decodes E2M1 codes packed two to a byte, so the matrix has twice as many columns as the stored
// tensor. Each row has its own scales, one per 32 columns, unlike the square blocks of blockFP8.
Matrix V4ReferenceCheckpoint::mxfp4(const std::string& base) const {
    const V4ReferenceTensorEntry& codes = entry(base + ".weight", "U8", 2);
    const V4ReferenceTensorEntry& scales = entry(base + ".scale", "U8", 2);
    const std::int64_t rows = codes.shape[0], cols = codes.shape[1] * 2;
    if (scales.shape[0] != rows || cols % 32 != 0 || scales.shape[1] != cols / 32)
        refuse("tensor " + base + ".scale does not hold one scale per 32 inputs");
    const auto codeBytes = bytes(base + ".weight", codes, 0, codes.end - codes.begin);
    const auto scaleBytes = bytes(base + ".scale", scales, 0, scales.end - scales.begin);
    // Each group of 32 inputs shares one scale; the codes' values are looked up once.
    double values[16];
    for (int code = 0; code < 16; ++code) values[code] = decodeE2M1(static_cast<std::uint8_t>(code));
    Matrix m = Matrix::zeros(rows, cols);
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t group = 0; group < cols / 32; ++group) {
            const std::uint8_t scaleCode = scaleBytes[static_cast<std::size_t>(r * (cols / 32) + group)];
            if (scaleCode == 255) refuse("tensor " + base + ".scale holds the E8M0 NaN code");
            const double scale = decodeE8M0(scaleCode);
            // A group's 32 codes fill 16 bytes. Halving the element index is exact because cols is
            // a multiple of 32.
            const std::uint8_t* pairs = &codeBytes[static_cast<std::size_t>((r * cols + group * 32) / 2)];
            double* out = &m.values[static_cast<std::size_t>(r * cols + group * 32)];
            for (int j = 0; j < 16; ++j) {
                // The low four bits hold the even column and the high four the odd one. Byte 0x52
                // with scale 0.5 gives code 2, 1 · 0.5 = 0.5, then code 5, 3 · 0.5 = 1.5.
                out[2 * j] = values[pairs[j] & 0xF] * scale;
                out[2 * j + 1] = values[pairs[j] >> 4] * scale;
            }
        }
    return m;
}

// Returns integer rows in the form route takes its given ids. The values are passed on without a
// range check, so a caller must bound them before using them as indices.
std::vector<std::vector<std::int64_t>> V4ReferenceCheckpoint::tokenTable(const std::string& name) const {
    const V4ReferenceTensorEntry& e = entry(name, "I64", 2);
    const auto raw = bytes(name, e, 0, e.end - e.begin);
    std::vector<std::vector<std::int64_t>> rows(static_cast<std::size_t>(e.shape[0]));
    std::size_t at = 0;
    for (auto& row : rows)
        for (std::int64_t j = 0; j < e.shape[1]; ++j, at += 8) {
            // Assembled unsigned so that the shifts are well defined; the cast then restores
            // negative values.
            std::uint64_t v = 0;
            for (int b = 7; b >= 0; --b) v = v << 8 | raw[at + static_cast<std::size_t>(b)];
            row.push_back(static_cast<std::int64_t>(v));
        }
    return rows;
}

}  // namespace corvane::v4reference
