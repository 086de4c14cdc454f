#include "storage/pool/BufferPoolStatistics.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

double BufferPoolStatistics::cacheHitRate() const {
    const double lookups = static_cast<double>(cacheHitCount) + static_cast<double>(cacheMissCount);
    return lookups > 0 ? static_cast<double>(cacheHitCount) / lookups : 0.0;
}

void to_json(nlohmann::json& json, const SlotCensus& census) {
    json = nlohmann::json{{"free", census.free},
                          {"filling", census.filling},
                          {"ready", census.ready},
                          {"leased", census.leased},
                          {"cached", census.cached}};
}

void from_json(const nlohmann::json& json, SlotCensus& census) {
    json.at("free").get_to(census.free);
    json.at("filling").get_to(census.filling);
    json.at("ready").get_to(census.ready);
    json.at("leased").get_to(census.leased);
    json.at("cached").get_to(census.cached);
}

void to_json(nlohmann::json& json, const BufferPoolStatistics& s) {
    json = nlohmann::json{{"slotCount", s.slotCount},
                          {"slotBytes", s.slotBytes},
                          {"budgetBytes", s.budgetBytes},
                          {"census", s.census},
                          {"peakInUseSlots", s.peakInUseSlots},
                          {"peakLeasedSlots", s.peakLeasedSlots},
                          {"peakCachedSlots", s.peakCachedSlots},
                          {"peakInUseBytes", s.peakInUseBytes},
                          {"acquireCount", s.acquireCount},
                          {"blockedAcquireCount", s.blockedAcquireCount},
                          {"blockedSeconds", s.blockedSeconds},
                          {"blockedTimeOverflowed", s.blockedTimeOverflowed},
                          {"cacheHitCount", s.cacheHitCount},
                          {"cacheMissCount", s.cacheMissCount},
                          {"cacheEvictionCount", s.cacheEvictionCount},
                          {"cacheAdmissionCount", s.cacheAdmissionCount},
                          {"cacheRejectedAdmissionCount", s.cacheRejectedAdmissionCount},
                          {"cachePolicyName", s.cachePolicyName},
                          {"faults", s.faults}};
}

void from_json(const nlohmann::json& json, BufferPoolStatistics& s) {
    json.at("slotCount").get_to(s.slotCount);
    json.at("slotBytes").get_to(s.slotBytes);
    json.at("budgetBytes").get_to(s.budgetBytes);
    json.at("census").get_to(s.census);
    json.at("peakInUseSlots").get_to(s.peakInUseSlots);
    json.at("peakLeasedSlots").get_to(s.peakLeasedSlots);
    json.at("peakCachedSlots").get_to(s.peakCachedSlots);
    json.at("peakInUseBytes").get_to(s.peakInUseBytes);
    json.at("acquireCount").get_to(s.acquireCount);
    json.at("blockedAcquireCount").get_to(s.blockedAcquireCount);
    json.at("blockedSeconds").get_to(s.blockedSeconds);
    json.at("blockedTimeOverflowed").get_to(s.blockedTimeOverflowed);
    json.at("cacheHitCount").get_to(s.cacheHitCount);
    json.at("cacheMissCount").get_to(s.cacheMissCount);
    json.at("cacheEvictionCount").get_to(s.cacheEvictionCount);
    json.at("cacheAdmissionCount").get_to(s.cacheAdmissionCount);
    json.at("cacheRejectedAdmissionCount").get_to(s.cacheRejectedAdmissionCount);
    json.at("cachePolicyName").get_to(s.cachePolicyName);
    json.at("faults").get_to(s.faults);
}

}  // namespace corvane
