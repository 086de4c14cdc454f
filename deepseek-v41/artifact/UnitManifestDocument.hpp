// A V4.1 unit's "manifest.json" decoded under its format's rules (block units and the global unit
// share the document), and the rules of its source and plain tensors every unit applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model-weights/units/PlainTensors.hpp"
#include "model-weights/units/UnitManifest.hpp"
#include "model-weights/units/UnitSource.hpp"

namespace corvane::v41 {

// The largest manifest a unit reads, as the runner caps it.
inline constexpr std::uint64_t maximumManifestBytes = 8'388'608;

// Optional keys may be absent or null; a value of the wrong type, a missing required key, a
// fraction or an out-of-range number refuses the whole document, except "members", which is read
// once as an integer and once as a member table, a failed reading counting as absent. Throws the
// artifact case "manifest.json could not be decoded: <what the reader said>".
UnitManifest decodeUnitManifest(std::string_view bytes);

// The manifest's source identity (unitSourceRefusal's rules); throws the artifact case naming the
// first rule that fails.
void checkSourceIdentity(const UnitManifest& document, const std::optional<std::string>& expectedRepository,
                         const std::optional<std::string>& expectedRevision);

// The record of one plain tensor of the blob at `reference` of `fileBytes` bytes: BF16 or F32,
// under admitPlainTensor's rules and with its range inside the file. Throws the artifact case with
// the text of the rule it breaks.
PlainTensorRecord plainTensorRecord(const BlobTensor& tensor, const std::string& reference, std::uint64_t fileBytes);

}  // namespace corvane::v41
