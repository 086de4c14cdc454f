// The digests by which the system recognises a file: SHA-256 and the git blob SHA-1, as a value
// with its JSON form.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

enum class DigestAlgorithm { sha256, gitBlobSHA1 };

std::string_view rawValue(DigestAlgorithm algorithm);
std::optional<DigestAlgorithm> digestAlgorithmFromRaw(std::string_view text);
DigestAlgorithm decodeDigestAlgorithm(const StrictReader& reader);
void to_json(nlohmann::json& json, DigestAlgorithm algorithm);

// A digest of one algorithm carrying its hex text. No length or character check is made: a
// caller that needs a well-formed digest checks it.
class FileDigest {
public:
    // The case constructors keep the text as given.
    static FileDigest sha256(std::string hex) { return FileDigest(DigestAlgorithm::sha256, std::move(hex)); }
    static FileDigest gitBlobSHA1(std::string hex) { return FileDigest(DigestAlgorithm::gitBlobSHA1, std::move(hex)); }
    // Lower-cases the text.
    static FileDigest make(DigestAlgorithm algorithm, std::string_view hex);

    DigestAlgorithm algorithm() const noexcept { return algorithm_; }
    // The carried text, lower-cased.
    std::string hex() const;
    // The carried text as constructed.
    const std::string& carriedText() const noexcept { return text_; }

    // The lower-cased text equals `hex` lower-cased and trimmed of spaces and tabs at both ends.
    bool matches(std::string_view hex) const;

    // Same case and identical carried text.
    bool operator==(const FileDigest&) const = default;

    // "algorithm" then "hex"; the hex is lower-cased. Missing keys, wrong types and unknown
    // algorithms fail (StrictReadError).
    static FileDigest decode(const StrictReader& reader);

private:
    FileDigest(DigestAlgorithm algorithm, std::string text) : algorithm_(algorithm), text_(std::move(text)) {}

    DigestAlgorithm algorithm_;
    std::string text_;
};

// {"algorithm": ..., "hex": lower-cased text}
void to_json(nlohmann::json& json, const FileDigest& digest);

// ASCII lower case of a text.
std::string asciiLowercased(std::string_view text);

}  // namespace corvane

template <>
struct std::hash<corvane::FileDigest> {
    std::size_t operator()(const corvane::FileDigest& digest) const noexcept {
        return std::hash<std::string>{}(digest.carriedText()) ^ static_cast<std::size_t>(digest.algorithm());
    }
};
