/*
 * Reads the table of coded payloads from index.json and uses it to judge stored files. load checks
 * the file's size and digest against the published tree, hands the bytes to fromIndexJSON, and
 * runs validate on the result, so a table it returns agrees with that tree. matchPayload then
 * checks one open payload against its entry and reports the result as an outcome, not an
 * exception, for digest and decoding failures. Refusals while reading or checking the table are
 * thrown as CodedPublicationTableError.
 */
#include "verification/coded/CodedPublicationTable.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/errors/CancellationError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/json/StrictReader.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/index/IndexValueRules.hpp"
#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/format/CodedFormatError.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"
#include "weight-coding/verification/CodedFileVerification.hpp"

namespace corvane {
namespace {

using Error = CodedPublicationTableError;

constexpr std::string_view indexFileName = "index.json";

// Null means the key is absent; a key holding JSON null still gives a pointer. The pointer borrows
// from the object and must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// An absent key and a value jsonUInt64 does not accept both give nothing, so callers cannot tell
// them apart.
std::optional<std::uint64_t> numberAt(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    if (!value) return std::nullopt;
    return jsonUInt64(*value);
}

std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// How the format-version refusal shows the declared value.
std::string declaredText(const nlohmann::json* value) {
    if (!value) return "none";
    // A declared 1 is shown as 1, while a value that is not such a number is shown as an excerpt
    // of its JSON.
    if (const auto number = jsonUInt64(*value)) return std::to_string(*number);
    return jsonExcerpt(*value);
}

void checkCodingBlock(const nlohmann::json& coding) {
    // An empty optional never equals a value, so a missing or wrongly typed field is refused just
    // like a wrong one. All five fields have to agree.
    const bool accepted = stringAt(coding, "codec") == CodedRegionFormat::codecName &&
                          stringAt(coding, "magic") == CodedRegionFormat::magic &&
                          numberAt(coding, "version") == CodedRegionFormat::version &&
                          numberAt(coding, "chunk_bytes") == CodedRegionFormat::chunkBytes &&
                          numberAt(coding, "alignment") == CodedRegionFormat::alignment;
    if (!accepted) {
        throw Error("index.json's coding block is not one this build reads (it reads " +
                    std::string(CodedRegionFormat::codecName) + ", " + std::string(CodedRegionFormat::magic) +
                    " version " + std::to_string(CodedRegionFormat::version) + ", chunk_bytes " +
                    std::to_string(CodedRegionFormat::chunkBytes) + ", alignment " +
                    std::to_string(CodedRegionFormat::alignment) + ")");
    }
}

// Gives nothing as soon as one field is missing or malformed; fromIndexJSON turns that into an
// error carrying the record's position.
std::optional<CodedPublicationTable::Entry> entryOf(const nlohmann::json& record) {
    if (!record.is_object() || record.empty()) return std::nullopt;
    CodedPublicationTable::Entry entry;
    auto path = stringAt(record, "path");
    auto decodedFile = stringAt(record, "decoded_file");
    if (!path || !path->ends_with(CodedRegionFormat::fileExtension) || !decodedFile) return std::nullopt;
    const auto pieces = nonEmptyPathPieces(*path);
    // The last path piece has to be the decoded name plus the extension: for decoded_file
    // "model.bin" in folder "a", the path is "a/model.bin" followed by the extension. Folders in
    // front are not compared.
    if (pieces.empty() || pieces.back() != *decodedFile + std::string(CodedRegionFormat::fileExtension)) {
        return std::nullopt;
    }
    const auto decodedBytes = numberAt(record, "decoded_bytes");
    const auto decodedSHA256 = digestBytes(member(record, "decoded_sha256"));
    const auto transportBytes = numberAt(record, "transport_bytes");
    const auto transportSHA256 = digestBytes(member(record, "transport_sha256"));
    if (!decodedBytes || !decodedSHA256 || !transportBytes || !transportSHA256) return std::nullopt;
    entry.path = std::move(*path);
    entry.decodedFile = std::move(*decodedFile);
    entry.decodedBytes = *decodedBytes;
    entry.decodedSHA256 = *decodedSHA256;
    entry.transportBytes = *transportBytes;
    entry.transportSHA256 = *transportSHA256;
    return entry;
}

// Gives 0 to 15, or -1 for a character that is not a hex digit, which digestBytes tests before
// combining digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::uint8_t> bytesOf(const SHA256Bytes& digest) { return {digest.begin(), digest.end()}; }

}  // namespace

std::optional<SHA256Bytes> digestBytes(const nlohmann::json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // The exact length keeps the indexing below in range: the last byte, i = 31, reads characters
    // 62 and 63.
    if (text.size() != 64) return std::nullopt;
    SHA256Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Each pair has its high digit first: "3f" gives 3 * 16 + 15 = 63.
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

CodedPublicationTable CodedPublicationTable::fromIndexJSON(std::string_view indexJSON) {
    nlohmann::json document;
    try {
        // A parse failure is rethrown as this table's own error, so callers have one type to catch
        // for a refused document.
        document = parseBoundedJSON<nlohmann::json>(indexJSON);
    } catch (const StrictReadError&) {
        throw Error("index.json is not a JSON object");
    }
    if (!document.is_object()) throw Error("index.json is not a JSON object");
    const nlohmann::json* version = member(document, "format_version");
    // The comparison is with an optional, so a version that is not an unsigned number counts as
    // different from 2 and is refused as well.
    if (!version || jsonUInt64(*version) != 2u) {
        throw Error("index.json declares format_version " + declaredText(version) +
                    "; a coded container is format_version 2");
    }
    const nlohmann::json* coding = member(document, "coding");
    if (!coding || !coding->is_object()) throw Error("index.json has no coding block");
    checkCodingBlock(*coding);
    const nlohmann::json* files = member(document, "coded_files");
    // An empty list is refused along with a missing one, and one element that is not an object
    // refuses the whole list.
    if (!files || !files->is_array() || files->empty() ||
        !std::all_of(files->begin(), files->end(), [](const nlohmann::json& e) { return e.is_object(); })) {
        throw Error("index.json lists no coded_files");
    }
    CodedPublicationTable table;
    for (std::size_t i = 0; i < files->size(); ++i) {
        auto entry = entryOf((*files)[i]);
        if (!entry) throw Error("coded_files[" + std::to_string(i) + "] is not a complete coded-file record");
        // Copied first because the entry is moved into the map below, while the path is still
        // needed as key and for the error text.
        const std::string path = entry->path;
        // emplace leaves an existing entry alone and reports false, which is how a repeated path
        // is noticed. Assigning by key would silently keep the last record.
        if (!table.entries.emplace(path, std::move(*entry)).second) {
            throw Error("coded_files lists '" + path + "' twice");
        }
    }
    return table;
}

CodedPublicationTable CodedPublicationTable::load(int rootDescriptor, const std::vector<RepoFile>& tree) {
    const auto published =
        std::find_if(tree.begin(), tree.end(), [](const RepoFile& file) { return file.path == indexFileName; });
    if (published == tree.end()) throw Error("the published tree has no index.json");
    const std::uint64_t size = published->sizeBytes;
    // Tested before the buffer is allocated, because the published size decides how much memory is
    // taken.
    if (size > maximumIndexBytes) {
        throw Error("index.json is " + std::to_string(size) + " B, more than a coded index can be");
    }
    OwnedDescriptor file;
    try {
        file = openAnchoredRegularFile(std::string(indexFileName), rootDescriptor);
    } catch (const std::exception& error) {
        throw Error(std::string("index.json cannot be opened: ") + error.what());
    }
    // The extra byte exposes a file longer than published: for 1000 published bytes the buffer
    // holds 1001, so a file of 1500 reads as 1001 and fails the size test. A file of the right
    // size leaves the last byte unused.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    const PositionalTransfer read = preadFull(file.get(), bytes.data(), bytes.size(), 0);
    // Looked at before the byte count, so a failed read is reported with its errno and not as a
    // size mismatch.
    if (read.errorNumber != 0) {
        throw Error("index.json cannot be read (errno " + std::to_string(read.errorNumber) + ")");
    }
    file.reset();
    if (read.bytes != size) {
        throw Error("index.json is " + std::to_string(read.bytes) + " B on disk, the tree publishes " +
                    std::to_string(size) + " B");
    }
    // Drops the spare byte, which would otherwise be hashed and parsed with the content.
    bytes.resize(read.bytes);
    // The tree publishes either a git blob SHA-1 or a SHA-256, and the bytes have to be hashed the
    // same way to be comparable.
    const std::string computed = published->digest.algorithm() == DigestAlgorithm::gitBlobSHA1
                                     ? gitBlobSHA1Hex(std::string_view(bytes))
                                     : sha256Hex(std::string_view(bytes));
    const std::string publishedHex = asciiLowercased(published->digest.carriedText());
    if (computed != publishedHex) {
        throw Error("index.json on disk hashes to " + computed + ", the tree publishes " + publishedHex);
    }
    // Parsing waits until size and digest agree, so only the published bytes reach the parser.
    CodedPublicationTable table = fromIndexJSON(bytes);
    table.validate(tree);
    return table;
}

// Checks both directions: the first loop looks up each published payload among the entries, the
// second looks for entries left over. Comparing counts alone would miss one path swapped for
// another.
void CodedPublicationTable::validate(const std::vector<RepoFile>& tree) const {
    std::map<std::string, bool> publishedPayloads;
    for (const RepoFile& file : tree) {
        // Files that are not payloads need no entry. They are not collected either, so an entry
        // naming one is refused by the second loop.
        if (!file.isPayload) continue;
        publishedPayloads.emplace(file.path, true);
        const auto found = entries.find(file.path);
        if (found == entries.end()) {
            // Both cases are refused; the extension only decides whether the text speaks of a
            // missing record or of a file that is not coded.
            if (file.path.ends_with(CodedRegionFormat::fileExtension)) {
                throw Error("'" + file.path + "' is published but index.json records no decoded digest for it");
            }
            throw Error("'" + file.path + "' is published in a coded container but is not a coded-region file");
        }
        const Entry& entry = found->second;
        if (entry.transportBytes != file.sizeBytes) {
            throw Error("index.json records " + std::to_string(entry.transportBytes) + " B for '" + file.path +
                        "', the tree " + std::to_string(file.sizeBytes) + " B");
        }
        // With a git blob digest there is no SHA-256 to compare here, so the recorded one is first
        // tested against the stored bytes in matchPayload.
        if (file.digest.algorithm() == DigestAlgorithm::sha256) {
            const std::string recorded = hexString(entry.transportSHA256);
            const std::string publishedHex = asciiLowercased(file.digest.carriedText());
            if (recorded != publishedHex) {
                throw Error("index.json records transport SHA-256 " + recorded + " for '" + file.path + "', the tree " +
                            publishedHex);
            }
        }
    }
    for (const auto& [path, entry] : entries) {
        if (!publishedPayloads.contains(path)) {
            throw Error("index.json records '" + path + "', which the tree does not publish");
        }
    }
}

// For a SHA-256 payload the stored bytes are compared with the entry's digest, not with
// file.digest, so the entry should come from a table validated against the same tree. A git blob
// payload is hashed in full before verify runs, so progress is called during both steps.
CodedPayloadOutcome CodedPublicationTable::matchPayload(int descriptor, const RepoFile& file, const Entry& entry,
                                                        const CodedDecodeResources& resources,
                                                        const CancellationTest& progress) {
    const bool publishedGitBlob = file.digest.algorithm() == DigestAlgorithm::gitBlobSHA1;
    if (publishedGitBlob) {
        const std::string found = FileDigestComputer::gitBlobSHA1Hex(descriptor, progress);
        if (found != file.digest.carriedText())
            return {CodedPayloadOutcome::WrongTransport{FileDigest::gitBlobSHA1(found)}};
    }
    // The check asks whether to stop after every stored read; the answer is the one the progress
    // handler gave for that read.
    bool stop = false;
    // An empty progress handler never asks to stop. Otherwise the flag holds the answer to the
    // latest read, so asking about cancellation does not call the handler again.
    const auto onStoredBytes = [&](std::uint64_t) { stop = progress && progress(); };
    const auto cancellationRequested = [&] { return stop; };
    try {
        const CodedFileVerification::Result result =
            CodedFileVerification::verify(descriptor, file.path, resources, bytesOf(entry.decodedSHA256),
                                          bytesOf(entry.transportSHA256), onStoredBytes, cancellationRequested);
        // The published digest was already confirmed above, so it is returned in its own algorithm
        // instead of the SHA-256.
        if (publishedGitBlob) return {CodedPayloadOutcome::Matched{file.digest}};
        return {CodedPayloadOutcome::Matched{FileDigest::sha256(hexString(result.transportSHA256))}};
    } catch (const CodedFileVerification::Failure& failure) {
        using F = CodedFileVerification::Failure;
        if (const auto* c = std::get_if<F::TransportDigest>(&failure.failureCase())) {
            // The git blob digest has already shown that the stored bytes are the published ones,
            // so a SHA-256 mismatch here means index.json disagrees. Without that earlier check,
            // the same failure means wrong stored bytes.
            if (publishedGitBlob) {
                return {CodedPayloadOutcome::Undecodable{"the stored bytes hash to SHA-256 " + c->computedHex +
                                                         ", index.json records " + c->expectedHex}};
            }
            return {CodedPayloadOutcome::WrongTransport{FileDigest::sha256(c->computedHex)}};
        }
        if (const auto* c = std::get_if<F::DecodedDigest>(&failure.failureCase())) {
            return {CodedPayloadOutcome::WrongDecoded{c->expectedHex, c->computedHex}};
        }
        // Remaining verification failures keep only their text; the two digest cases above have to
        // be picked out first.
        return {CodedPayloadOutcome::Undecodable{failure.what()}};
    } catch (const CodedDecodeError& error) {
        return {CodedPayloadOutcome::Undecodable{error.what()}};
    } catch (const CodedFormatError& error) {
        return {CodedPayloadOutcome::Undecodable{error.what()}};
    } catch (const CancellationError&) {
        // Cancellation is passed on and not turned into an outcome, so a stopped check is not
        // mistaken for a verdict on the file.
        throw CancellationError();
    }
}

}  // namespace corvane
