// Reading a generated artifact's Engram record.
#include "deepseek-v41/testing/V41GeneratedEngram.hpp"

#include <stdexcept>

#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane::v41testing {

// Reads in stages so that each failure gets its own message: the record must be an object, its
// fields must convert, and only then are the values checked. A result that is returned has a
// non-null, non-empty class list and a count of at least 1.
V41GeneratedEngram readGeneratedEngram(const std::filesystem::path& folder) {
    const std::string path = (folder / "generator.json").string();
    const nlohmann::json record =
        parseBoundedJSON<nlohmann::json>(readWholeFile(path, FileReadCap{"generator record", 16ull << 20}));
    // A document that is not an object fails here too, because contains is then false. Checking
    // first also matters for the const lookups, since operator[] on a const object must not be
    // given a missing key.
    if (!record.contains("engram") || !record["engram"].is_object()) {
        throw std::runtime_error(path + " has no Engram record");
    }
    const nlohmann::json& engram = record["engram"];
    V41GeneratedEngram result;
    // JSON exceptions do not derive from std::runtime_error, so they are rethrown as one that also
    // carries the path.
    try {
        result.constants = engram.at("constants").get<DeepSeekV41EngramConstants>();
        result.classCount = engram.at("classCount").get<std::int64_t>();
        result.classes =
            std::make_shared<const std::vector<std::int32_t>>(engram.at("classes").get<std::vector<std::int32_t>>());
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error(path + " has a malformed Engram record: " + error.what());
    }
    if (result.classCount < 1 || result.classes->empty()) {
        throw std::runtime_error(path + " has an Engram record without classes");
    }
    // With a count of 4, classes 0 to 3 pass, while 4 and -1 throw.
    for (const std::int32_t c : *result.classes) {
        if (c < 0 || c >= result.classCount) {
            throw std::runtime_error(path + " has an Engram class " + std::to_string(c) + " outside 0..<" +
                                     std::to_string(result.classCount));
        }
    }
    return result;
}

std::unique_ptr<DeepSeekV41PublishedEngramIndexSource> makeIndexSource(const V41GeneratedEngram& engram,
                                                                       const DeepSeekV41Config& config) {
    return std::make_unique<DeepSeekV41PublishedEngramIndexSource>(engram.classes, engram.classCount, config,
                                                                   engram.constants);
}

}  // namespace corvane::v41testing
