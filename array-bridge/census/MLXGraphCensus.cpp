/*
 * Counts the operations in a function's computation graph by exporting one trace to a temporary
 * file and reading that file back. Recording writes the export, reading loads its bytes, and
 * parsing walks the header with a bounds-checked cursor up to the tape length. The cursor's final
 * position is then the start of a byte scan that tallies known names, since the tape entries
 * themselves are not decoded. The temporary folder lives until the finished census has been built,
 * and the census keeps no reference to the file or its bytes.
 */
#include "array-bridge/census/MLXGraphCensus.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileError.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/text/Uuid.hpp"
#include "tensor/export/Export.hpp"

namespace corvane {
namespace {

// The known names, as the export layout writes them; variant names that collapse into a
// base name are listed too.
constexpr std::string_view knownNames[] = {
    "Abs",
    "Add",
    "AddMM",
    "Arange",
    "ArcCos",
    "ArcCosh",
    "ArcSin",
    "ArcSinh",
    "ArcTan",
    "ArcTan2",
    "ArcTanh",
    "ArgPartition",
    "ArgReduce",
    "ArgSort",
    "AsType",
    "AsStrided",
    "BitwiseAnd",
    "BitwiseOr",
    "BitwiseXor",
    "LeftShift",
    "RightShift",
    "BitwiseBinary",
    "BlockMaskedMM",
    "Broadcast",
    "BroadcastAxes",
    "Ceil",
    "Concatenate",
    "Conjugate",
    "Convolution",
    "Copy",
    "Cos",
    "Cosh",
    "Depends",
    "Divide",
    "DivMod",
    "DynamicSlice",
    "DynamicSliceUpdate",
    "Equal",
    "NaNEqual",
    "Erf",
    "ErfInv",
    "Exp",
    "Expm1",
    "ExpandDims",
    "FFT",
    "Flatten",
    "Floor",
    "Full",
    "Gather",
    "GatherAxis",
    "GatherMM",
    "Greater",
    "GreaterEqual",
    "Hadamard",
    "Imag",
    "Less",
    "LessEqual",
    "Log",
    "Log2",
    "Log10",
    "Log1p",
    "LogicalNot",
    "LogicalAnd",
    "LogicalOr",
    "LogAddExp",
    "LogSumExp",
    "MaskedScatter",
    "Matmul",
    "Maximum",
    "Minimum",
    "Multiply",
    "Negative",
    "NotEqual",
    "Reshape",
    "NumberOfElements",
    "Pad",
    "Partition",
    "Power",
    "QuantizedMatmul",
    "GatherQMM",
    "RandomBits",
    "Real",
    "Remainder",
    "Reduce",
    "And",
    "Or",
    "Sum",
    "Prod",
    "Min",
    "Max",
    "Round",
    "Scan",
    "Scatter",
    "ScatterAxis",
    "Select",
    "Sigmoid",
    "Sign",
    "Sin",
    "Sinh",
    "Slice",
    "SliceUpdate",
    "Softmax",
    "Sort",
    "Split",
    "Square",
    "Squeeze",
    "Sqrt",
    "Rsqrt",
    "StopGradient",
    "Subtract",
    "Tan",
    "Tanh",
    "View",
    "Transpose",
    "Unflatten",
    "QRF",
    "SVD",
    "Inverse",
    "Cholesky",
    "Eig",
    "Eigh",
    "Quantize",
    "RMSNorm",
    "RMSNormVJP",
    "LayerNorm",
    "LayerNormVJP",
    "RoPE",
    "ScaledDotProductAttention",
    "CustomKernel",
};

// A length field outside these two bounds is passed over before any text is compared or looked up.
constexpr std::uint64_t shortestName = 3;
constexpr std::uint64_t longestName = 32;

// Assembles a little-endian value from the highest byte down, so the result depends neither on the
// host's byte order nor on alignment. Bytes 03 00 00 00 00 00 00 00 give 3. The caller must have
// checked that 8 bytes are there.
std::uint64_t loadU64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

// A cursor over the header fields; every read that does not fit fails with the offset of
// the field, list element or text bytes that it was reading.
class HeaderCursor {
public:
    explicit HeaderCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t position() const { return position_; }

    // The position moves only after the bounds check has passed, so a failed read reports the
    // start of the field.
    std::uint64_t u64() {
        need(8);
        const std::uint64_t value = loadU64(bytes_.data() + position_);
        position_ += 8;
        return value;
    }
    std::int32_t i32() {
        need(4);
        std::uint32_t value = 0;
        // The bytes are gathered unsigned, which keeps the shifts well defined; the cast at the
        // end restores the sign, so FF FF FF FF becomes -1.
        for (int i = 3; i >= 0; --i) value = (value << 8) | bytes_[position_ + static_cast<std::size_t>(i)];
        position_ += 4;
        return static_cast<std::int32_t>(value);
    }
    void skip(std::uint64_t count) {
        need(count);
        position_ += static_cast<std::size_t>(count);
    }
    // The length is consumed first, so text that is cut short is reported at its first byte and
    // not at its length field.
    void skipText() { skip(u64()); }
    // `count` elements of `size` bytes: the first element that does not fit is the offset.
    void skipElements(std::uint64_t count, std::size_t size) {
        // Dividing what remains, instead of multiplying count by size, keeps a huge count from
        // overflowing. With 20 bytes left, 5 elements of 8 bytes are refused because only 2 fit,
        // and the reported offset is 16 bytes past the current position.
        const std::uint64_t fitting = remaining() / size;
        if (count > fitting) throw truncated(position_ + static_cast<std::size_t>(fitting) * size);
        position_ += static_cast<std::size_t>(count) * size;
    }

    static MLXGraphCensusError truncated(std::size_t offset) {
        return MLXGraphCensusError(MLXGraphCensusError::Truncated{offset});
    }

private:
    // position_ never passes the end of the span, so this subtraction cannot wrap.
    std::uint64_t remaining() const { return bytes_.size() - position_; }
    void need(std::uint64_t count) const {
        // Comparing against the remainder avoids adding count to the position, a sum that could
        // wrap for a count near 2^64.
        if (count > remaining()) throw truncated(position_);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// The exported graph is read whole: a census graph of a decode step is megabytes, 1 GiB is ample.
constexpr FileReadCap graphExportFileCap{"graph export", 1ull << 30};

std::vector<std::uint8_t> readExportFile(const std::string& path) {
    const std::string bytes = readWholeFile(path, graphExportFileCap);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Owns the census folder: drops the exporter and removes the folder however the census ends.
class CensusFolder {
public:
    // When the folder cannot be created the constructor throws, and the destructor then does not
    // run.
    CensusFolder() {
        path_ = std::filesystem::temp_directory_path() / ("mlx-graph-census-" + Uuid::random().text());
        std::error_code error;
        std::filesystem::create_directories(path_, error);
        if (error) throw FileError::fromErrno("mkdir", path_.string(), error.value());
    }
    ~CensusFolder() {
        // The exporter is destroyed before the folder it writes into is removed.
        exporter.reset();
        std::error_code ignored;
        // The error is dropped because this may run while another exception is unwinding, where a
        // second throw would end the program.
        std::filesystem::remove_all(path_, ignored);
    }
    CensusFolder(const CensusFolder&) = delete;
    CensusFolder& operator=(const CensusFolder&) = delete;

    std::filesystem::path file(const char* name) const { return path_ / name; }

    // Held here and not as a local of the caller, so that its end is ordered before the folder's
    // removal.
    std::unique_ptr<tensor::FunctionExporter> exporter;

private:
    std::filesystem::path path_;
};

}  // namespace

const std::unordered_set<std::string_view>& MLXGraphCensus::knownPrimitiveNames() {
    // Built on first use, with thread-safe initialisation. The views point at string literals, so
    // they stay valid for the whole run of the program.
    static const std::unordered_set<std::string_view> names(std::begin(knownNames), std::end(knownNames));
    return names;
}

MLXGraphCensus MLXGraphCensus::record(const std::vector<tensor::array>& inputs, const Function& function) {
    // This local must outlive the read at the end: its destructor deletes the export file.
    CensusFolder folder;
    const std::filesystem::path exportFile = folder.file("graph.mlxfn");
    folder.exporter = std::make_unique<tensor::FunctionExporter>(exportFile, function, false);
    if (inputs.empty() || inputs.size() > 8) {
        throw MLXGraphCensusError(MLXGraphCensusError::UnsupportedArity{static_cast<std::int64_t>(inputs.size())});
    }
    (*folder.exporter)(inputs);
    return read(exportFile.string());
}

MLXGraphCensus MLXGraphCensus::record(const tensor::array& input, const SingleInputFunction& function) {
    // Capturing function by reference is enough, because the exporter that calls this wrapper is
    // destroyed before the outer call returns. front() is valid because exactly one input is
    // passed.
    return record(std::vector<tensor::array>{input}, [&function](const std::vector<tensor::array>& arguments) {
        return std::vector<tensor::array>{function(arguments.front())};
    });
}

// The temporary vector lives until parse has returned, and the census copies the names it keeps,
// so no view outlasts the bytes.
MLXGraphCensus MLXGraphCensus::read(const std::string& exportFile) { return parse(readExportFile(exportFile)); }

MLXGraphCensus MLXGraphCensus::parse(std::span<const std::uint8_t> bytes) {
    HeaderCursor cursor(bytes);
    // The header has no index, so each field must be stepped over in exactly this order; one wrong
    // width would shift everything after it.
    cursor.skipText();  // the writer's version
    const std::int32_t traces = cursor.i32();
    // Tested before the flag is read, so a file with no trace that stops right here is reported as
    // empty and not as truncated.
    if (traces < 1) throw MLXGraphCensusError(MLXGraphCensusError::EmptyExport{});
    cursor.skip(1);  // shapeless flag
    if (traces != 1) throw MLXGraphCensusError(MLXGraphCensusError::MultipleTraces{traces});
    // A huge count cannot keep this loop going: each pass consumes at least the 8 bytes of a
    // length field or throws.
    for (std::uint64_t names = cursor.u64(); names > 0; --names) cursor.skipText();  // keyword names
    // The inner call runs first, so the elements are skipped from just behind their count.
    cursor.skipElements(cursor.u64(), 8);                                            // input identifiers
    // Each input takes at least 13 bytes: 8 for the number of dimensions, 4 for the type code and
    // 1 for the element size. A scalar has no dimensions and takes just those.
    for (std::uint64_t inputs = cursor.u64(); inputs > 0; --inputs) {
        cursor.skipElements(cursor.u64(), 4);  // the shape
        cursor.skip(4);                        // element-type code
        cursor.skip(1);                        // element size
    }
    cursor.skipElements(cursor.u64(), 8);  // output identifiers
    const std::uint64_t tapeLength = cursor.u64();
    // No file can hold 2^63 tape entries: such a length announces more than remains.
    if (tapeLength > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw HeaderCursor::truncated(cursor.position());
    }
    MLXGraphCensus census;
    // The check above keeps this conversion to a signed count from turning negative.
    census.tapeNodes = static_cast<std::int64_t>(tapeLength);
    census.primitives = countPrimitives(bytes, cursor.position());
    return census;
}

std::map<std::string, std::int64_t> MLXGraphCensus::countPrimitives(std::span<const std::uint8_t> bytes,
                                                                    std::size_t start) {
    const std::unordered_set<std::string_view>& names = knownPrimitiveNames();
    std::map<std::string, std::int64_t> counts;
    const std::size_t length = bytes.size();
    std::size_t p = start;
    // The loop needs a whole length field and at least one byte behind it, which also keeps length
    // - p - 8 below from wrapping.
    while (p + 8 < length) {
        const std::uint64_t v = loadU64(bytes.data() + p);
        // The last condition keeps the candidate inside the span. For a field of 3 followed by
        // "Add" at the very end, exactly 3 bytes remain and the name is accepted.
        if (v >= shortestName && v <= longestName && v <= length - p - 8) {
            const std::string_view candidate(reinterpret_cast<const char*>(bytes.data() + p + 8),
                                             static_cast<std::size_t>(v));
            if (names.contains(candidate)) {
                ++counts[std::string(candidate)];
                // Jumps past both the field and the name, so the text just counted is not scanned
                // again. "Add" moves p by 11.
                p += 8 + static_cast<std::size_t>(v);
                continue;
            }
        }
        // Entries have no known alignment or size here, so the scan tries the next byte after
        // every miss.
        ++p;
    }
    return counts;
}

std::int64_t MLXGraphCensus::primitiveCount() const {
    std::int64_t total = 0;
    // Repeated uses of one primitive count each time, so Add 3 and Multiply 2 give 5.
    for (const auto& [name, count] : primitives) total += count;
    return total;
}

std::vector<std::pair<std::string, std::int64_t>> MLXGraphCensus::sortedPrimitives() const {
    std::vector<std::pair<std::string, std::int64_t>> sorted(primitives.begin(), primitives.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        // Names are unique map keys, so the tie-break gives a complete order and the summary text
        // is the same on every run.
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return sorted;
}

std::string MLXGraphCensus::summary() const {
    using std::to_string;
    std::string text = to_string(primitiveCount()) + " primitives, " + to_string(leaves()) + " leaves, " +
                       to_string(tapeNodes) + " tape nodes";
    // With no primitives the text ends after the tape nodes, without a dangling semicolon.
    if (!primitives.empty()) {
        text += "; ";
        bool first = true;
        for (const auto& [name, count] : sortedPrimitives()) {
            if (!first) text += ", ";
            first = false;
            text += name + " " + to_string(count);
        }
    }
    return text;
}

}  // namespace corvane
