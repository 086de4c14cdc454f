/*
 * Hashes a list of published files into one identity by sorting them by path, writing their fields
 * into one message and taking its SHA-256.
 */
#include "verification/evidence/PlanIdentity.hpp"

#include <algorithm>

#include "hub/digests/FileDigestComputer.hpp"

namespace corvane {

namespace {

// The length prefix keeps field borders unambiguous even if a value holds ':' or a newline: "ab"
// becomes "2:ab\n" and an empty field "0:\n".
void appendField(std::string& out, std::string_view bytes) {
    out += std::to_string(bytes.size());
    out += ':';
    out += bytes;
    out += '\n';
}

}  // namespace

std::string planIdentity(const std::vector<RepoFile>& files) {
    // Sorts pointers, so the caller's list stays untouched and no entry is copied.
    std::vector<const RepoFile*> ordered;
    ordered.reserve(files.size());
    for (const auto& file : files) ordered.push_back(&file);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const RepoFile* a, const RepoFile* b) { return a->path < b->path; });
    std::string message(digestPlanTag);
    appendField(message, "");
    for (const RepoFile* file : ordered) {
        appendField(message, file->path);
        appendField(message, std::to_string(file->sizeBytes));
        appendField(message, rawValue(file->digest.algorithm()));
        appendField(message, file->digest.hex());
        appendField(message, file->isPayload ? "1" : "0");
    }
    return sha256Hex(std::string_view(message));
}

}  // namespace corvane
