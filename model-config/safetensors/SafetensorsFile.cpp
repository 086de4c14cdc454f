/*
 * Opens a safetensors file, checks its header once, and serves tensors from it by positional
 * reads. Opening runs in a fixed order: file type, length field, header text, each record, then
 * overlaps between records. The outcome sits in one shared State, which holds the descriptor and
 * the tensor map and is read-only to the finished reader. Later calls look a tensor up by name,
 * work out an absolute byte range, and read it through readExactly, which turns a short read into
 * an error. Float reads then decode F32 or BF16 bytes into 32-bit floats, while resolvedRange
 * hands back raw bytes of whatever dtype the header named.
 */
#include "model-config/safetensors/SafetensorsFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <span>

#include <nlohmann/json.hpp>

#include "model-config/common/ConfigText.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "model-config/safetensors/SafetensorsHeaderScan.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

// Copies of a SafetensorsFile share one State, so the descriptor closes when the last copy goes. A
// throw during open releases it the same way. Copying State itself is deleted because two
// destructors would close the same descriptor.
struct SafetensorsFile::State {
    std::string path;
    int fd = -1;
    std::uint64_t fileBytes = 0;
    std::map<std::string, TensorInfo> tensors;
    std::map<std::string, std::string> metadata;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// Used where the file's own contents are inconsistent or cut short; the helper below is for
// requests or shapes that this reader cannot serve.
[[noreturn]] void malformed(std::string detail) { throw TinyK3Error::malformedSafetensors(std::move(detail)); }
[[noreturn]] void invalidSafetensorsFile(std::string detail) { throw TinyK3Error::configuration(std::move(detail)); }

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// A half-open span counted from the start of the payload, unlike TensorInfo::offset, which counts
// from the start of the file.
struct Range {
    const std::string* name = nullptr;  // the key of the tensor's entry in the reader's map
    std::int64_t begin = 0;
    std::int64_t end = 0;
};

// Turns one raw header record into a TensorInfo, or throws. The checks build on each other: the
// fields exist, the numbers are usable, the span lies in the payload, the dtype is known, and the
// span's length equals shape times element size.
SafetensorsFile::TensorInfo checkRecord(const std::string& name, const SafetensorsRawRecord& record,
                                        std::int64_t payloadBytes, std::int64_t payloadOffset, Range& range) {
    const bool wellFormed =
        record.isObject && record.dtype && record.hasShape && record.hasDataOffsets && record.dataOffsetCount == 2;
    if (!wellFormed) malformed("entry " + quoted(name) + " is not a well-formed tensor record");

    SafetensorsFile::TensorInfo info;
    info.name = name;
    info.dtype = *record.dtype;
    const auto numbers = [&](const char* key, const std::int64_t* list, std::size_t count) {
        std::vector<std::int64_t> out(list, list + count);
        for (std::size_t i = 0; i < count; ++i) {
            // The scan leaves a marker in place of a number it could not accept, so the refusal
            // can be made here, where the tensor name and list position are known.
            if (list[i] == SafetensorsRawRecord::notANumber) {
                malformed("tensor " + quoted(name) + " " + key + "[" + std::to_string(i) + "]" +
                          " is not a nonnegative integer representable by this process");
            }
        }
        return out;
    };
    info.shape = numbers("shape", record.shape.data(), record.shape.size());
    const std::vector<std::int64_t> offsets = numbers("data_offsets", record.dataOffsets, 2);
    const std::int64_t begin = offsets[0];
    const std::int64_t end = offsets[1];
    if (end < begin || end > payloadBytes) {
        malformed("tensor " + quoted(name) + " spans [" + std::to_string(begin) + ", " + std::to_string(end) +
                  ") but the payload is " + std::to_string(payloadBytes) + " bytes");
    }
    const auto size = SafetensorsFile::elementBytes(info.dtype);
    // An unknown dtype on a single tensor fails the whole open. Known ones that cannot be decoded
    // to floats, such as I64, pass and stay readable as raw bytes.
    if (!size) throw TinyK3Error::unsupportedDType(name, info.dtype);
    // Starting from 1 makes an empty shape, a scalar, count as one element. The total is optional
    // so that an overflow can be told apart from a real product.
    std::optional<std::int64_t> elements = std::int64_t{1};
    for (std::int64_t dimension : info.shape) elements = checkedMultiply(elements, dimension);
    if (!elements)
        malformed("tensor " + quoted(name) + " shape " + integerListText(info.shape) + " exceeds Int.max elements");
    const auto bytes = checkedMultiply(*elements, *size);
    if (!bytes) {
        malformed("tensor " + quoted(name) + " shape " + integerListText(info.shape) + " at " + std::to_string(*size) +
                  " bytes per element exceeds Int.max bytes");
    }
    // Equality is required, so neither padding nor a shortfall passes. Shape [2, 3] in BF16 needs
    // 6 x 2 = 12 bytes: offsets [4, 16) are accepted and [4, 20) are refused. A shape with a zero
    // dimension needs an empty span.
    if (end - begin != *bytes) {
        malformed("tensor " + quoted(name) + " spans " + std::to_string(end - begin) + " bytes, but shape " +
                  integerListText(info.shape) + " at " + std::to_string(*size) + " bytes per element needs " +
                  std::to_string(*bytes));
    }
    info.offset = payloadOffset + begin;  // payloadOffset + payload size fits: it is the file size
    info.byteCount = *bytes;
    // The name stays null because the record's key is about to be moved into the reader's map;
    // open() points it at the stored key afterwards.
    range = Range{nullptr, begin, end};
    return info;
}

// Sorting lets a check of neighbours cover all pairs: if each range begins at or after the
// previous end, the ends never decrease, so no earlier range can reach a later one. Touching
// ranges such as [0, 8) and [8, 12) pass.
void refuseOverlaps(std::vector<Range> ranges) {
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        // The tie-break on end puts an empty range ahead of a longer one with the same begin. [0,
        // 0) then [0, 8) passes, whereas the reverse order would be reported as an overlap.
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const Range& earlier = ranges[i - 1];
        const Range& later = ranges[i];
        if (later.begin < earlier.end) {
            malformed("tensor " + quoted(*later.name) + " range [" + std::to_string(later.begin) + ", " +
                      std::to_string(later.end) + ") overlaps " + "tensor " + quoted(*earlier.name) + " range [" +
                      std::to_string(earlier.begin) + ", " + std::to_string(earlier.end) + ")");
        }
    }
}

// Callers must test this before decodeFloats, which treats everything other than F32 as BF16. F16
// is also two bytes wide and would be silently misread there.
bool decodesToFloat(const std::string& dtype) { return dtype == "F32" || dtype == "BF16"; }

// Little-endian F32 or BF16 elements to floats (a BF16 value is the upper half of a float).
void decodeFloats(const std::string& dtype, const std::uint8_t* bytes, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        // Values are assembled by shifts, so the result does not depend on the host's byte order
        // or on the buffer's alignment. F32 bytes 00 00 80 3F give 0x3F800000, and BF16 bytes 80
        // 3F give 0x3F80 shifted up to the same pattern, both 1.0.
        if (dtype == "F32") {
            const std::uint8_t* b = bytes + 4 * i;
            bits =
                std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
        } else {
            const std::uint8_t* b = bytes + 2 * i;
            bits = (std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8) << 16;
        }
        // Copies the bit pattern rather than converting the number; a plain assignment would turn
        // 0x3F800000 into about 1.07e9.
        std::memcpy(out + i, &bits, sizeof bits);
    }
}

// The array library's dimensions are 32-bit.
tensor::Shape arrayShape(const std::string& name, const std::vector<std::int64_t>& shape) {
    tensor::Shape out;
    for (std::int64_t dimension : shape) {
        // The header allows 64-bit dimensions, so without this test the cast below would change a
        // size such as 2147483648. A scalar skips the loop and gives an empty shape.
        if (dimension > INT32_MAX) {
            invalidSafetensorsFile("tensor " + quoted(name) + " shape " + integerListText(shape) +
                                   " exceeds the array library's 32-bit dimensions");
        }
        out.push_back(static_cast<std::int32_t>(dimension));
    }
    return out;
}

tensor::array floatArray(const std::vector<float>& values, const std::string& name,
                         const std::vector<std::int64_t>& shape) {
    return tensor::array(values.data(), arrayShape(name, shape), tensor::float32);
}

}  // namespace

// Multiplies afresh on each call. TensorInfo is a plain struct that can be filled in by hand, so
// overflow is still refused here and not only at open.
std::int64_t SafetensorsFile::TensorInfo::elementCount() const {
    std::optional<std::int64_t> count = std::int64_t{1};
    for (std::int64_t dimension : shape) count = checkedMultiply(count, dimension);
    if (!count) malformed("tensor " + quoted(name) + " shape " + integerListText(shape) + " exceeds Int.max elements");
    return *count;
}

// This table decides which dtypes a file may contain, since checkRecord refuses a name it lacks.
// Matching is exact, so "f32" is unknown.
std::optional<std::int64_t> SafetensorsFile::elementBytes(const std::string& dtype) {
    static const std::map<std::string, std::int64_t, std::less<>> sizes = {
        {"F32", 4}, {"BF16", 2}, {"F16", 2},  {"I16", 2}, {"U16", 2}, {"I32", 4}, {"U32", 4},
        {"U8", 1},  {"I8", 1},   {"BOOL", 1}, {"F64", 8}, {"I64", 8}, {"U64", 8},
    };
    const auto found = sizes.find(dtype);
    if (found == sizes.end()) return std::nullopt;
    return found->second;
}

// Each step relies on the limits proved by the one before it, so the order of the checks matters.
// The State is filled through a mutable pointer here, and the returned reader sees it as const.
SafetensorsFile SafetensorsFile::open(const std::string& path) {
    auto state = std::make_shared<State>();
    state->path = path;
    // Opened without blocking, so a FIFO with no writer cannot stall the open; it, a device or a
    // folder is then refused as not a regular file.
    state->fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (state->fd < 0) throw FileError::fromErrno("open", path, errno);
    struct stat facts {};
    // Asks about the open descriptor, not the path, so the facts describe the very file that will
    // be read even if the path is replaced meanwhile.
    if (::fstat(state->fd, &facts) != 0) throw FileError::fromErrno("fstat", path, errno);
    if (!S_ISREG(facts.st_mode)) {
        throw FileError::named(FileError::Kind::notARegularFile, path, "a safetensors file must be a regular file");
    }
    state->fileBytes = static_cast<std::uint64_t>(facts.st_size);
    // Built early so that readExactly can be used for the header; it shares the State, so the
    // tensors added further down show up in it.
    SafetensorsFile file(state);

    // Also keeps the subtraction of 8 in a later message from wrapping around.
    if (state->fileBytes < 8) {
        malformed("file is " + std::to_string(state->fileBytes) + " bytes, shorter than the 8-byte header length");
    }
    std::uint8_t lengthBytes[8];
    file.readExactly(0, sizeof lengthBytes, lengthBytes, "the header length");
    std::uint64_t headerBytes = 0;
    // Runs from the last byte to the first because the length is little-endian: bytes 40 01
    // followed by six zeros give 0x0140, a header of 320 bytes.
    for (int i = 7; i >= 0; --i) headerBytes = headerBytes << 8 | lengthBytes[i];
    if (headerBytes == 0 || headerBytes >= (std::uint64_t{1} << 63)) {
        malformed("header length " + std::to_string(headerBytes) + " cannot be represented by this process");
    }
    // The sum is the absolute offset where the payload starts. Once it is known not to pass the
    // file size, the payload subtraction below cannot go negative.
    const auto headerEnd = checkedAdd<std::uint64_t>(8, headerBytes);
    if (!headerEnd || *headerEnd > state->fileBytes) {
        malformed("header claims " + std::to_string(headerBytes) + " bytes, file has " +
                  std::to_string(state->fileBytes - 8) + " after the length field");
    }
    // Has to come before the header string is allocated, since the length is taken from the file.
    if (headerBytes > maximumHeaderBytes) {
        malformed("header length " + std::to_string(headerBytes) + " exceeds the limit of " +
                  std::to_string(maximumHeaderBytes) + " bytes");
    }
    const auto payloadBytes = static_cast<std::int64_t>(state->fileBytes - *headerEnd);

    std::string headerText(static_cast<std::size_t>(headerBytes), '\0');
    file.readExactly(8, headerText.size(), headerText.data(), "the header");
    SafetensorsHeaderScan header = SafetensorsHeaderScan::scan(headerText);
    // Gives the header text back before the tensor map is built, which lowers peak memory when the
    // header is large.
    headerText.clear();
    headerText.shrink_to_fit();
    if (!header.isObject) malformed("header is not a JSON object");
    state->metadata = std::move(header.metadata);

    // Each raw record is dropped as its tensor is recorded, so the two never both hold every record.
    std::vector<Range> ranges;
    ranges.reserve(header.records.size());
    while (!header.records.empty()) {
        auto raw = header.records.extract(header.records.begin());
        Range range;
        // Must finish before the key is moved on the next statement, because it reads the name by
        // reference.
        TensorInfo info =
            checkRecord(raw.key(), raw.mapped(), payloadBytes, static_cast<std::int64_t>(*headerEnd), range);
        // The end hint makes insertion cheap when names arrive in ascending order; a wrong hint
        // would cost time, not correctness.
        const auto placed = state->tensors.emplace_hint(state->tensors.end(), std::move(raw.key()), std::move(info));
        // Map nodes do not move as more entries are added, so this pointer stays good until the
        // overlap check has run.
        range.name = &placed->first;
        ranges.push_back(range);
    }
    refuseOverlaps(std::move(ranges));
    return file;
}

// Keeps two failures apart: an operating system error becomes a FileError with its errno, while
// reaching the end of the file early is malformed and reports how many bytes arrived.
void SafetensorsFile::readExactly(std::uint64_t offset, std::size_t length, void* into, const std::string& what) const {
    const PositionalTransfer transfer = preadFull(state_->fd, into, length, offset);
    if (transfer.errorNumber != 0) throw FileError::fromErrno("read", state_->path, transfer.errorNumber);
    if (transfer.bytes != length) {
        malformed("the file ended while reading " + what + ": " + std::to_string(transfer.bytes) + " of " +
                  std::to_string(length) + " bytes at offset " + std::to_string(offset));
    }
}

const std::string& SafetensorsFile::path() const { return state_->path; }
const std::map<std::string, SafetensorsFile::TensorInfo>& SafetensorsFile::tensors() const { return state_->tensors; }
const std::map<std::string, std::string>& SafetensorsFile::metadata() const { return state_->metadata; }
std::uint64_t SafetensorsFile::fileBytes() const { return state_->fileBytes; }
bool SafetensorsFile::contains(const std::string& name) const { return state_->tensors.count(name) != 0; }

// The reference points into the shared State, so it must not outlive the last reader that holds
// that State.
const SafetensorsFile::TensorInfo& SafetensorsFile::info(const std::string& name) const {
    const auto found = state_->tensors.find(name);
    if (found == state_->tensors.end()) throw TinyK3Error::missingTensor(name);
    return found->second;
}

std::vector<std::uint8_t> SafetensorsFile::resolvedRange(const std::string& name) const {
    const TensorInfo& tensor = info(name);
    const auto end = checkedAdd(tensor.offset, tensor.byteCount);
    // Compares with the size recorded at open. A file that has shrunk since then passes this test
    // and is caught by readExactly instead.
    if (tensor.offset < 0 || tensor.byteCount < 0 || !end || static_cast<std::uint64_t>(*end) > state_->fileBytes) {
        malformed("tensor " + quoted(name) + " resolved range exceeds the mapped file");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(tensor.byteCount));
    readExactly(static_cast<std::uint64_t>(tensor.offset), bytes.size(), bytes.data(), "tensor " + quoted(name));
    return bytes;
}

tensor::array SafetensorsFile::array(const std::string& name) const {
    const TensorInfo& tensor = info(name);
    if (!decodesToFloat(tensor.dtype)) throw TinyK3Error::unsupportedDType(name, tensor.dtype);
    // Dtype and dimensions are settled before any bytes are read, so a refused tensor costs no
    // input.
    const tensor::Shape shape = arrayShape(name, tensor.shape);
    const std::vector<std::uint8_t> bytes = resolvedRange(name);
    // The optional has a value here, because both dtypes that decodesToFloat admits are in the
    // size table.
    const auto size = static_cast<std::size_t>(*elementBytes(tensor.dtype));
    std::vector<float> values(bytes.size() / size);
    decodeFloats(tensor.dtype, bytes.data(), values.size(), values.data());
    return tensor::array(values.data(), shape, tensor::float32);
}

// Reads one row at a time into a reused buffer, so memory grows with the rows asked for and not
// with the tensor. A repeated index is read again and fills its own output row. For adjacent rows,
// rowRange does the work in a single read.
tensor::array SafetensorsFile::rows(const std::string& name, const std::vector<std::int64_t>& indices) const {
    const TensorInfo& tensor = info(name);
    if (tensor.shape.size() != 2) throw TinyK3Error::shapeMismatch(name, {-1, -1}, tensor.shape);
    const auto size = elementBytes(tensor.dtype);
    if (!size) throw TinyK3Error::unsupportedDType(name, tensor.dtype);
    const std::int64_t rowCount = tensor.shape[0];
    const std::int64_t columns = tensor.shape[1];
    const auto rowBytes = checkedMultiply(*size, columns);
    // Needs its own overflow check: indices may repeat, so the output can hold more elements than
    // the tensor whose size was checked at open.
    const auto outputCount = checkedMultiply(columns, static_cast<std::int64_t>(indices.size()));
    if (!rowBytes || !outputCount) invalidSafetensorsFile("row request for " + quoted(name) + " exceeds Int.max bytes");

    std::vector<float> values(static_cast<std::size_t>(*outputCount));
    std::vector<std::uint8_t> row(static_cast<std::size_t>(*rowBytes));
    for (std::size_t position = 0; position < indices.size(); ++position) {
        const std::int64_t index = indices[position];
        if (index < 0 || index >= rowCount) {
            invalidSafetensorsFile("row " + std::to_string(index) + " is out of range for " + quoted(name) + " with " +
                                   std::to_string(rowCount) + " rows");
        }
        // The plain product cannot overflow, because index is below the row count and open()
        // proved that the whole tensor's byte count fits. With 3 BF16 columns a row is 6 bytes, so
        // row 4 covers offset + 24 up to offset + 30.
        const auto start = checkedAdd(std::optional(tensor.offset), *rowBytes * index);
        const auto end = checkedAdd(start, *rowBytes);
        if (!end || static_cast<std::uint64_t>(*end) > state_->fileBytes) {
            malformed("row " + std::to_string(index) + " of " + quoted(name) + " resolves outside the mapped file");
        }
        if (!decodesToFloat(tensor.dtype)) throw TinyK3Error::unsupportedDType(name, tensor.dtype);
        readExactly(static_cast<std::uint64_t>(*start), row.size(), row.data(),
                    "row " + std::to_string(index) + " of " + quoted(name));
        // Rows land in request order, not index order: with 3 columns, the third index listed
        // writes values 6 to 8.
        decodeFloats(tensor.dtype, row.data(), static_cast<std::size_t>(columns),
                     values.data() + position * static_cast<std::size_t>(columns));
    }
    return floatArray(values, name, {static_cast<std::int64_t>(indices.size()), columns});
}

tensor::array SafetensorsFile::rowRange(const std::string& name, std::int64_t start, std::int64_t count) const {
    const TensorInfo& tensor = info(name);
    if (tensor.shape.size() != 2) throw TinyK3Error::shapeMismatch(name, {-1, -1}, tensor.shape);
    const std::int64_t rowCount = tensor.shape[0];
    const std::int64_t columns = tensor.shape[1];
    const auto last = checkedAdd(start, count);
    // A count of zero is allowed, even with start equal to the row count, and gives an array of
    // shape [0, columns].
    if (start < 0 || count < 0 || !last || *last > rowCount) {
        invalidSafetensorsFile("row range from " + std::to_string(start) + " with count " + std::to_string(count) +
                               " is out of range for " + quoted(name) + " with " + std::to_string(rowCount) + " rows");
    }
    const auto size = elementBytes(tensor.dtype);
    if (!size) throw TinyK3Error::unsupportedDType(name, tensor.dtype);
    const auto rowBytes = checkedMultiply(*size, columns);
    // The -1 only keeps the expression going when the product overflows; the condition below tests
    // that product again, so an offset built from it is never used. For 4 BF16 columns, start 2
    // and count 3, a row is 8 bytes and the range runs from offset + 16 to offset + 40.
    const auto rangeStart = checkedAdd(std::optional(tensor.offset), checkedMultiply(rowBytes, start).value_or(-1));
    const auto rangeBytes = checkedMultiply(rowBytes, count);
    const auto rangeEnd = rangeBytes ? checkedAdd(rangeStart, *rangeBytes) : std::nullopt;
    if (!rowBytes || !checkedMultiply(rowBytes, start) || !rangeStart || !rangeEnd ||
        static_cast<std::uint64_t>(*rangeEnd) > state_->fileBytes) {
        invalidSafetensorsFile("row range for " + quoted(name) + " exceeds Int.max bytes");
    }
    if (!decodesToFloat(tensor.dtype)) throw TinyK3Error::unsupportedDType(name, tensor.dtype);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*rangeBytes));
    readExactly(static_cast<std::uint64_t>(*rangeStart), bytes.size(), bytes.data(), "rows of " + quoted(name));
    std::vector<float> values(bytes.size() / static_cast<std::size_t>(*size));
    decodeFloats(tensor.dtype, bytes.data(), values.size(), values.data());
    return floatArray(values, name, {count, columns});
}

// Pairs the packed values with their scales. Each packed byte holds two 4-bit values, so the input
// width is twice the stored width. A packed shape of [128, 32] with 4 experts gives 32 output and
// 64 input features per expert; with no count, all 128 rows form one matrix.
MXFP4Weights SafetensorsFile::loadExpertStack(const std::string& prefix,
                                              std::optional<std::int64_t> expertCount) const {
    const std::string packedName = prefix + ".weight_packed";
    const std::string scaleName = prefix + ".weight_scale";
    const TensorInfo& packed = info(packedName);
    const TensorInfo& scale = info(scaleName);
    if (packed.dtype != "U8" || scale.dtype != "U8") {
        // The message joins both dtypes, as in "U8/F32", so it shows which of the two tensors was
        // wrong although only the packed name is given.
        throw TinyK3Error::unsupportedDType(packedName, packed.dtype + "/" + scale.dtype);
    }
    if (packed.shape.size() != 2) throw TinyK3Error::shapeMismatch(packedName, {-1, -1}, packed.shape);
    const std::int64_t rowCount = packed.shape[0];
    const std::int64_t packedBytesPerRow = packed.shape[1];
    // Doubling a width of 2^62 would reach 2^63, one past the largest signed 64-bit value.
    if (packedBytesPerRow >= (std::int64_t{1} << 62)) {
        invalidSafetensorsFile("'" + prefix + ".weight_packed' input width exceeds Int.max");
    }
    // The test for a positive count comes first so that the remainder is never taken by zero.
    if (expertCount && (*expertCount <= 0 || rowCount % *expertCount != 0)) {
        invalidSafetensorsFile("'" + prefix + ".weight_packed' has " + std::to_string(rowCount) +
                               " rows, not a positive whole stack of " + std::to_string(*expertCount) + " experts");
    }
    const std::vector<std::uint8_t> packedBytes = resolvedRange(packedName);
    const std::vector<std::uint8_t> scaleBytes = resolvedRange(scaleName);
    const std::int64_t outFeatures = expertCount ? rowCount / *expertCount : rowCount;
    // The spans only view the two local vectors, which stay alive until this call has returned.
    return MXFP4Weights::fromBytes(std::as_bytes(std::span(packedBytes)), std::as_bytes(std::span(scaleBytes)),
                                   expertCount, outFeatures, 2 * packedBytesPerRow);
}

}  // namespace corvane
