// The coding block of a coded artifact's "index.json": one entry per coded-region payload with the
// file it decodes to and the digests of its stored and decoded bytes. Read from the document,
// loaded from the artifact folder against the published tree, checked against that tree, and used
// to judge one stored payload by its transport and decoded digests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/digests/FileDigest.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "hub/plans/RepoFile.hpp"
#include "storage/hashing/SHA256.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {

// Every refusal of reading or checking a coding block; the text names what disagrees.
class CodedPublicationTableError : public std::runtime_error {
public:
    explicit CodedPublicationTableError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
    bool operator==(const CodedPublicationTableError& other) const { return description() == other.description(); }
};

// The verdict on one stored payload.
struct CodedPayloadOutcome {
    // The stored bytes are the published ones and decode to the recorded bytes; `transport`
    // stands for the stored bytes.
    struct Matched {
        FileDigest transport;
        bool operator==(const Matched&) const = default;
    };
    // The stored bytes are not the published ones; `found` is what they hash to.
    struct WrongTransport {
        FileDigest found;
        bool operator==(const WrongTransport&) const = default;
    };
    // The stored bytes are right but decode to other bytes (lower-case hex SHA-256 texts).
    struct WrongDecoded {
        std::string expected;
        std::string found;
        bool operator==(const WrongDecoded&) const = default;
    };
    // The file could not be decoded or checked, or index.json disagrees with the published digest.
    struct Undecodable {
        std::string reason;
        bool operator==(const Undecodable&) const = default;
    };
    std::variant<Matched, WrongTransport, WrongDecoded, Undecodable> value;
    bool operator==(const CodedPayloadOutcome&) const = default;
};

using SHA256Bytes = std::array<std::uint8_t, 32>;

class CodedPublicationTable {
public:
    struct Entry {
        std::string path;
        std::string decodedFile;
        std::uint64_t decodedBytes = 0;
        SHA256Bytes decodedSHA256{};
        std::uint64_t transportBytes = 0;
        SHA256Bytes transportSHA256{};
        bool operator==(const Entry&) const = default;
    };

    // The largest index.json a coded publication may have (inclusive).
    static constexpr std::uint64_t maximumIndexBytes = 67'108'864;

    std::map<std::string, Entry> entries;

    // Reads the coding block of the document's bytes. Throws CodedPublicationTableError.
    static CodedPublicationTable fromIndexJSON(std::string_view indexJSON);

    // Reads "index.json" below the root folder's descriptor (no link followed, no more than the
    // published size plus one byte), checks it is the one the tree publishes, parses it and checks
    // the table against the tree. Throws CodedPublicationTableError.
    static CodedPublicationTable load(int rootDescriptor, const std::vector<RepoFile>& tree);

    // Every published payload has an entry that agrees in size (and SHA-256, where the tree
    // publishes one), and every entry is a published payload. Throws CodedPublicationTableError.
    void validate(const std::vector<RepoFile>& tree) const;

    // Judges the stored payload open on `descriptor` (left open), published as `file`, against its
    // entry. `progress` is called as bytes are read and answers whether to stop. Throws
    // CancellationError, the git-blob digest's errors, and errors of the coded-file check that are
    // not an outcome (a failed read).
    static CodedPayloadOutcome matchPayload(int descriptor, const RepoFile& file, const Entry& entry,
                                            const CodedDecodeResources& resources, const CancellationTest& progress);

    bool operator==(const CodedPublicationTable&) const = default;
};

// A JSON string of exactly 64 hex digits (either case) as 32 bytes; nothing otherwise. (The
// lower-case text of bytes is the storage core's hexString.)
std::optional<SHA256Bytes> digestBytes(const nlohmann::json* value);

}  // namespace corvane
