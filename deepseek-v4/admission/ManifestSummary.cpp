/*
 * Decodes a unit's manifest into its identity and payload list, then compares both with the unit's
 * index entry. The tests go from identity to the single payloads to the totals, and the first
 * mismatch throws an artifact error that starts with the unit's id.
 */
#include "deepseek-v4/admission/ManifestSummary.hpp"

#include <limits>
#include <set>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/paths/SafePathComponent.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuseManifestSummary(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)});
}

}  // namespace

ManifestSummary ManifestSummary::decode(std::string_view bytes, const std::string& unitID) {
    try {
        const StrictReader root = StrictReader::parse(bytes);
        ManifestSummary summary;
        summary.unit = root.string("unit");
        for (const StrictReader& file : root.member("files").elements()) {
            summary.files.push_back(File{.name = file.string("name"), .bytes = file.uint64("bytes")});
        }
        summary.sourceRepository = root.string("source_repo");
        summary.sourceRevision = root.string("source_revision");
        return summary;
    } catch (const std::exception& error) {
        // Whatever standard exception the reader throws, such as for a missing member, becomes an
        // artifact error that names the unit.
        refuseManifestSummary(unitID + "/manifest.json could not be decoded: " + error.what());
    }
}

void checkManifestAgainstIndex(std::string_view bytes, const DeepSeekV4ArtifactIndex::Unit& unit,
                               const DeepSeekV4ArtifactIndex& index) {
    const ManifestSummary summary = ManifestSummary::decode(bytes, unit.id);
    // An empty file list is refused here too, under the identity message.
    if (summary.unit != unit.id || summary.sourceRepository != index.sourceRepository ||
        summary.sourceRevision != index.sourceRevision || summary.files.empty()) {
        refuseManifestSummary(unit.id + "/manifest.json does not share the index identity");
    }
    std::set<std::string> seen;
    std::uint64_t sum = 0;
    for (const ManifestSummary::File& file : summary.files) {
        // The insertion both tests the name and records it for the files that follow.
        if (!isSafePathComponent(file.name) || !seen.insert(file.name).second || file.bytes == 0) {
            refuseManifestSummary(unit.id + " contains an unsafe, repeated, or empty payload");
        }
        // Compares with the room left before adding, because an unsigned sum would wrap: two
        // payloads of 2^63 bytes would add up to 0.
        if (file.bytes > std::numeric_limits<std::uint64_t>::max() - sum) {
            refuseManifestSummary(unit.id + " payload byte total exceeds UInt64.max");
        }
        sum += file.bytes;
    }
    const auto count = static_cast<std::int64_t>(summary.files.size());
    if (count != unit.fileCount || sum != unit.bytes) {
        refuseManifestSummary(unit.id + " manifest accounts for " + std::to_string(count) + " files and " +
                              std::to_string(sum) + " bytes; index.json declares " + std::to_string(unit.fileCount) +
                              " files and " + std::to_string(unit.bytes) + " bytes");
    }
}

}  // namespace corvane
