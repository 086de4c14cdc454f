#include "kimi-k3/experts/stream/ExpertStreamMetrics.hpp"

#include <cerrno>
#include <fstream>

#include "kimi-k3/experts/readers/ReaderCacheTotals.hpp"
#include "platform/files/FileError.hpp"
#include "platform/json/StrictReader.hpp"
#include "runs/common/FiniteJSON.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;
using M = ExpertStreamMetrics;

double finite(const char* key, double value) { return finiteNumber(key, value); }

Json encode(const M::Run& r) {
    return Json{{"schemaVersion", r.schemaVersion},
                {"timestamp", r.timestamp},
                {"gitRevision", r.gitRevision},
                {"device", r.device},
                {"os", r.os},
                {"configuration", r.configuration},
                {"thermalState", r.thermalState}};
}

Json encode(const M::Workload& w) {
    return Json{
        {"tokens", w.tokens},
        {"layers", w.layers},
        {"expertsPerToken", w.expertsPerToken},
        {"expertsPerLayer", w.expertsPerLayer},
        {"trace", w.trace},
        {"traceDistribution", w.traceDistribution},
        {"traceSeed", w.traceSeed},
        {"routedByRealRouter", w.routedByRealRouter},
        {"granularity", w.granularity},
        {"readsPerExpert", w.readsPerExpert},
        {"computedDeterministicRoles", w.computedDeterministicRoles},
        {"streamedOnlyDeterministicRoles", w.streamedOnlyDeterministicRoles},
        {"gatherProgram", w.gatherProgram},
        {"expertsPerDispatch", w.expertsPerDispatch},
        {"expertGatherDispatches", w.expertGatherDispatches},
        {"expertGatherDispatchesPerToken", finite("expertGatherDispatchesPerToken", w.expertGatherDispatchesPerToken)}};
}

Json encode(const M::StreamIO& s) {
    Json json{{"bytesRequested", s.bytesRequested},
              {"bytesRead", s.bytesRead},
              {"byteAccountingOverflowed", s.byteAccountingOverflowed},
              {"readCount", s.readCount},
              {"shortReadCount", s.shortReadCount},
              {"errorCount", s.errorCount},
              {"bytesPerToken", finite("bytesPerToken", s.bytesPerToken)},
              {"throughputMBPerSecond", finite("throughputMBPerSecond", s.throughputMBPerSecond)}};
    if (s.firstError) json["firstError"] = *s.firstError;
    if (s.latency) {
        Json latency;
        to_json(latency, *s.latency);
        json["latency"] = std::move(latency);
    }
    if (s.uncachedReads) {
        json["uncachedReads"] = *s.uncachedReads;
        json["uncachedReadPath"] = uncachedPathName(*s.uncachedReads);
    }
    return json;
}

Json encode(const M::Cache& c) {
    return Json{{"policy", c.policy},
                {"budgetBytes", c.budgetBytes},
                {"budgetExpertsEquivalent", finite("budgetExpertsEquivalent", c.budgetExpertsEquivalent)},
                {"slotCount", c.slotCount},
                {"slotBytes", c.slotBytes},
                {"pinnedRegionCount", c.pinnedRegionCount},
                {"pinnedExpertCount", c.pinnedExpertCount},
                {"hits", c.hits},
                {"misses", c.misses},
                {"hitRate", finite("hitRate", c.hitRate)},
                {"evictions", c.evictions},
                {"admissions", c.admissions},
                {"rejectedAdmissions", c.rejectedAdmissions}};
}

Json encode(const M::Memory& m) {
    Json json{{"expertPoolBudgetBytes", m.expertPoolBudgetBytes},
              {"expertPoolPeakBytes", m.expertPoolPeakBytes},
              {"expertPoolPeakSlots", m.expertPoolPeakSlots},
              {"deterministicPoolBudgetBytes", m.deterministicPoolBudgetBytes},
              {"deterministicPoolPeakBytes", m.deterministicPoolPeakBytes},
              {"totalPagerBudgetBytes", m.totalPagerBudgetBytes},
              {"mlxPeakBytes", m.mlxPeakBytes},
              {"mlxCacheLimitBytes", m.mlxCacheLimitBytes},
              {"poolFaults", m.poolFaults},
              {"budgetRespected", m.budgetRespected},
              {"finalCensus", m.finalCensus}};
    if (m.processPeakResidentBytes) json["processPeakResidentBytes"] = *m.processPeakResidentBytes;
    if (m.processResidentBytes) json["processResidentBytes"] = *m.processResidentBytes;
    return json;
}

Json encode(const M::Stalls& s) {
    return Json{{"computeWaitedOnIOSeconds", finite("computeWaitedOnIOSeconds", s.computeWaitedOnIOSeconds)},
                {"readerWaitedOnSlotSeconds", finite("readerWaitedOnSlotSeconds", s.readerWaitedOnSlotSeconds)},
                {"computeSeconds", finite("computeSeconds", s.computeSeconds)},
                {"wallSeconds", finite("wallSeconds", s.wallSeconds)},
                {"ioWaitFraction", finite("ioWaitFraction", s.ioWaitFraction)},
                {"overlapFraction", finite("overlapFraction", s.overlapFraction)}};
}

Json encode(const M::Window& w) {
    return Json{{"label", w.label},
                {"firstToken", w.firstToken},
                {"tokenCount", w.tokenCount},
                {"seconds", finite("seconds", w.seconds)},
                {"tokensPerSecond", finite("tokensPerSecond", w.tokensPerSecond)},
                {"bytesRead", w.bytesRead},
                {"byteAccountingOverflowed", w.byteAccountingOverflowed},
                {"throughputMBPerSecond", finite("throughputMBPerSecond", w.throughputMBPerSecond)},
                {"thermalState", w.thermalState}};
}

Json encodeLocalities(const std::vector<RoutingTrace::Locality>& localities) {
    Json list = Json::array();
    for (const auto& locality : localities) {
        Json json;
        to_json(json, locality);
        list.push_back(std::move(json));
    }
    return list;
}

M::Run readRun(const StrictReader& o) {
    M::Run r;
    r.schemaVersion = o.int64("schemaVersion");
    r.timestamp = o.string("timestamp");
    r.gitRevision = o.string("gitRevision");
    r.device = o.member("device").json().get<DeviceInfo>();
    r.os = o.member("os").json().get<OSInfo>();
    r.configuration = o.string("configuration");
    r.thermalState = o.string("thermalState");
    return r;
}

M::Workload readWorkload(const StrictReader& o) {
    M::Workload w;
    w.tokens = o.int64("tokens");
    w.layers = o.int64Array("layers");
    w.expertsPerToken = o.int64("expertsPerToken");
    w.expertsPerLayer = o.int64("expertsPerLayer");
    w.trace = o.string("trace");
    w.traceDistribution = o.string("traceDistribution");
    w.traceSeed = o.uint64("traceSeed");
    w.routedByRealRouter = o.boolean("routedByRealRouter");
    w.granularity = o.string("granularity");
    w.readsPerExpert = o.string("readsPerExpert");
    w.computedDeterministicRoles = o.stringArray("computedDeterministicRoles");
    w.streamedOnlyDeterministicRoles = o.stringArray("streamedOnlyDeterministicRoles");
    w.gatherProgram = o.string("gatherProgram");
    w.expertsPerDispatch = o.int64("expertsPerDispatch");
    w.expertGatherDispatches = o.int64("expertGatherDispatches");
    w.expertGatherDispatchesPerToken = o.number("expertGatherDispatchesPerToken");
    return w;
}

M::StreamIO readStream(const StrictReader& o) {
    M::StreamIO s;
    s.bytesRequested = o.uint64("bytesRequested");
    s.bytesRead = o.uint64("bytesRead");
    s.byteAccountingOverflowed = o.boolean("byteAccountingOverflowed");
    s.readCount = o.int64("readCount");
    s.shortReadCount = o.int64("shortReadCount");
    s.errorCount = o.int64("errorCount");
    s.firstError = o.optionalString("firstError");
    if (const auto latency = o.optionalMember("latency")) {
        LatencyStatistics l;
        l.sampleCount = latency->int64("sampleCount");
        l.minUs = latency->number("minUs");
        l.meanUs = latency->number("meanUs");
        l.p50Us = latency->number("p50Us");
        l.p95Us = latency->number("p95Us");
        l.p99Us = latency->number("p99Us");
        l.maxUs = latency->number("maxUs");
        s.latency = l;
    }
    s.bytesPerToken = o.number("bytesPerToken");
    s.throughputMBPerSecond = o.number("throughputMBPerSecond");
    if (const auto routes = o.optionalMember("uncachedReads")) {
        s.uncachedReads = readUncachedRoutes(*routes);
    }
    return s;
}

M::Cache readCache(const StrictReader& o) {
    M::Cache c;
    c.policy = o.string("policy");
    c.budgetBytes = o.int64("budgetBytes");
    c.budgetExpertsEquivalent = o.number("budgetExpertsEquivalent");
    c.slotCount = o.int64("slotCount");
    c.slotBytes = o.int64("slotBytes");
    c.pinnedRegionCount = o.int64("pinnedRegionCount");
    c.pinnedExpertCount = o.int64("pinnedExpertCount");
    c.hits = o.int64("hits");
    c.misses = o.int64("misses");
    c.hitRate = o.number("hitRate");
    c.evictions = o.int64("evictions");
    c.admissions = o.int64("admissions");
    c.rejectedAdmissions = o.int64("rejectedAdmissions");
    return c;
}

M::Memory readMemory(const StrictReader& o) {
    M::Memory m;
    m.expertPoolBudgetBytes = o.int64("expertPoolBudgetBytes");
    m.expertPoolPeakBytes = o.int64("expertPoolPeakBytes");
    m.expertPoolPeakSlots = o.int64("expertPoolPeakSlots");
    m.deterministicPoolBudgetBytes = o.int64("deterministicPoolBudgetBytes");
    m.deterministicPoolPeakBytes = o.int64("deterministicPoolPeakBytes");
    m.totalPagerBudgetBytes = o.int64("totalPagerBudgetBytes");
    m.mlxPeakBytes = o.int64("mlxPeakBytes");
    m.mlxCacheLimitBytes = o.int64("mlxCacheLimitBytes");
    m.processPeakResidentBytes = o.optionalUInt64("processPeakResidentBytes");
    m.processResidentBytes = o.optionalUInt64("processResidentBytes");
    m.poolFaults = o.stringArray("poolFaults");
    m.budgetRespected = o.boolean("budgetRespected");
    const StrictReader census = o.member("finalCensus");
    m.finalCensus = SlotCensus{census.int64("free"), census.int64("filling"), census.int64("ready"),
                               census.int64("leased"), census.int64("cached")};
    return m;
}

M::Stalls readStalls(const StrictReader& o) {
    return M::Stalls{o.number("computeWaitedOnIOSeconds"), o.number("readerWaitedOnSlotSeconds"),
                     o.number("computeSeconds"),           o.number("wallSeconds"),
                     o.number("ioWaitFraction"),           o.number("overlapFraction")};
}

M::Window readWindow(const StrictReader& o) {
    return M::Window{o.string("label"),
                     o.int64("firstToken"),
                     o.int64("tokenCount"),
                     o.number("seconds"),
                     o.number("tokensPerSecond"),
                     o.uint64("bytesRead"),
                     o.boolean("byteAccountingOverflowed"),
                     o.number("throughputMBPerSecond"),
                     o.string("thermalState")};
}

std::vector<RoutingTrace::Locality> readLocalities(const StrictReader& list) {
    std::vector<RoutingTrace::Locality> localities;
    for (const auto& o : list.elements()) {
        localities.push_back(RoutingTrace::Locality{o.int64("layer"), o.int64("distinctExperts"), o.int64("selections"),
                                                    o.number("topOneShare"), o.number("topFivePercentShare"),
                                                    o.number("entropyBits"), o.number("consecutiveTokenOverlap")});
    }
    return localities;
}

}  // namespace

void to_json(nlohmann::json& json, const ExpertStreamMetrics& m) {
    Json windows = Json::array();
    for (const auto& window : m.timing) windows.push_back(encode(window));
    json = Json{
        {"run", encode(m.run)},
        {"workload", encode(m.workload)},
        {"deterministic", encode(m.deterministic)},
        {"expert", encode(m.expert)},
        {"combinedThroughputMBPerSecond", finite("combinedThroughputMBPerSecond", m.combinedThroughputMBPerSecond)},
        {"deterministicToExpertByteRatio", finite("deterministicToExpertByteRatio", m.deterministicToExpertByteRatio)},
        {"timingAccountingOverflowed", m.timingAccountingOverflowed},
        {"cache", encode(m.cache)},
        {"memory", encode(m.memory)},
        {"stalls", encode(m.stalls)},
        {"timing", std::move(windows)},
        {"tokensPerSecond", finite("tokensPerSecond", m.tokensPerSecond)},
        {"secondsPerToken", finite("secondsPerToken", m.secondsPerToken)},
        {"wallSeconds", finite("wallSeconds", m.wallSeconds)},
        {"localityByLayer", encodeLocalities(m.localityByLayer)},
        {"realizedLocality", encodeLocalities(m.realizedLocality)},
        {"notes", m.notes}};
}

ExpertStreamMetrics ExpertStreamMetrics::read(const StrictReader& o) {
    ExpertStreamMetrics m;
    m.run = readRun(o.member("run"));
    m.workload = readWorkload(o.member("workload"));
    m.deterministic = readStream(o.member("deterministic"));
    m.expert = readStream(o.member("expert"));
    m.combinedThroughputMBPerSecond = o.number("combinedThroughputMBPerSecond");
    m.deterministicToExpertByteRatio = o.number("deterministicToExpertByteRatio");
    m.timingAccountingOverflowed = o.boolean("timingAccountingOverflowed");
    m.cache = readCache(o.member("cache"));
    m.memory = readMemory(o.member("memory"));
    m.stalls = readStalls(o.member("stalls"));
    for (const auto& window : o.member("timing").elements()) m.timing.push_back(readWindow(window));
    m.tokensPerSecond = o.number("tokensPerSecond");
    m.secondsPerToken = o.number("secondsPerToken");
    m.wallSeconds = o.number("wallSeconds");
    m.localityByLayer = readLocalities(o.member("localityByLayer"));
    m.realizedLocality = readLocalities(o.member("realizedLocality"));
    m.notes = o.stringArray("notes");
    return m;
}

void from_json(const nlohmann::json& json, ExpertStreamMetrics& metrics) {
    metrics = ExpertStreamMetrics::read(StrictReader(json));
}

std::string ExpertStreamMetrics::jsonData() const {
    const Json json = *this;
    return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

void ExpertStreamMetrics::write(const std::string& path) const {
    const std::string data = jsonData();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw FileError::fromErrno("write", path, errno);
}

}  // namespace corvane
