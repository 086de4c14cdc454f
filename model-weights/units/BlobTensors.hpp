// The tensors one blob of a unit holds, as its manifest entry lists them: each member of its member
// table, which must cover the file from byte 0 without a gap, or else one standalone tensor filling
// the file. The rules every family's unit keeps for them; each family checks each tensor's name,
// dtype and shape, and throws its own error with the texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/units/UnitManifest.hpp"

namespace corvane {

struct BlobTensor {
    const std::string& tensor;
    const std::string& dtype;
    const std::vector<std::int64_t>& shape;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

// How a blob's manifest digest is held: not looked at, checked when given, or required.
enum class BlobDigest { unchecked, checkedWhenGiven, required };

struct BlobTensorRules {
    // A member table beside standalone keys, or an empty one, is refused: "<name> mixes bundled and
    // standalone tensor metadata". Without it an empty table describes 0 bytes.
    bool mixedMetadataRefused = true;
    // The refusal, after the file's name, of an entry with neither a member table nor all three
    // standalone keys.
    std::string noTensorText = "has neither a member table nor standalone tensor metadata";
    // For admitBlobFile.
    BlobDigest digest = BlobDigest::unchecked;
};

// Calls `admit` on each tensor of the blob `file` of `fileBytes` bytes in order (it may throw), and
// returns the first rule the blob breaks as its refusal text, stopping there: the entry's keys as
// above, "<name> members are not a gapless partition at byte <n>" before a member,
// "<tensor> range runs past its <fileBytes>-byte blob" after it, and "<name> members describe
// <n> of <fileBytes> bytes" at the end. Absent when the blob keeps them all.
std::optional<std::string> admitBlobTensors(const UnitManifestFile& file, std::uint64_t fileBytes,
                                            const BlobTensorRules& rules,
                                            const std::function<void(const BlobTensor&)>& admit);

// The blob `file` at `path`, opened through `access`: its digest under rules.digest ("<name> has no
// canonical lowercase SHA-256" when one is required, "<name> has a non-canonical SHA-256" for one
// given that is not 64 characters of 0-9 and a-f), its length (payloadLengthRefusal), then its
// tensors as admitBlobTensors takes them. The opener's and fstat's errors pass through.
std::optional<std::string> admitBlobFile(const ModelFileAccess& access, const std::string& path,
                                         const UnitManifestFile& file, const BlobTensorRules& rules,
                                         const std::function<void(const BlobTensor&)>& admit);

}  // namespace corvane
