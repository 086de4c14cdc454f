// One file of a repository at a revision, as a plan, the hub's tree listing or a local tree lists
// it, and the payload rule that tells weight files from metadata.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/digests/FileDigest.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct RepoFile {
    std::string path;
    std::uint64_t sizeBytes = 0;
    FileDigest digest = FileDigest::sha256({});
    bool isPayload = false;

    // The last non-empty "/"-separated piece; the path itself when it has none.
    std::string fileName() const;

    // At least two non-empty "/"-separated pieces and a last piece other than "manifest.json".
    static bool isPayloadPath(std::string_view path);

    bool operator==(const RepoFile&) const = default;

    static RepoFile decode(const StrictReader& reader);
};

void to_json(nlohmann::json& json, const RepoFile& value);

// The "/"-separated pieces of a path, empty pieces dropped ("/a//b/" gives a, b).
std::vector<std::string_view> nonEmptyPathPieces(std::string_view path);

}  // namespace corvane
