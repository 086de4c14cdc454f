/*
 * Splits repository paths into their non-empty pieces, from which a file's name and payload flag
 * follow, and converts file records to and from JSON.
 */
#include "hub/plans/RepoFile.hpp"

#include <vector>

namespace corvane {

// The pieces are views into `path`, so its text must outlive them.
std::vector<std::string_view> nonEmptyPathPieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // After a trailing slash start equals the size, which is still a valid search position; the
    // next step passes it and ends the loop.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string RepoFile::fileName() const {
    const auto pieces = nonEmptyPathPieces(path);
    return pieces.empty() ? path : std::string(pieces.back());
}

bool RepoFile::isPayloadPath(std::string_view path) {
    const auto pieces = nonEmptyPathPieces(path);
    // "config.json" has one piece and is not payload; "a/w.bin" is.
    return pieces.size() >= 2 && pieces.back() != "manifest.json";
}

RepoFile RepoFile::decode(const StrictReader& reader) {
    RepoFile file;
    file.path = reader.string("path");
    file.sizeBytes = reader.uint64("sizeBytes");
    file.digest = FileDigest::decode(reader.member("digest"));
    file.isPayload = reader.boolean("isPayload");
    return file;
}

void to_json(nlohmann::json& json, const RepoFile& value) {
    json = nlohmann::json{
        {"path", value.path}, {"sizeBytes", value.sizeBytes}, {"digest", value.digest}, {"isPayload", value.isPayload}};
}

}  // namespace corvane
