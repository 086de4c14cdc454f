// The one Qwen4 rank file that a runner accepts, named by its byte size and SHA-256. Neither is
// known to the source: both come from the build configuration (the CMake cache variables
// CORVANE_QWEN4_TOKENIZER_FILE_BYTE_COUNT and CORVANE_QWEN4_TOKENIZER_FILE_SHA256, empty by
// default). While they are unset every tokenizer entry is refused with a message that says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct Qwen4TokenizerFileIdentity {
    static constexpr std::string_view fileName = "tiktoken.model";

    std::optional<std::uint64_t> byteCount;
    std::optional<std::string> sha256;  // 64 lower-case hexadecimal characters

    // The values as the build configuration gives them: a decimal byte count and a digest, each
    // absent when empty or not in that form.
    static Qwen4TokenizerFileIdentity fromConfiguration(std::string_view byteCountText, std::string_view sha256Text);
    // This build's values.
    static const Qwen4TokenizerFileIdentity& configured();

    bool isConfigured() const noexcept { return byteCount.has_value() && sha256.has_value(); }

    // Why a manifest's tokenizer entry (its file name, stated byte count and stated SHA-256) is not
    // the supported file, or nothing when it is.
    std::optional<std::string> refusal(std::string_view entryFileName, std::uint64_t entryByteCount,
                                       std::string_view entrySHA256) const;

    friend bool operator==(const Qwen4TokenizerFileIdentity&, const Qwen4TokenizerFileIdentity&) = default;
};

}  // namespace corvane
