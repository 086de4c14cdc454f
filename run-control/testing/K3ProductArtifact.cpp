/*
 * Generates K3 rank files and the small set of files and identities that make a folder pass as a
 * published K3 artifact. A test builds rank text, writes it with the license through
 * writeK3TokenizerFiles, and passes the returned index to k3ArtifactReference, which puts it into
 * the evidence. The index takes its sizes and digest from the very strings written, so changing a
 * file afterwards makes them disagree.
 */
#include "run-control/testing/K3ProductArtifact.hpp"

#include <filesystem>

#include "hub/digests/FileDigestComputer.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/text/Base64.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane::runtimetesting {

std::vector<std::string> k3RankedTokens(std::vector<std::string> leading, std::int64_t rankCount) {
    std::vector<std::string> tokens = std::move(leading);
    // The three bytes after 0xFF spell the rank, high byte first, which keeps fillers distinct
    // below 16,777,216 ranks. Rank 256 becomes FF 00 01 00.
    for (auto rank = static_cast<std::int64_t>(tokens.size()); rank < rankCount; ++rank) {
        // 0xFF never occurs in UTF-8, so no prompt text merges into a filler.
        tokens.push_back({'\xFF', static_cast<char>((rank >> 16) & 0xFF), static_cast<char>((rank >> 8) & 0xFF),
                          static_cast<char>(rank & 0xFF)});
    }
    // Matters only when `leading` is longer than `rankCount`: three leading tokens with a count of
    // 2 skip the loop and lose the third here.
    tokens.resize(static_cast<std::size_t>(rankCount));
    return tokens;
}

std::string k3RankFileText(const std::vector<std::string>& tokens) {
    std::string text;
    // A filler line takes at most 16 characters in the product file: 8 of base64, a space, up to 6
    // digits and the newline.
    text.reserve(tokens.size() * 16);
    for (std::size_t rank = 0; rank < tokens.size(); ++rank) {
        // The one-byte token "A" at rank 65 gives the line "QQ== 65".
        text += base64::encode(tokens[rank]) + " " + std::to_string(rank) + "\n";
    }
    return text;
}

std::string k3RankFileText(const std::vector<std::string>& leading, std::int64_t rankCount) {
    return k3RankFileText(k3RankedTokens(leading, rankCount));
}

const std::string& k3ProductRankFileText() {
    static const std::string text = [] {
        std::vector<std::string> bytes;
        // The count-and-character constructor makes a string of length one for zero as well, so
        // ranks 0 to 255 equal their byte values.
        for (int b = 0; b < 256; ++b) bytes.emplace_back(1, static_cast<char>(b));
        return k3RankFileText(bytes, 163'584);
    }();
    return text;
}

ArtifactIndexIdentity writeK3TokenizerFiles(const std::string& folder, const std::string& rankFileText, bool coded) {
    const std::string license = "Kimi K3 test license\n";
    writeFileAtomically(folder + "/tiktoken.model", std::string_view(rankFileText));
    writeFileAtomically(folder + "/" + k3LicenseFile, std::string_view(license));
    ArtifactIndexIdentity index;
    index.shape = ArtifactIndexShape::singleSourceTotals;
    index.repositories = {ArtifactSourceRepo{"moonshotai/Kimi-K3", std::string(k3SourceRevision), std::nullopt}};
    index.format = "quantized_tile_container";
    index.relationship = "byte_preserving_repack";
    index.declaredFileCount = 2;
    index.declaredBytes = rankFileText.size() + license.size();
    index.tokenizer = ArtifactTokenizerIdentity::make("tiktoken.model", rankFileText.size(), sha256Hex(rankFileText),
                                                      "moonshotai/Kimi-K3", k3SourceRevision, k3LicenseFile);
    if (coded) index.codedFormatVersion = 2;
    return index;
}

void writeK3StandInPayload(const std::string& folder) {
    std::filesystem::create_directories(folder + "/global");
    writeFileAtomically(folder + "/global/payload.bin", std::string_view("payload"));
}

void describeK3Artifact(ArtifactVerificationEvidence& evidence, const ArtifactIndexIdentity& index, bool coded) {
    evidence.model = coded ? ModelID::kimiK3Coded : ModelID::kimiK3;
    evidence.repository = {coded ? "selvarek/Kimi-K3-coded-corvane" : "selvarek/Kimi-K3-corvane", k3ArtifactRevision};
    evidence.index = index;
}

ArtifactReference k3ArtifactReference(const std::string& location, const std::vector<std::string>& components,
                                      const ArtifactIndexIdentity& index, bool coded,
                                      const std::function<void(ArtifactVerificationEvidence&)>& edit) {
    ArtifactReference reference;
    reference.root = location;
    // The root lies below `location`, while the authority is given `location` and the components
    // separately.
    for (const std::string& component : components) reference.root /= component;
    reference.runtimeAuthority =
        testing_support::authorityOverTree(location, components, [&](ArtifactVerificationEvidence& evidence) {
            describeK3Artifact(evidence, index, coded);
            if (edit) edit(evidence);
        });
    return reference;
}

}  // namespace corvane::runtimetesting
