/*
 * Saves chosen layers' tensors as float32 NumPy files in one directory and describes them in
 * index.json. Each capture converts the tensor, builds the whole file in memory, writes it, and
 * then records its shape, size and SHA-256 digest. Expert id lists go through note and stay in
 * memory until the index is written. Call writeIndex after the last capture or note, because it
 * lists only what was recorded before it.
 */
#include "kimi-k3/forward/testing/K3ActivationCapture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/files/FileError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

std::string describe(const K3ActivationCaptureError::Case& errorCase) {
    const auto& c = std::get<K3ActivationCaptureError::CouldNotWrite>(errorCase);
    return "activation capture could not write " + c.file + ": " + c.description;
}

// Writes the whole text to the path, replacing a file there; returns 0 or the error number.
int writePlain(const std::string& path, std::string_view bytes) {
    // O_TRUNC empties an existing file before the first write, so a failure later on leaves a
    // partial file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            return error;
        }
        // write may accept fewer bytes than asked, so the loop resumes after those already
        // written.
        done += static_cast<std::size_t>(n);
    }
    // Some write errors surface only at close, so its result counts too.
    return ::close(fd) == 0 ? 0 : errno;
}

// Shifting emits the low byte first on any host, as '<f4' requires: 1.0f is 0x3f800000 and becomes
// 00 00 80 3f.
void putLittleEndian(std::string& out, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xffu));
}

}  // namespace

// The base is initialized before the member, so the message is built before errorCase is moved
// away.
K3ActivationCaptureError::K3ActivationCaptureError(Case errorCase)
    : std::runtime_error(describe(errorCase)), errorCase_(std::move(errorCase)) {}

K3ActivationCapture::K3ActivationCapture(std::string directory, std::set<std::int64_t> layers)
    : layers_(std::move(layers)), directory_(std::move(directory)) {
    std::error_code error;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(directory_, error);
    if (error) throw FileError::fromErrno("mkdir", directory_, error.value());
}

bool K3ActivationCapture::wantsLayer(std::int64_t layer) { return layers_.count(layer) != 0; }

// Pads to at least two digits: layer 7 gives "layer07.name", layer 123 gives "layer123.name". The
// stem is both the file name and the key of the id lists.
std::string K3ActivationCapture::fileStem(std::int64_t layer, const std::string& name) {
    char number[32];
    std::snprintf(number, sizeof number, "%02lld", static_cast<long long>(layer));
    return "layer" + std::string(number) + "." + name;
}

std::string K3ActivationCapture::makeNpy(const std::vector<float>& values, const std::vector<std::int64_t>& shape,
                                         const std::string& fileName) {
    std::string shapeText = "(";
    // The comma after each dimension keeps one dimension a Python tuple, "(5,)"; a scalar gives
    // "()".
    for (const std::int64_t dimension : shape) shapeText += std::to_string(dimension) + ",";
    shapeText += ")";
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shapeText + ", }";
    // The 11 counts the 10 bytes before the header and the closing newline, so the data starts at
    // a multiple of 64. Shape (2,3,) gives 59 characters: 70 % 64 = 6, padding 58, header 118,
    // data at byte 128.
    const std::size_t padding = (64 - (header.size() + 11) % 64) % 64;
    header.append(padding, ' ');
    header.push_back('\n');
    // Format 1.0 stores the header length in two bytes, low byte first.
    if (header.size() > 65535) {
        throw K3ActivationCaptureError(K3ActivationCaptureError::CouldNotWrite{
            fileName, "the header of " + std::to_string(header.size()) + " bytes does not fit NumPy format 1.0"});
    }
    std::string out;
    out.reserve(10 + header.size() + 4 * values.size());
    out.push_back(static_cast<char>(0x93));
    out += "NUMPY";
    out.push_back(1);
    out.push_back(0);
    out.push_back(static_cast<char>(header.size() & 0xffu));
    out.push_back(static_cast<char>(header.size() >> 8));
    out += header;
    for (const float value : values) putLittleEndian(out, value);
    return out;
}

void K3ActivationCapture::capture(std::int64_t layer, const std::string& name, const tensor::array& tensor) {
    if (!wantsLayer(layer)) return;
    // The copy below reads size() floats in a row from one pointer, so the data must be float32
    // and contiguous, and evaluated first.
    tensor::array dense = tensor::contiguous(tensor::astype(tensor, tensor::float32));
    dense.eval();
    const float* first = dense.data<float>();
    const std::vector<float> values(first, first + dense.size());
    const std::vector<std::int64_t> shape(dense.shape().begin(), dense.shape().end());
    const std::string file = fileStem(layer, name) + ".npy";
    const std::string bytes = makeNpy(values, shape, file);
    if (const int error = writePlain((std::filesystem::path(directory_) / file).string(), bytes); error != 0) {
        throw K3ActivationCaptureError(K3ActivationCaptureError::CouldNotWrite{file, systemErrorText(error)});
    }
    // Covers the whole file, header included; a failed write throws before any entry is recorded.
    const SHA256::Digest digest = SHA256::digest(std::string_view(bytes));
    Entry entry{layer, name, file, shape, "float32", static_cast<std::int64_t>(bytes.size()), hexString(digest)};
    // A second capture under the same name rewrote the file: its earlier entry would no longer
    // match the file's digest, so it is replaced in place.
    for (Entry& existing : entries_) {
        if (existing.layer == layer && existing.name == name) {
            existing = std::move(entry);
            return;
        }
    }
    entries_.push_back(std::move(entry));
}

void K3ActivationCapture::note(std::int64_t layer, const std::string& name,
                               const std::vector<std::vector<std::int64_t>>& identifiers) {
    if (!wantsLayer(layer)) return;
    // A repeated layer and name replaces the earlier lists.
    identifiers_[fileStem(layer, name)] = identifiers;
}

void K3ActivationCapture::writeIndex() const {
    nlohmann::json index = nlohmann::json::object();
    index["expert_ids"] = identifiers_;
    // The layers asked for, in ascending order, even those that captured nothing.
    index["layers"] = std::vector<std::int64_t>(layers_.begin(), layers_.end());
    index["notes"] = notes;
    index["schema_version"] = 1;
    index["tensors"] = entries_;
    const std::string path = (std::filesystem::path(directory_) / "index.json").string();
    const std::string text = index.dump(2) + "\n";
    if (const int error = writePlain(path, text); error != 0) throw FileError::fromErrno("write", path, error);
}

// Counts file sizes with headers, a recaptured tensor once, and leaves out index.json.
std::int64_t K3ActivationCapture::totalBytes() const {
    std::int64_t total = 0;
    for (const Entry& entry : entries_) total += entry.bytes;
    return total;
}

}  // namespace corvane
