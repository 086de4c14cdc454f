/*
 * Walks a manifest's files in order, checking name, size and kind, and hands a file to its kind's
 * admission only once all three have passed. UnitPayloadFiles carries the taken names and the
 * running byte total from one file to the next, so each walk starts with a new one.
 */
#include "model-weights/units/UnitPayloadFiles.hpp"

#include <algorithm>

#include "platform/paths/SafePathComponent.hpp"

namespace corvane {

std::optional<std::string> UnitPayloadFiles::nameRefusal(const std::string& name) {
    // An unsafe name stops the test before the insert, so it is not taken; the insert itself
    // reports a repeat.
    if (!isSafePathComponent(name) || !names_.insert(name).second) {
        return "manifest contains an unsafe or repeated file name '" + name + "'";
    }
    return std::nullopt;
}

std::optional<std::string> UnitPayloadFiles::bytesRefusal(const std::string& name, std::uint64_t bytes) {
    if (bytes == 0) return name + " has a zero byte length";
    // Subtracts because total_ + bytes could wrap: with total_ at UINT64_MAX - 5, 5 bytes pass and
    // 6 are refused.
    if (bytes > UINT64_MAX - total_) return "manifest payload byte total exceeds UInt64.max";
    total_ += bytes;
    return std::nullopt;
}

UnitPayloadWalk admitUnitPayloadFiles(const std::vector<UnitManifestFile>& files,
                                      const std::function<std::string(const std::string& name)>& reference,
                                      const std::vector<UnitPayloadKind>& kinds) {
    UnitPayloadFiles payload;
    for (const UnitManifestFile& file : files) {
        std::optional<std::string> refusal = payload.nameRefusal(file.name);
        if (!refusal) refusal = payload.bytesRefusal(file.name, file.bytes);
        const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                       [&](const UnitPayloadKind& candidate) { return candidate.kind == file.kind; });
        if (!refusal && kind == kinds.end()) {
            refusal = file.name + " uses unsupported payload kind '" + file.kind + "'";
        }
        if (refusal) return {.totalBytes = payload.totalBytes(), .refusal = std::move(refusal)};
        // The iterator can be used here because kinds.end() has already led to a refusal.
        kind->admit(file, reference(file.name));
    }
    return {.totalBytes = payload.totalBytes(), .refusal = std::nullopt};
}

}  // namespace corvane
