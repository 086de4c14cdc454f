/*
 * Turns the timestamps a region collects on its way through the reader into one duration per
 * stage, and those durations into summaries and JSON. A delivery adds its spans to the sample
 * vectors, summarize() reduces each vector to statistics, and to_json() writes the stages that
 * have any.
 */
#include "storage/reader/ReadStageTimings.hpp"

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

// `later` - `earlier` when both moments were reached in that order.
void addSpan(std::vector<std::uint64_t>& samples, std::uint64_t earlier, std::uint64_t later) {
    // A later moment that was not reached is 0 and so fails the comparison. With 500 and 800 the
    // sample is 300; with 500 and 500 it is a genuine 0.
    if (earlier != 0 && later >= earlier) samples.push_back(later - earlier);
}

}  // namespace

void ReadStageSamples::addDelivery(const ReadStageMoments& moments, std::uint64_t waitingSince,
                                   std::uint64_t delivered) {
    addSpan(queueWait, moments.queued, moments.taken);
    addSpan(slotWait, moments.taken, moments.slotHeld);
    addSpan(readerHandOff, moments.slotHeld, moments.readStarted);
    addSpan(disk, moments.readStarted, moments.readEnded);
    addSpan(publish, moments.readEnded, moments.ready);
    // A consumer that came after the region was ready was not woken for it: with ready 900 and
    // waitingSince 950, no sample is added.
    if (waitingSince != 0 && waitingSince <= moments.ready) addSpan(consumerWake, moments.ready, delivered);
}

void ReadStageSamples::clear() {
    for (auto* samples : {&queueWait, &slotWait, &readerHandOff, &disk, &publish, &consumerWake, &readerIdle}) {
        samples->clear();
    }
}

ReadStageTimings ReadStageTimings::summarize(const ReadStageSamples& samples) {
    // The values are positional, so their order must follow the field order of ReadStageTimings.
    return ReadStageTimings{
        LatencyStatistics::summarize(samples.queueWait),     LatencyStatistics::summarize(samples.slotWait),
        LatencyStatistics::summarize(samples.readerHandOff), LatencyStatistics::summarize(samples.disk),
        LatencyStatistics::summarize(samples.publish),       LatencyStatistics::summarize(samples.consumerWake),
        LatencyStatistics::summarize(samples.readerIdle)};
}

void to_json(nlohmann::json& json, const ReadStageTimings& timings) {
    json = nlohmann::json::object();
    auto put = [&](const char* key, const std::optional<LatencyStatistics>& stage) {
        if (stage) json[key] = *stage;
    };
    put("queueWait", timings.queueWait);
    put("slotWait", timings.slotWait);
    put("readerHandOff", timings.readerHandOff);
    put("disk", timings.disk);
    put("publish", timings.publish);
    put("consumerWake", timings.consumerWake);
    put("readerIdle", timings.readerIdle);
}

}  // namespace corvane
