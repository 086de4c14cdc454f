/*
 * Turns an environment into an opened trace writer or null, with the text helpers this needs.
 * Control passes a row of early exits (variable, trimmed path, claim) before the options are built
 * and the folder is opened; a failure to open ends as a printed line and null. Trimming compares
 * whole UTF-8 encodings, not single bytes.
 */
#include "deepseek-v41/runner/testing/DeepSeekV41TraceSwitch.hpp"

#include <charconv>
#include <cstdio>
#include <exception>

namespace corvane::DeepSeekV41TraceSwitch {

namespace {

// The UTF-8 encodings of the tab and of the Unicode space separators (category Zs).
constexpr std::string_view spaces[] = {"\t",           " ",
                                       "\xC2\xA0",     "\xE1\x9A\x80",
                                       "\xE2\x80\x80", "\xE2\x80\x81",
                                       "\xE2\x80\x82", "\xE2\x80\x83",
                                       "\xE2\x80\x84", "\xE2\x80\x85",
                                       "\xE2\x80\x86", "\xE2\x80\x87",
                                       "\xE2\x80\x88", "\xE2\x80\x89",
                                       "\xE2\x80\x8A", "\xE2\x80\xAF",
                                       "\xE2\x81\x9F", "\xE3\x80\x80"};

// Byte length of the separator at the front, or 0, which ends the loop in trimmedSpaces; no table
// entry is empty, so a match always shortens the text.
std::size_t leadingSpace(std::string_view text) {
    for (const std::string_view space : spaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

// Matching whole encodings keeps letters intact: "à" ends in the byte A0 as the no-break space
// does, but C3 A0 is not C2 A0.
std::size_t trailingSpace(std::string_view text) {
    for (const std::string_view space : spaces) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

void printLine(const std::string& line) noexcept {
    const std::string text = line + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

}  // namespace

std::string trimmedSpaces(std::string_view text) {
    while (const std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (const std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return std::string(text);
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Only one sign was removed, so "-" (now empty) and "+-5" (now "-5") end here; without this
    // check "+-5" would be parsed as -5.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Parsed with its sign so that the most negative value is representable.
    const std::string signedText = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // Overflow ends here: 9223372036854775808 is all digits but out of range, while
    // -9223372036854775808 passes.
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

std::shared_ptr<DeepSeekV41TraceWriter> openForwardTraceIfRequested(DeepSeekV41InstrumentClaims& claims,
                                                                    const std::map<std::string, std::string>& metadata,
                                                                    const Environment& environment) {
    const auto requested = environment.find(std::string(traceVariable));
    if (requested == environment.end()) return nullptr;
    const std::string path = trimmedSpaces(requested->second);
    if (path.empty()) return nullptr;
    // Taken last of the checks, so an absent or blank variable leaves the claim for a later call.
    if (!claims.claimTrace()) return nullptr;

    DeepSeekV41TraceWriter::Options options;
    options.directory = path;
    options.tensorPasses = defaultTensorPasses;
    if (const auto passes = environment.find(std::string(passesVariable)); passes != environment.end()) {
        // "5" gives 5 passes; text that decimalInteger refuses, such as "5x", gives 3 without a
        // message.
        options.tensorPasses = decimalInteger(passes->second).value_or(defaultTensorPasses);
    }
    options.producer = std::string(producer);
    options.metadata = metadata;
    // Runs after the caller's metadata is copied, so an entry already under the same "env." key is
    // replaced.
    for (const auto& entry : environment) {
        if (entry.first.starts_with("CORVANE_")) options.metadata["env." + entry.first] = entry.second;
    }
    try {
        return std::make_shared<DeepSeekV41TraceWriter>(DeepSeekV41TraceWriter::open(std::move(options)));
    } catch (const std::exception& error) {
        printLine(std::string(traceVariable) + "=" + path + " is not writable: " + error.what());
        return nullptr;
    }
}

}  // namespace corvane::DeepSeekV41TraceSwitch
