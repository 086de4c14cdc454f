// Byte-range reads of an admitted layer unit's payload files and the token-to-expert table.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuse(std::string message) { throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)}); }

std::string printedShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    }
    return text + "]";
}

}  // namespace

void DeepSeekV4LayerArtifact::readFileRange(int descriptor, const std::string& path, std::int64_t offset,
                                            std::int64_t length, std::uint8_t* destination,
                                            const CheckCancellation& checkCancellation) const {
    if (length < 1 || offset < 0) {
        refuse(path + " has an unrepresentable read range");
    }
    std::int64_t done = 0;
    while (done < length) {
        checkCancellation();
        if (offset > std::numeric_limits<off_t>::max() - done) {
            refuse(path + " read offset overflows off_t");
        }
        const std::int64_t position = offset + done;
        const std::int64_t count = std::min(length - done, readChunkBytes);
        const ssize_t got = ::pread(descriptor, destination + done, static_cast<std::size_t>(count), position);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw StorageCoreError::posix("pread", path, errno);
        }
        if (got == 0) {
            throw StorageCoreError::shortTransfer("pread", path, static_cast<std::uint64_t>(position), count, 0);
        }
        done += got;
        if (readAccounting_) {
            readAccounting_->recordDeterministicRead(static_cast<std::uint64_t>(got));
        }
    }
    checkCancellation();
}

std::vector<std::uint8_t> DeepSeekV4LayerArtifact::readPlainRecord(const PlainRecord& record,
                                                                   const CheckCancellation& checkCancellation) const {
    const sequence_file_io::FileDescriptor descriptor(fileAccess_.open(record.reference));
    const std::int64_t size = sequence_file_io::fileLength(descriptor.get(), record.reference);
    if (size < 0 || static_cast<std::uint64_t>(size) != record.fileBytes) {
        refuse(record.reference + " changed length after manifest reconciliation");
    }
    if (record.bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        record.offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        refuse(record.tensor + " byte length is not representable by this process");
    }
    verifyBlobOnce(descriptor.get(), record, checkCancellation);
    std::vector<std::uint8_t> bytes(record.bytes, 0);
    readFileRange(descriptor.get(), record.reference, static_cast<std::int64_t>(record.offset),
                  static_cast<std::int64_t>(record.bytes), bytes.data(), checkCancellation);
    return bytes;
}

void DeepSeekV4LayerArtifact::verifyBlobOnce(int descriptor, const PlainRecord& record,
                                             const CheckCancellation& checkCancellation) const {
    if (!tileDigestPolicy_.verifiesEveryLoad()) {
        return;
    }
    {
        const std::lock_guard lock(staticStateLock_);
        if (verifiedBlobs_.contains(record.reference)) {
            return;
        }
    }
    SHA256::Hasher hasher;
    std::vector<std::uint8_t> chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(record.fileBytes, readChunkBytes)));
    for (std::uint64_t done = 0; done < record.fileBytes;) {
        const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(record.fileBytes - done, readChunkBytes));
        readFileRange(descriptor, record.reference, static_cast<std::int64_t>(done), count, chunk.data(),
                      checkCancellation);
        hasher.update(chunk.data(), static_cast<std::size_t>(count));
        done += static_cast<std::uint64_t>(count);
    }
    const SHA256::Digest digest = hasher.finalize();
    const std::string actual = hexString(digest);
    if (actual != record.blobSHA256) {
        refuse(record.reference + " has SHA-256 " + actual + "; manifest says " + record.blobSHA256);
    }
    const std::lock_guard lock(staticStateLock_);
    verifiedBlobs_.insert(record.reference);
}

DeepSeekV4TokenExpertMap DeepSeekV4LayerArtifact::loadExpertMap(const std::string& tensor, std::int64_t vocabularySize,
                                                                std::int64_t expertsPerToken, std::int64_t expertCount,
                                                                const CheckCancellation& checkCancellation) const {
    const auto found = plain_.find(tensor);
    if (found == plain_.end()) {
        refuse("manifest has no plain tensor '" + tensor + "'");
    }
    const PlainRecord& record = found->second;
    if (record.dtype != PlainDType::int64 ||
        record.shape != std::vector<std::int64_t>{vocabularySize, expertsPerToken}) {
        refuse(tensor + " is " + std::string(rawValue(record.dtype)) + printedShape(record.shape) + ", expected I64[" +
               std::to_string(vocabularySize) + ", " + std::to_string(expertsPerToken) + "]");
    }
    const std::vector<std::uint8_t> bytes = readPlainRecord(record, checkCancellation);
    std::vector<std::int32_t> ids(bytes.size() / 8);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::uint64_t raw = 0;
        for (int b = 7; b >= 0; --b) {
            raw = (raw << 8) | bytes[i * 8 + static_cast<std::size_t>(b)];
        }
        const auto value = static_cast<std::int64_t>(raw);
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
            refuse(tensor + " contains expert id " + std::to_string(value) + ", outside Int32");
        }
        ids[i] = static_cast<std::int32_t>(value);
    }
    return DeepSeekV4TokenExpertMap::make(std::move(ids), vocabularySize, expertsPerToken, expertCount);
}

}  // namespace corvane
