// The published index source and its configuration check.
#include "deepseek-v41/engram/DeepSeekV41EngramIndexSource.hpp"

#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {

namespace {

// Renders a list for the error messages, {1, 14} as [1, 14] and an empty list as []. It is a
// template because configured row counts are unsigned while the constants hold signed ones.
template <typename T>
std::string bracketed(const std::vector<T>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// Compares unsigned configured counts with signed shipped ones. The sign is tested before the
// cast, since -1 would turn into 18446744073709551615 and could then equal a configured count.
bool sameRows(const std::vector<std::uint64_t>& configured, const std::vector<std::int64_t>& shipped) {
    if (configured.size() != shipped.size()) return false;
    for (std::size_t i = 0; i < shipped.size(); ++i) {
        if (shipped[i] < 0 || configured[i] != static_cast<std::uint64_t>(shipped[i])) return false;
    }
    return true;
}

}  // namespace

// Stops at the first difference, in the order classes, layers, rows, so a configuration wrong in
// several ways reports just one.
void DeepSeekV41PublishedEngramIndexSource::checkConstants(const DeepSeekV41Config& config,
                                                           const DeepSeekV41EngramConstants& constants) {
    if (config.engramCompressedVocabularySize != constants.compressedClassCount) {
        throw DeepSeekV41Error::engram("this checkpoint declares " +
                                       std::to_string(config.engramCompressedVocabularySize) +
                                       " compressed Engram classes; the shipped multipliers are drawn from " +
                                       std::to_string(constants.compressedClassCount));
    }
    // Order counts as well as content: {14, 1} does not match {1, 14}.
    if (config.engramLayerIDs != constants.layerIDs) {
        throw DeepSeekV41Error::engram("this checkpoint has Engram at " + bracketed(config.engramLayerIDs) +
                                       "; the shipped constants are for " + bracketed(constants.layerIDs));
    }
    if (!sameRows(config.engramRowCounts, constants.rowCounts)) {
        throw DeepSeekV41Error::engram("this checkpoint's Engram tables have " + bracketed(config.engramRowCounts) +
                                       " rows; the shipped primes sum to " + bracketed(constants.rowCounts));
    }
}

// The comma expression runs checkConstants before the class map is moved and before hasher_ is
// constructed, so a checkpoint mismatch surfaces as DeepSeekV41Error ahead of any complaint from
// the hasher.
DeepSeekV41PublishedEngramIndexSource::DeepSeekV41PublishedEngramIndexSource(
    std::shared_ptr<const std::vector<std::int32_t>> classes, std::int64_t classCount, const DeepSeekV41Config& config,
    const DeepSeekV41EngramConstants& constants)
    : hasher_((checkConstants(config, constants), std::move(classes)), classCount, constants) {}

// Moves the hasher's position on, so tokens must be passed once each and in sequence order; a
// sequence may be split across calls.
DeepSeekV41EngramIndices DeepSeekV41PublishedEngramIndexSource::indices(std::span<const std::int64_t> tokens) {
    return hasher_.indices(tokens);
}

std::vector<std::int64_t> DeepSeekV41PublishedEngramIndexSource::restorableState() const {
    return hasher_.restorableState();
}

void DeepSeekV41PublishedEngramIndexSource::restore(std::span<const std::int64_t> words) { hasher_.restore(words); }

}  // namespace corvane
