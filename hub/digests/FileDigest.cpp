/*
 * Converts digest algorithms and digests to and from JSON and compares hex texts without regard to
 * ASCII case. Decoding goes through FileDigest::make and encoding through hex(), so both
 * directions yield lower-case text.
 */
#include "hub/digests/FileDigest.hpp"

namespace corvane {

std::string_view rawValue(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::sha256 ? "sha256" : "gitBlobSHA1";
}

std::optional<DigestAlgorithm> digestAlgorithmFromRaw(std::string_view text) {
    if (text == "sha256") return DigestAlgorithm::sha256;
    if (text == "gitBlobSHA1") return DigestAlgorithm::gitBlobSHA1;
    return std::nullopt;
}

DigestAlgorithm decodeDigestAlgorithm(const StrictReader& reader) {
    const auto algorithm = digestAlgorithmFromRaw(reader.string());
    // The dereference below relies on fail throwing for an unknown name.
    if (!algorithm) reader.fail("one of \"sha256\", \"gitBlobSHA1\"");
    return *algorithm;
}

void to_json(nlohmann::json& json, DigestAlgorithm algorithm) { json = std::string(rawValue(algorithm)); }

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A to Z change, whatever the locale; the bytes of non-ASCII characters pass through
        // untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

FileDigest FileDigest::make(DigestAlgorithm algorithm, std::string_view hex) {
    // Digests built here compare equal whatever the case of their input, because operator== looks
    // at the carried text.
    return FileDigest(algorithm, asciiLowercased(hex));
}

std::string FileDigest::hex() const { return asciiLowercased(text_); }

bool FileDigest::matches(std::string_view given) const {
    const auto first = given.find_first_not_of(" \t");
    // Blank input matches only a digest whose text is empty. Otherwise " ABC1\t" is cut to "ABC1"
    // and matches "abc1".
    if (first == std::string_view::npos) return hex().empty();
    const auto last = given.find_last_not_of(" \t");
    return hex() == asciiLowercased(given.substr(first, last - first + 1));
}

FileDigest FileDigest::decode(const StrictReader& reader) {
    const DigestAlgorithm algorithm = decodeDigestAlgorithm(reader.member("algorithm"));
    return make(algorithm, reader.string("hex"));
}

void to_json(nlohmann::json& json, const FileDigest& digest) {
    json = nlohmann::json{{"algorithm", std::string(rawValue(digest.algorithm()))}, {"hex", digest.hex()}};
}

}  // namespace corvane
