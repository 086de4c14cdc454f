/*
 * Decodes, checks and writes download options and their retry policy, and computes the wait before
 * a retry. Decoding only reads the values; ranges are enforced separately by
 * validateDownloadOptions, which also checks the nested policy through validateRetryPolicy. The
 * first value out of range ends validation with a DownloadError that names the option, its value
 * and what is allowed. Options that pass are returned unchanged, never clamped. The delay formula
 * assumes a policy that has passed validation.
 */
#include "hub/options/DownloadOptions.hpp"

#include <cmath>
#include <string>

#include "hub/errors/DownloadError.hpp"
#include "platform/text/NumberText.hpp"

namespace corvane {

namespace {

// "low … high" with U+2026.
std::string rangeText(long long low, long long high) { return std::to_string(low) + " \u2026 " + std::to_string(high); }

// Because this never returns, each check in the validators may rely on the ones before it.
[[noreturn]] void refuse(std::string name, std::string value, std::string allowed) {
    throw DownloadError(DownloadError::InvalidOption{std::move(name), std::move(value), std::move(allowed)});
}

}  // namespace

// Attempts count from 1, and the first one has no wait. With an initial backoff of 1, a multiplier
// of 2 and a maximum of 30, attempts 2, 3 and 4 wait 1, 2 and 4, and attempt 7 would wait 32 but
// is capped at 30.
double RetryPolicy::retryDelay(std::int64_t attempt) const {
    if (attempt < 2) return 0.0;
    const double delay = initialBackoff * std::pow(backoffMultiplier, static_cast<double>(attempt - 2));
    // The power can overflow to infinity at high attempt numbers; the maximum is used then.
    if (!std::isfinite(delay)) return maximumBackoff;
    return std::fmin(delay, maximumBackoff);
}

RetryPolicy RetryPolicy::decode(const StrictReader& reader) {
    return RetryPolicy{reader.int64("maximumAttempts"), reader.number("initialBackoff"),
                       reader.number("backoffMultiplier"), reader.number("maximumBackoff")};
}

std::uint64_t DownloadOptions::freeSpaceHeadroomBytes(const FreeSpace&) const {
    // An override of 0 is honoured and means no headroom, since value_or asks whether a value is
    // present, not whether it is nonzero.
    return freeSpaceHeadroomOverrideBytes.value_or(standardHeadroomBytes);
}

DownloadOptions DownloadOptions::decode(const StrictReader& reader) {
    DownloadOptions options;
    options.chunkBytes = reader.uint64("chunkBytes");
    options.maximumConcurrentFiles = reader.int64("maximumConcurrentFiles");
    options.maximumConcurrentChunksPerFile = reader.int64("maximumConcurrentChunksPerFile");
    options.verifyAfterEachFile = reader.boolean("verifyAfterEachFile");
    options.allowMetered = reader.boolean("allowMetered");
    options.requireExternalPower = reader.boolean("requireExternalPower");
    options.freeSpaceHeadroomOverrideBytes = reader.optionalUInt64("freeSpaceHeadroomOverrideBytes");
    options.retry = RetryPolicy::decode(reader.member("retry"));
    return options;
}

RetryPolicy validateRetryPolicy(const RetryPolicy& policy) {
    if (policy.maximumAttempts < 1 || policy.maximumAttempts > 10) {
        refuse("retry.maximumAttempts", std::to_string(policy.maximumAttempts), rangeText(1, 10));
    }
    // The finiteness test is needed beside the comparison: NaN < 0 is false, so NaN would
    // otherwise pass. The same holds for the two checks below.
    if (!std::isfinite(policy.initialBackoff) || policy.initialBackoff < 0) {
        refuse("retry.initialBackoff", shortestText(policy.initialBackoff), "a finite value >= 0");
    }
    if (!std::isfinite(policy.backoffMultiplier) || policy.backoffMultiplier < 1) {
        refuse("retry.backoffMultiplier", shortestText(policy.backoffMultiplier), "a finite value >= 1");
    }
    // Comes after the initial backoff check, so the lower bound is known to be finite here. Equal
    // values are allowed and give a constant delay.
    if (!std::isfinite(policy.maximumBackoff) || policy.maximumBackoff < policy.initialBackoff) {
        refuse("retry.maximumBackoff", shortestText(policy.maximumBackoff),
               "a finite value >= retry.initialBackoff (" + shortestText(policy.initialBackoff) + ")");
    }
    return policy;
}

DownloadOptions validateDownloadOptions(const DownloadOptions& options) {
    constexpr auto chunks = DownloadOptions::allowedChunkBytes;
    constexpr auto files = DownloadOptions::allowedConcurrentFiles;
    if (!chunks.contains(options.chunkBytes)) {
        refuse("chunkBytes", std::to_string(options.chunkBytes), rangeText(chunks.lowerBound, chunks.upperBound));
    }
    // Runs after the range check and narrows it to whole MiB: 8388608 leaves remainder 0, while
    // 8388609 leaves 1 and is refused.
    if (options.chunkBytes % (1024 * 1024) != 0) {
        refuse("chunkBytes", std::to_string(options.chunkBytes), "a whole number of MiB");
    }
    if (!files.contains(options.maximumConcurrentFiles)) {
        refuse("maximumConcurrentFiles", std::to_string(options.maximumConcurrentFiles),
               rangeText(files.lowerBound, files.upperBound));
    }
    if (options.maximumConcurrentChunksPerFile != 1) {
        refuse("maximumConcurrentChunksPerFile", std::to_string(options.maximumConcurrentChunksPerFile),
               "1 \u2014 parallel chunks within one file would make the part file's length stop meaning 'bytes "
               "safely on disk', which is what resume reads");
    }
    // Works by throwing. The returned copy equals options.retry, so it can be dropped.
    validateRetryPolicy(options.retry);
    return options;
}

void to_json(nlohmann::json& json, const RetryPolicy& value) {
    json = nlohmann::json{{"maximumAttempts", value.maximumAttempts},
                          {"initialBackoff", value.initialBackoff},
                          {"backoffMultiplier", value.backoffMultiplier},
                          {"maximumBackoff", value.maximumBackoff}};
}

void to_json(nlohmann::json& json, const DownloadOptions& value) {
    json = nlohmann::json{{"chunkBytes", value.chunkBytes},
                          {"maximumConcurrentFiles", value.maximumConcurrentFiles},
                          {"maximumConcurrentChunksPerFile", value.maximumConcurrentChunksPerFile},
                          {"verifyAfterEachFile", value.verifyAfterEachFile},
                          {"allowMetered", value.allowMetered},
                          {"requireExternalPower", value.requireExternalPower},
                          {"retry", value.retry}};
    // The key is written only when an override is set, which keeps an explicit 0 distinct from no
    // override when the JSON is read again.
    if (value.freeSpaceHeadroomOverrideBytes) {
        json["freeSpaceHeadroomOverrideBytes"] = *value.freeSpaceHeadroomOverrideBytes;
    }
}

}  // namespace corvane
