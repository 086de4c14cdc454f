/*
 * Keeps running read totals that stop at their largest value instead of wrapping, and converts
 * them to and from JSON. A single overflow flag covers both byte totals of the statistics, while
 * the route totals saturate without one. Optional fields stay out of the JSON while absent, and
 * reading it back restores them as absent. Nothing here locks, so callers sharing an object
 * between threads must serialise access.
 */
#include "storage/reader/TileReaderStatistics.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

constexpr std::int64_t maxI64 = std::numeric_limits<std::int64_t>::max();

void addCount(std::int64_t& total, std::int64_t amount) {
    // The builtin stores the wrapped sum even when it reports overflow, so the total must be
    // overwritten afterwards. A negative amount skips the addition and also pins the total at the
    // maximum.
    if (amount < 0 || __builtin_add_overflow(total, amount, &total)) total = maxI64;
}

void addBytes(std::uint64_t& total, std::uint64_t amount) {
    if (__builtin_add_overflow(total, amount, &total)) total = maxU64;
}

}  // namespace

void addUncachedRoutes(UncachedReadRoutes& a, const UncachedReadRoutes& b) {
    addCount(a.directReadCount, b.directReadCount);
    addBytes(a.directBytes, b.directBytes);
    addCount(a.cacheDroppedReadCount, b.cacheDroppedReadCount);
    addBytes(a.cacheDroppedBytes, b.cacheDroppedBytes);
}

void TileReaderStatistics::recordRead(std::uint64_t length, std::optional<std::uint64_t> storedBytes) {
    ++readCount;
    if (byteCountOverflowed) {
        bytesRead = maxU64;
    } else if (__builtin_add_overflow(bytesRead, length, &bytesRead)) {
        byteCountOverflowed = true;
        bytesRead = maxU64;
    }
    if (!storedBytes) return;
    if (!storedBytesRead) {
        // The first decoded read creates the total. If the flag is already set, perhaps by this
        // same read's length a few lines up, it starts at the maximum instead of the real count.
        storedBytesRead = byteCountOverflowed ? maxU64 : *storedBytes;
    } else if (byteCountOverflowed) {
        storedBytesRead = maxU64;
    } else if (__builtin_add_overflow(*storedBytesRead, *storedBytes, &*storedBytesRead)) {
        byteCountOverflowed = true;
        storedBytesRead = maxU64;
    }
}

void TileReaderStatistics::recordError(const std::string& text) {
    ++errorCount;
    if (!firstError) firstError = text;
}

void to_json(nlohmann::json& json, const TileReaderStatistics& s) {
    json = nlohmann::json{{"readCount", s.readCount},
                          {"bytesRead", s.bytesRead},
                          {"byteCountOverflowed", s.byteCountOverflowed},
                          {"shortReadCount", s.shortReadCount},
                          {"errorCount", s.errorCount},
                          {"slotWaitSeconds", s.slotWaitSeconds}};
    if (s.firstError) json["firstError"] = *s.firstError;
    if (s.latency) json["latency"] = *s.latency;
    if (s.storedBytesRead) json["storedBytesRead"] = *s.storedBytesRead;
    if (s.uncachedRoutes) json["uncachedRoutes"] = *s.uncachedRoutes;
}

void from_json(const nlohmann::json& json, TileReaderStatistics& s) {
    // Starting from defaults keeps an optional missing from the JSON from retaining the value a
    // reused object held before. The keys read with at() alone are required: a missing one throws,
    // leaving the fields after it at their defaults.
    s = TileReaderStatistics{};
    json.at("readCount").get_to(s.readCount);
    json.at("bytesRead").get_to(s.bytesRead);
    json.at("byteCountOverflowed").get_to(s.byteCountOverflowed);
    json.at("shortReadCount").get_to(s.shortReadCount);
    json.at("errorCount").get_to(s.errorCount);
    json.at("slotWaitSeconds").get_to(s.slotWaitSeconds);
    if (json.contains("firstError")) s.firstError = json.at("firstError").get<std::string>();
    if (json.contains("latency")) s.latency = json.at("latency").get<LatencyStatistics>();
    if (json.contains("storedBytesRead")) s.storedBytesRead = json.at("storedBytesRead").get<std::uint64_t>();
    if (json.contains("uncachedRoutes")) s.uncachedRoutes = json.at("uncachedRoutes").get<UncachedReadRoutes>();
}

}  // namespace corvane
