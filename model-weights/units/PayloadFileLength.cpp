/*
 * Compares a payload file's length on disk with its manifest entry's by opening the file and
 * asking the descriptor; no contents are read.
 */
#include "model-weights/units/PayloadFileLength.hpp"

#include <cstdint>

#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

std::optional<std::string> payloadLengthRefusal(const ModelFileAccess& access, const std::string& path,
                                                const UnitManifestFile& file) {
    // Owns the descriptor, so it is closed on both returns and when fileLength throws.
    const sequence_file_io::FileDescriptor descriptor(access.open(path));
    const auto length = static_cast<std::uint64_t>(sequence_file_io::fileLength(descriptor.get(), path));
    if (length == file.bytes) return std::nullopt;
    return file.name + " is " + std::to_string(length) + " bytes; manifest says " + std::to_string(file.bytes);
}

}  // namespace corvane
