// A developer's dump of the logits a DeepSeek run chose its tokens from. When
// "CORVANE_V4_DUMP_LOGITS" names a folder, each dumped vector is written there as raw little-endian
// float32 values ("logits-<position>.bin", or "prompt-<position>.bin" for prompt passes) beside a
// JSON sidecar of the same stem that describes it, carries its SHA-256 and records every
// "CORVANE_" variable in force. Both files are replaced atomically; a later run that reaches the
// same position replaces its pair.
//
// A dump never reaches the run: a folder that cannot be made, or a file that cannot be written,
// gives one line on standard error and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

class DeepSeekV4LogitsDump {
public:
    static constexpr std::string_view environmentKey = "CORVANE_V4_DUMP_LOGITS";

    // The JSON document beside each logits file; its keys are the field names, written sorted.
    struct Sidecar {
        std::string file;
        std::int64_t position = 0;
        std::int64_t tokenID = 0;
        bool isPrefillToken = false;
        std::int64_t vocabSize = 0;
        std::string dtype = "float32";
        std::string byteOrder = "little";
        std::int64_t byteCount = 0;
        std::string sha256;
        std::map<std::string, std::string> knobs;
        // true for prompt-pass files; the key is absent otherwise.
        std::optional<bool> promptPass;

        bool operator==(const Sidecar&) const = default;
    };

    // The process-wide V4 dump: made once, at first use, from the process environment, so the
    // variable is read, the folder made and any refusal printed once per process. Null without one.
    static std::shared_ptr<DeepSeekV4LogitsDump> shared();
    // The dump an environment asks for through "CORVANE_V4_DUMP_LOGITS" (its value trimmed of spaces
    // and tabs; blank means none), or null.
    static std::shared_ptr<DeepSeekV4LogitsDump> fromEnvironment(const std::map<std::string, std::string>& environment);
    // Makes `path` and its missing parents (an existing folder is fine) and keeps the environment's
    // "CORVANE_" entries as the knobs. When the folder cannot be made: one line on standard error,
    // "<variable>=<path> is not writable: <reason>", and null.
    static std::shared_ptr<DeepSeekV4LogitsDump> create(std::string_view variable, const std::string& path,
                                                        const std::map<std::string, std::string>& environment);

    // One decode-step vector, "logits-<position>", without promptPass. Never fails its caller.
    void writeLogits(std::int64_t position, std::span<const float> logits, std::int64_t tokenID,
                     bool isPrefillToken) noexcept;
    // One prompt-pass vector, "prompt-<position>", with promptPass true. Never fails its caller.
    void writePromptLogits(std::int64_t position, std::span<const float> logits, std::int64_t tokenID,
                           bool isPrefillToken) noexcept;
    // The common body: packs and hashes on the calling thread, then writes the logits file and, only
    // when that worked, the sidecar, under the dump's lock. A failure prints
    // "logits dump failed at position <position>: <reason>" on standard error.
    void write(std::int64_t position, std::span<const float> logits, std::int64_t tokenID, bool isPrefillToken,
               std::string_view prefix, bool promptPass) noexcept;

    const std::filesystem::path& directory() const { return directory_; }
    const std::map<std::string, std::string>& knobs() const { return knobs_; }

    // The sidecar's text: pretty-printed, keys sorted, "/" written as "\/".
    static std::string sidecarText(const Sidecar& sidecar);

private:
    DeepSeekV4LogitsDump(std::filesystem::path directory, std::map<std::string, std::string> knobs);

    const std::map<std::string, std::string> knobs_;
    const std::filesystem::path directory_;
    std::mutex lock_;
};

void to_json(nlohmann::json& json, const DeepSeekV4LogitsDump::Sidecar& sidecar);
void from_json(const nlohmann::json& json, DeepSeekV4LogitsDump::Sidecar& sidecar);

}  // namespace corvane
