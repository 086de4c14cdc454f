/*
 * Recognizes a verified folder written by the tiny generator and builds the release and hash
 * constants it is to run under. Detection goes from cheap checks to parsing: the file's presence,
 * a single source with a revision, then the generator's name. Until the name matches, a folder
 * that is simply something else gives no release; after that, a missing field is an error.
 */
#include "deepseek-v41/chat/V41GeneratedRelease.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/json/BoundedJSONParse.hpp"
#include "verification/runtime/RecordedDocument.hpp"

namespace corvane {

namespace {

constexpr const char* recordFile = "generator.json";
constexpr const char* generatorName = "v41-tiny-generate";
// The record holds one Engram class per token id: a few megabytes at most.
constexpr std::uint64_t recordByteLimit = std::uint64_t{16} << 20;

}  // namespace

// Shortens the revision to its first 8 characters; a shorter revision is shown whole.
std::string V41GeneratedRelease::line() const {
    return "a generated DeepSeek V4.1 artifact (" + release.sourceRepository + "@" +
           release.sourceRevision.substr(0, 8) + ", " + generatorDescription +
           "): admitted as its own release with its own Engram hash constants; the weights are seeded random numbers";
}

std::optional<V41GeneratedRelease> generatedV41Release(const ArtifactRuntimeAuthority& authority) {
    const std::vector<std::string> verified = authority.verifiedRepositoryPaths();
    // Binary search needs the authority's paths in ascending order; in an unsorted list the record
    // could be missed and the folder taken for an ordinary one.
    if (!std::binary_search(verified.begin(), verified.end(), std::string(recordFile))) return std::nullopt;
    const ArtifactIndexIdentity& index = authority.evidence().index;
    // The revision is dereferenced when the release is built below, so its absence has to end the
    // function here.
    if (index.repositories.size() != 1 || !index.repositories.front().revision) return std::nullopt;
    const std::string where = authority.rootURL() + "/" + recordFile;
    nlohmann::json record;
    try {
        record = parseBoundedJSON<nlohmann::json>(readVerifiedText(authority, recordFile, recordByteLimit));
    } catch (const std::exception& error) {
        // Puts the record's path before the cause, since a parse error alone would not tell which
        // document failed.
        throw std::runtime_error(where + ": " + error.what());
    }
    // The object test comes first because value() throws on any other JSON type.
    if (!record.is_object() || record.value("generator", std::string()) != generatorName) return std::nullopt;
    V41GeneratedRelease generated;
    try {
        // Here at() throws on a missing key, so absent constants, preset or seed end in the error
        // below instead of a default.
        generated.engramConstants = record.at("engram").at("constants").get<DeepSeekV41EngramConstants>();
        // Appended piece by piece: GCC 12 warns (-Warray-bounds, wrongly) on the chained temporaries.
        std::string description(generatorName);
        description += ' ';
        description += record.at("preset").get<std::string>();
        description += " seed ";
        description += std::to_string(record.at("seed").get<std::uint64_t>());
        // A preset "small" with seed 7 reads "v41-tiny-generate small seed 7".
        generated.generatorDescription = std::move(description);
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error(where + ": not a readable generator record: " + error.what());
    }
    const ArtifactSourceRepo& source = index.repositories.front();
    generated.release = DeepSeekV41Release{"generated", source.repoID, *source.revision, source.repoID};
    return generated;
}

}  // namespace corvane
