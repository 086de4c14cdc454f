/*
 * Converts both mismatch records to and from JSON, with the same keys in each direction.
 */
#include "hub/errors/FileMismatch.hpp"

namespace corvane {

SizeMismatch SizeMismatch::decode(const StrictReader& reader) {
    // Follows the struct's field order; swapping the two uint64 reads would still compile.
    return SizeMismatch{reader.string("path"), reader.uint64("expected"), reader.uint64("found")};
}

DigestMismatch DigestMismatch::decode(const StrictReader& reader) {
    return DigestMismatch{reader.string("path"), decodeDigestAlgorithm(reader.member("algorithm")),
                          reader.string("expected"), reader.string("found")};
}

void to_json(nlohmann::json& json, const SizeMismatch& value) {
    json = nlohmann::json{{"path", value.path}, {"expected", value.expected}, {"found", value.found}};
}

void to_json(nlohmann::json& json, const DigestMismatch& value) {
    // Renaming a key here requires the same change in decode.
    json = nlohmann::json{
        {"path", value.path}, {"algorithm", value.algorithm}, {"expected", value.expected}, {"found", value.found}};
}

}  // namespace corvane
