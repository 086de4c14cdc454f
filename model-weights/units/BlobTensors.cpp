/*
 * Checks that a blob's manifest entry accounts for its bytes and hands each tensor to the caller's
 * callback. admitBlobFile takes the cheap digest form first, then the file's length, and only then
 * lets admitBlobTensors walk the entry. The first broken rule ends the walk with its text, so the
 * callback may already have seen tensors of a blob that is refused in the end.
 */
#include "model-weights/units/BlobTensors.hpp"

#include "model-weights/units/PayloadFileLength.hpp"
#include "model-weights/units/UnitSource.hpp"

namespace corvane {

std::optional<std::string> admitBlobTensors(const UnitManifestFile& file, std::uint64_t fileBytes,
                                            const BlobTensorRules& rules,
                                            const std::function<void(const BlobTensor&)>& admit) {
    if (!file.members) {
        if (!file.sourceTensor || !file.dtype || !file.shape) return file.name + " " + rules.noTensorText;
        admit(BlobTensor{*file.sourceTensor, *file.dtype, *file.shape, 0, file.bytes});
        return std::nullopt;
    }
    if (rules.mixedMetadataRefused && (file.members->empty() || file.sourceTensor || file.dtype || file.shape)) {
        return file.name + " mixes bundled and standalone tensor metadata";
    }
    std::uint64_t running = 0;
    // `running` is the end of the members so far. In a 100-byte blob, members of 40 bytes at 0 and
    // 60 at 40 bring it to 100; a second member at 50 would be refused at byte 40.
    for (const UnitManifestMember& member : *file.members) {
        if (member.offset != running) {
            return file.name + " members are not a gapless partition at byte " + std::to_string(running);
        }
        admit(BlobTensor{member.sourceTensor, member.dtype, member.shape, member.offset, member.bytes});
        // The first test keeps the unsigned subtraction from wrapping, and subtracting avoids an
        // overflowing offset + bytes.
        if (member.bytes > fileBytes || member.offset > fileBytes - member.bytes) {
            return member.sourceTensor + " range runs past its " + std::to_string(fileBytes) + "-byte blob";
        }
        running = member.offset + member.bytes;
    }
    if (running != fileBytes) {
        return file.name + " members describe " + std::to_string(running) + " of " + std::to_string(fileBytes) +
               " bytes";
    }
    return std::nullopt;
}

std::optional<std::string> admitBlobFile(const ModelFileAccess& access, const std::string& path,
                                         const UnitManifestFile& file, const BlobTensorRules& rules,
                                         const std::function<void(const BlobTensor&)>& admit) {
    // False for an absent digest too, so `required` needs no test of its own for absence, while
    // `checkedWhenGiven` does.
    const bool canonical = file.sha256 && isCanonicalSHA256(*file.sha256);
    if (rules.digest == BlobDigest::required && !canonical) return file.name + " has no canonical lowercase SHA-256";
    if (rules.digest == BlobDigest::checkedWhenGiven && file.sha256 && !canonical) {
        return file.name + " has a non-canonical SHA-256";
    }
    if (auto refusal = payloadLengthRefusal(access, path, file)) return refusal;
    return admitBlobTensors(file, file.bytes, rules, admit);
}

}  // namespace corvane
