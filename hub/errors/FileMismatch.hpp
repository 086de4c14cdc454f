// A file found on disk with another size or another digest than its repository tree declares.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "hub/digests/FileDigest.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct SizeMismatch {
    std::string path;
    std::uint64_t expected = 0;
    std::uint64_t found = 0;

    bool operator==(const SizeMismatch&) const = default;
    static SizeMismatch decode(const StrictReader& reader);
};

struct DigestMismatch {
    std::string path;
    DigestAlgorithm algorithm = DigestAlgorithm::sha256;
    std::string expected;
    std::string found;

    bool operator==(const DigestMismatch&) const = default;
    static DigestMismatch decode(const StrictReader& reader);
};

void to_json(nlohmann::json& json, const SizeMismatch& value);
void to_json(nlohmann::json& json, const DigestMismatch& value);

}  // namespace corvane
