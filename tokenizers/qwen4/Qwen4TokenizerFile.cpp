/*
 * Turns two build-time strings into the identity of the accepted rank file and checks a manifest
 * entry against it. The strings are parsed once and shared read-only from then on. An entry passes
 * only when its name, size and digest all match, and the first mismatch supplies the message.
 */
#include "tokenizers/qwen4/Qwen4TokenizerFile.hpp"

#include <charconv>

#ifndef CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT
#define CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT ""
#endif
#ifndef CORVANE_QWEN4_TOKENIZER_FILE_SHA256
#define CORVANE_QWEN4_TOKENIZER_FILE_SHA256 ""
#endif

namespace corvane {

namespace {

// Upper-case digits fail as well: refusal() compares digests as plain text, so one spelling has to
// be fixed.
bool isLowerHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

Qwen4TokenizerFileIdentity Qwen4TokenizerFileIdentity::fromConfiguration(std::string_view byteCountText,
                                                                         std::string_view sha256Text) {
    Qwen4TokenizerFileIdentity identity;
    std::uint64_t value = 0;
    const char* const last = byteCountText.data() + byteCountText.size();
    if (!byteCountText.empty() && byteCountText.front() != '+') {
        const auto [end, error] = std::from_chars(byteCountText.data(), last, value);
        // The end check rejects trailing text, so "12a" gives no count rather than 12. A value
        // above 64 bits sets the error and also leaves the count absent.
        if (error == std::errc{} && end == last) identity.byteCount = value;
    }
    if (isLowerHexDigest(sha256Text)) identity.sha256 = std::string(sha256Text);
    return identity;
}

const Qwen4TokenizerFileIdentity& Qwen4TokenizerFileIdentity::configured() {
    // Initialised on the first call; the language makes that safe when several threads arrive
    // together.
    static const Qwen4TokenizerFileIdentity identity =
        fromConfiguration(CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT, CORVANE_QWEN4_TOKENIZER_FILE_SHA256);
    return identity;
}

std::optional<std::string> Qwen4TokenizerFileIdentity::refusal(std::string_view entryFileName,
                                                               std::uint64_t entryByteCount,
                                                               std::string_view entrySHA256) const {
    // Has to come first, since the checks below dereference both optionals.
    if (!isConfigured()) {
        return "this build does not name a supported Qwen4 tokenizer file; configure it with "
               "CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT and CORVANE_QWEN4_TOKENIZER_FILE_SHA256";
    }
    if (entryFileName != fileName) {
        return "the Qwen4 tokenizer file is \"" + std::string(entryFileName) + "\", not \"" + std::string(fileName) +
               "\"";
    }
    if (entryByteCount != *byteCount) {
        return "the Qwen4 tokenizer file states " + std::to_string(entryByteCount) + " bytes, not the supported " +
               std::to_string(*byteCount);
    }
    if (entrySHA256 != *sha256) {
        return "the Qwen4 tokenizer file states SHA-256 " + std::string(entrySHA256) + ", not the supported " + *sha256;
    }
    return std::nullopt;
}

}  // namespace corvane
