/*
 * Turns a logits vector into a data file and a JSON sidecar that carries its hash. The environment
 * decides whether a dump object exists at all: shared() holds the one result, fromEnvironment()
 * tests the switch and create() makes the folder, with null passed back along that path when there
 * is no dump. Both public writers go through write() and differ there only in the file prefix and
 * the promptPass key. Sidecars are read back through from_json, which has to stay in step with
 * to_json.
 */
#include "runners/diagnostics/DeepSeekV4LogitsDump.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "experts/accounting/EnvironmentSwitch.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/numbers/Float32LittleEndian.hpp"
#include "runners/diagnostics/ProcessEnvironment.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {

namespace {

// The match is by prefix alone, so the dump's own switch is recorded among the knobs as well.
constexpr std::string_view knobPrefix = "CORVANE_";

// One line on standard error in one write, so that lines of two threads never interleave.
void printLine(const std::string& line) noexcept {
    const std::string text = line + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

}  // namespace

// Both members are const after this, so write() can read the knobs without holding the lock; the
// lock is there for the files.
DeepSeekV4LogitsDump::DeepSeekV4LogitsDump(std::filesystem::path directory, std::map<std::string, std::string> knobs)
    : knobs_(std::move(knobs)), directory_(std::move(directory)) {}

std::shared_ptr<DeepSeekV4LogitsDump> DeepSeekV4LogitsDump::shared() {
    // A function-local static is initialised once even when several threads arrive together. A
    // null result is kept too, so setting the variable after the first call has no effect.
    static const std::shared_ptr<DeepSeekV4LogitsDump> dump = fromEnvironment(processEnvironment());
    return dump;
}

std::shared_ptr<DeepSeekV4LogitsDump> DeepSeekV4LogitsDump::fromEnvironment(
    const std::map<std::string, std::string>& environment) {
    const auto path = environmentSwitch::trimmedValue(environment, environmentKey);
    // An unset variable has no value and a blank one is empty after trimming; both mean no dump,
    // and neither prints a line.
    if (!path || path->empty()) return nullptr;
    return create(environmentKey, *path, environment);
}

std::shared_ptr<DeepSeekV4LogitsDump> DeepSeekV4LogitsDump::create(
    std::string_view variable, const std::string& path, const std::map<std::string, std::string>& environment) {
    // The error_code overload reports a folder that cannot be made without throwing. The catch
    // below covers what can still throw, such as a failed allocation, and both ways end in one
    // printed line and null.
    std::error_code error;
    try {
        const std::filesystem::path directory(path);
        std::filesystem::create_directories(directory, error);
        if (!error) {
            std::map<std::string, std::string> knobs;
            for (const auto& [name, value] : environment) {
                if (name.starts_with(knobPrefix)) knobs.emplace(name, value);
            }
            // The constructor is private, so std::make_shared could not reach it; the object is
            // made with new inside this member instead.
            return std::shared_ptr<DeepSeekV4LogitsDump>(new DeepSeekV4LogitsDump(directory, std::move(knobs)));
        }
        printLine(std::string(variable) + "=" + path + " is not writable: " + error.message());
    } catch (const std::exception& failure) {
        printLine(std::string(variable) + "=" + path + " is not writable: " + failure.what());
    }
    return nullptr;
}

void DeepSeekV4LogitsDump::writeLogits(std::int64_t position, std::span<const float> logits, std::int64_t tokenID,
                                       bool isPrefillToken) noexcept {
    write(position, logits, tokenID, isPrefillToken, "logits-", false);
}

void DeepSeekV4LogitsDump::writePromptLogits(std::int64_t position, std::span<const float> logits, std::int64_t tokenID,
                                             bool isPrefillToken) noexcept {
    write(position, logits, tokenID, isPrefillToken, "prompt-", true);
}

void DeepSeekV4LogitsDump::write(std::int64_t position, std::span<const float> logits, std::int64_t tokenID,
                                 bool isPrefillToken, std::string_view prefix, bool promptPass) noexcept {
    const auto fail = [position](const std::string& reason) {
        printLine("logits dump failed at position " + std::to_string(position) + ": " + reason);
    };
    // The function is noexcept, so an exception that left it would end the process. Packing,
    // hashing and naming therefore sit inside the try along with the file writes.
    try {
        // Position 17 with the prefix "logits-" gives the stem "logits-17", and so "logits-17.bin"
        // and "logits-17.json".
        const std::string stem = std::string(prefix) + std::to_string(position);
        const std::vector<std::byte> bytes = float32LittleEndianData(logits);
        Sidecar sidecar;
        sidecar.file = stem + ".bin";
        sidecar.position = position;
        sidecar.tokenID = tokenID;
        sidecar.isPrefillToken = isPrefillToken;
        // This counts values while byteCount counts packed bytes: 4 logits give 4 here and 16
        // there.
        sidecar.vocabSize = static_cast<std::int64_t>(logits.size());
        sidecar.byteCount = static_cast<std::int64_t>(bytes.size());
        sidecar.sha256 = hexString(SHA256::digest(std::span<const std::byte>(bytes)));
        sidecar.knobs = knobs_;
        // Left empty for decode steps rather than set to false, because to_json writes the key
        // whenever a value is present.
        if (promptPass) sidecar.promptPass = true;

        // Taken only after packing and hashing, so threads wait for each other's file writes and
        // not for that work. Holding it across both writes keeps two calls for the same position
        // from mixing their pairs.
        std::lock_guard guard(lock_);
        try {
            // The order matters: if this throws, the sidecar is skipped, so no new sidecar
            // describes bytes that were not written.
            writeFileAtomically((directory_ / sidecar.file).string(), std::span<const std::byte>(bytes));
            writeFileAtomically((directory_ / (stem + ".json")).string(), sidecarText(sidecar));
        } catch (const std::exception& failure) {
            fail(failure.what());
        }
    } catch (const std::exception& failure) {
        fail(failure.what());
    } catch (...) {
        fail("unknown error");
    }
}

std::string DeepSeekV4LogitsDump::sidecarText(const Sidecar& sidecar) {
    // nlohmann::json keeps its keys sorted.
    return jsonText(nlohmann::json(sidecar), JSONTextStyle{true, true});
}

// nlohmann::json finds this by argument-dependent lookup, so it must stay in the namespace that
// encloses the Sidecar's class.
void to_json(nlohmann::json& json, const DeepSeekV4LogitsDump::Sidecar& sidecar) {
    json = nlohmann::json{{"file", sidecar.file},           {"position", sidecar.position},
                          {"tokenID", sidecar.tokenID},     {"isPrefillToken", sidecar.isPrefillToken},
                          {"vocabSize", sidecar.vocabSize}, {"dtype", sidecar.dtype},
                          {"byteOrder", sidecar.byteOrder}, {"byteCount", sidecar.byteCount},
                          {"sha256", sidecar.sha256},       {"knobs", sidecar.knobs}};
    // Hand-written for this key alone: it is left out, not null, when absent.
    if (sidecar.promptPass) json["promptPass"] = *sidecar.promptPass;
}

// at() throws when a key is missing, so every field but promptPass is required, even those with
// defaults in the struct.
void from_json(const nlohmann::json& json, DeepSeekV4LogitsDump::Sidecar& sidecar) {
    json.at("file").get_to(sidecar.file);
    json.at("position").get_to(sidecar.position);
    json.at("tokenID").get_to(sidecar.tokenID);
    json.at("isPrefillToken").get_to(sidecar.isPrefillToken);
    json.at("vocabSize").get_to(sidecar.vocabSize);
    json.at("dtype").get_to(sidecar.dtype);
    json.at("byteOrder").get_to(sidecar.byteOrder);
    json.at("byteCount").get_to(sidecar.byteCount);
    json.at("sha256").get_to(sidecar.sha256);
    json.at("knobs").get_to(sidecar.knobs);
    // Cleared first so that a reused sidecar does not keep an earlier value when the key is
    // absent.
    sidecar.promptPass.reset();
    if (const auto found = json.find("promptPass"); found != json.end()) sidecar.promptPass = found->get<bool>();
}

}  // namespace corvane
