/*
 * Turns an ExpertStreamMetrics report into JSON and back by walking constexpr tables that pair a
 * key with a member. Encoding starts at to_json, which walks the top-level table; entries for
 * nested objects call the same walker again with the table of their own type. Decoding takes the
 * same path through read, filling a default-constructed object from a StrictReader. A member left
 * out of its table is neither written nor read and keeps its default after a round trip, so a new
 * struct member needs a table entry as well. jsonData adds the text form, and write puts that text
 * into a file.
 */
#include "kimi-k3/experts/stream/ExpertStreamMetrics.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <type_traits>
#include <variant>

#include "kimi-k3/experts/readers/ReaderCacheTotals.hpp"
#include "platform/files/FileError.hpp"
#include "platform/json/StrictReader.hpp"
#include "runs/common/FiniteJSON.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;
using M = ExpertStreamMetrics;

// One member of a metrics object and its key. Plain members encode and decode one way for every
// object: doubles must be finite to encode; an optional member is left out when absent and read as
// absent when missing or null. The members with a form of their own (nested objects, lists of
// them, the device descriptions, latency, the uncached routes with their path, the slot census)
// carry their own pair of functions.
template <typename T>
struct MetricsField {
    // Plain function pointers, which lambdas without captures convert to, so the tables can stay
    // constexpr. The key is passed in at the call, so the pair itself does not store which key it
    // serves.
    struct Own {
        void (*encode)(const char* key, const T& object, Json& json);
        void (*decode)(const char* key, const StrictReader& o, T& object);
    };
    using Target = std::variant<std::int64_t T::*, std::uint64_t T::*, double T::*, bool T::*, std::string T::*,
                                std::vector<std::int64_t> T::*, std::vector<std::string> T::*,
                                std::optional<std::string> T::*, std::optional<std::uint64_t> T::*, Own>;
    // Points at a string literal in the tables below, so nothing owns or frees it.
    const char* key;
    Target target;
};

// Builds one JSON object from a table. Json keeps its keys sorted, so the order of the table does
// not affect the output; a key listed twice would keep the value written last.
template <typename T, std::size_t N>
Json encodeMetricsFields(const T& object, const MetricsField<T> (&fields)[N]) {
    // Starts as an object because a default Json is null: a table whose members were all absent
    // optionals would still give {}.
    Json json = Json::object();
    for (const MetricsField<T>& field : fields) {
        // The target is taken by value on purpose. With a reference parameter, decltype(target)
        // would be a reference type and the comparison with Own would never match.
        std::visit(
            [&](auto target) {
                if constexpr (std::is_same_v<decltype(target), typename MetricsField<T>::Own>) {
                    target.encode(field.key, object, json);
                } else {
                    const auto& value = object.*target;
                    using Value = std::remove_cvref_t<decltype(value)>;
                    // Doubles are checked here because the library's dump writes NaN and infinity
                    // as null, which would lose the value silently. finiteNumber gets the key so
                    // that its error can name the field.
                    if constexpr (std::is_same_v<Value, double>) {
                        json[field.key] = finiteNumber(field.key, value);
                    } else if constexpr (requires { value.has_value(); }) {
                        // No key is created for an empty optional, which the decoder then reads
                        // back as absent.
                        if (value) json[field.key] = *value;
                    } else {
                        // Signed and unsigned integers keep their own JSON number kind, so a
                        // uint64 count above the int64 maximum is written without turning
                        // negative.
                        json[field.key] = value;
                    }
                }
            },
            field.target);
    }
    return json;
}

// One overload per plain type in MetricsField::Target, picked by the type of the member. The value
// is a non-const reference, so an int64 member cannot slip into the uint64 overload by conversion.
// std::visit instantiates the call for each alternative, so adding a type to Target without an
// overload here fails to compile.
void readMetricsMember(const StrictReader& o, const char* key, std::int64_t& value) { value = o.int64(key); }
void readMetricsMember(const StrictReader& o, const char* key, std::uint64_t& value) { value = o.uint64(key); }
void readMetricsMember(const StrictReader& o, const char* key, double& value) { value = o.number(key); }
void readMetricsMember(const StrictReader& o, const char* key, bool& value) { value = o.boolean(key); }
void readMetricsMember(const StrictReader& o, const char* key, std::string& value) { value = o.string(key); }
void readMetricsMember(const StrictReader& o, const char* key, std::vector<std::int64_t>& value) {
    value = o.int64Array(key);
}
void readMetricsMember(const StrictReader& o, const char* key, std::vector<std::string>& value) {
    value = o.stringArray(key);
}
// The two optional overloads are what lets a key be missing: they assign the reader's optional
// result, so an absent key becomes an empty member and not an error.
void readMetricsMember(const StrictReader& o, const char* key, std::optional<std::string>& value) {
    value = o.optionalString(key);
}
void readMetricsMember(const StrictReader& o, const char* key, std::optional<std::uint64_t>& value) {
    value = o.optionalUInt64(key);
}

// The reverse of encodeMetricsFields. Fields are read in table order, so when several keys are bad
// the error concerns the one listed first. An error leaves by exception, and the half-filled
// object is dropped with it.
template <typename T, std::size_t N>
T decodeMetricsFields(const StrictReader& o, const MetricsField<T> (&fields)[N]) {
    // Begins with the struct's default member values and empty lists; the list decoders below
    // append and rely on that.
    T object;
    for (const MetricsField<T>& field : fields) {
        std::visit(
            [&](auto target) {
                if constexpr (std::is_same_v<decltype(target), typename MetricsField<T>::Own>) {
                    target.decode(field.key, o, object);
                } else {
                    readMetricsMember(o, field.key, object.*target);
                }
            },
            field.target);
    }
    return object;
}

// Splits a pointer to member into its owner and value type. The primary template has no body, so
// using it with anything else fails to compile. For &M::Run::device, Object is M::Run and Type is
// DeviceInfo.
template <typename Member>
struct MetricsMemberOf;
template <typename Value, typename Owner>
struct MetricsMemberOf<Value Owner::*> {
    using Object = Owner;
    using Type = Value;
};
// Lets the Own pairs below be written with just the member pointer: the struct that the table
// entry belongs to is deduced from it.
template <auto member>
using MetricsOwnerOf = typename MetricsMemberOf<decltype(member)>::Object;
template <auto member>
using MetricsTypeOf = typename MetricsMemberOf<decltype(member)>::Type;

// A member that is itself a metrics object with its own table.
template <auto member, const auto& fields>
constexpr typename MetricsField<MetricsOwnerOf<member>>::Own nestedMetrics{
    [](const char* key, const MetricsOwnerOf<member>& object, Json& json) {
        // Recurses into the walker with the nested table. The table is a template argument taken
        // by reference, so it must have static storage and be declared before the entry that names
        // it.
        json[key] = encodeMetricsFields(object.*member, fields);
    },
    [](const char* key, const StrictReader& o, MetricsOwnerOf<member>& object) {
        // Replaces the whole nested member, so nothing it held before remains.
        object.*member = decodeMetricsFields(o.member(key), fields);
    }};

// A list of metrics objects, each with the same table.
template <auto member, const auto& fields>
constexpr typename MetricsField<MetricsOwnerOf<member>>::Own nestedMetricsList{
    [](const char* key, const MetricsOwnerOf<member>& object, Json& json) {
        Json list = Json::array();
        // An empty list is written as [] and its key stays present, since the reader treats the
        // key as required.
        for (const auto& element : object.*member) list.push_back(encodeMetricsFields(element, fields));
        json[key] = std::move(list);
    },
    [](const char* key, const StrictReader& o, MetricsOwnerOf<member>& object) {
        // Appends in array order, so windows come back in the order in which they were written.
        for (const auto& element : o.member(key).elements())
            (object.*member).push_back(decodeMetricsFields(element, fields));
    }};

// A member whose type has its own JSON form, read back from that form.
template <auto member>
constexpr typename MetricsField<MetricsOwnerOf<member>>::Own ownJSONMember{
    [](const char* key, const MetricsOwnerOf<member>& object, Json& json) { json[key] = object.*member; },
    [](const char* key, const StrictReader& o, MetricsOwnerOf<member>& object) {
        // Goes through the library's get, so the from_json of the member's type decides what is
        // accepted here, not the tables in this namespace.
        object.*member = o.member(key).json().get<MetricsTypeOf<member>>();
    }};

// Localities: written in their own form, read by key.
template <auto member>
constexpr typename MetricsField<M>::Own localityList{
    [](const char* key, const M& m, Json& json) {
        // Serves both localityByLayer and realizedLocality, which differ only in the member
        // pointer given as the template argument.
        Json list = Json::array();
        for (const auto& locality : m.*member) {
            Json element;
            to_json(element, locality);
            list.push_back(std::move(element));
        }
        json[key] = std::move(list);
    },
    [](const char* key, const StrictReader& o, M& m) {
        // The braces fill Locality by position, so the order of these reads must follow the order
        // in which the struct declares its members. Two neighbours of the same type, such as
        // distinctExperts and selections, could be swapped without a compile error.
        for (const auto& l : o.member(key).elements()) {
            (m.*member).push_back(RoutingTrace::Locality{
                l.int64("layer"), l.int64("distinctExperts"), l.int64("selections"), l.number("topOneShare"),
                l.number("topFivePercentShare"), l.number("entropyBits"), l.number("consecutiveTokenOverlap")});
        }
    }};

// schemaVersion is an ordinary integer here: the struct's default of 1 is written, and decoding
// stores whatever integer it finds.
constexpr MetricsField<M::Run> metricsRunFields[] = {
    {"schemaVersion", &M::Run::schemaVersion}, {"timestamp", &M::Run::timestamp},
    {"gitRevision", &M::Run::gitRevision},     {"device", ownJSONMember<&M::Run::device>},
    {"os", ownJSONMember<&M::Run::os>},        {"configuration", &M::Run::configuration},
    {"thermalState", &M::Run::thermalState},
};

constexpr MetricsField<M::Workload> metricsWorkloadFields[] = {
    {"tokens", &M::Workload::tokens},
    {"layers", &M::Workload::layers},
    {"expertsPerToken", &M::Workload::expertsPerToken},
    {"expertsPerLayer", &M::Workload::expertsPerLayer},
    {"trace", &M::Workload::trace},
    {"traceDistribution", &M::Workload::traceDistribution},
    {"traceSeed", &M::Workload::traceSeed},
    {"routedByRealRouter", &M::Workload::routedByRealRouter},
    {"granularity", &M::Workload::granularity},
    {"readsPerExpert", &M::Workload::readsPerExpert},
    {"computedDeterministicRoles", &M::Workload::computedDeterministicRoles},
    {"streamedOnlyDeterministicRoles", &M::Workload::streamedOnlyDeterministicRoles},
    {"gatherProgram", &M::Workload::gatherProgram},
    {"expertsPerDispatch", &M::Workload::expertsPerDispatch},
    {"expertGatherDispatches", &M::Workload::expertGatherDispatches},
    {"expertGatherDispatchesPerToken", &M::Workload::expertGatherDispatchesPerToken},
};

// Latency in its own form when present; read by key.
constexpr MetricsField<M::StreamIO>::Own streamLatency{[](const char* key, const M::StreamIO& s, Json& json) {
                                                           // Returns before touching json, so a stream without
                                                           // latency gets no key, not a null one.
                                                           if (!s.latency) return;
                                                           Json latency;
                                                           to_json(latency, *s.latency);
                                                           json[key] = std::move(latency);
                                                       },
                                                       [](const char* key, const StrictReader& o, M::StreamIO& s) {
                                                           // A missing latency leaves the member empty, but
                                                           // once the object is present its seven values are
                                                           // each read by key, so a partial latency is not
                                                           // taken as absent.
                                                           if (const auto latency = o.optionalMember(key)) {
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
                                                       }};

// The uncached routes when present, with the route they add up to under "uncachedReadPath".
constexpr MetricsField<M::StreamIO>::Own streamUncachedReads{
    [](const char* key, const M::StreamIO& s, Json& json) {
        // Both keys are written or neither is. The path name is derived from the routes, so it
        // cannot disagree with them in the output.
        if (!s.uncachedReads) return;
        json[key] = *s.uncachedReads;
        json["uncachedReadPath"] = uncachedPathName(*s.uncachedReads);
    },
    [](const char* key, const StrictReader& o, M::StreamIO& s) {
        // Reads back just the routes. uncachedReadPath is not consulted, because the name can be
        // computed again from them.
        if (const auto routes = o.optionalMember(key)) s.uncachedReads = readUncachedRoutes(*routes);
    }};

// Shared by the deterministic and the expert stream, so a key added here appears in both objects.
constexpr MetricsField<M::StreamIO> metricsStreamFields[] = {
    {"bytesRequested", &M::StreamIO::bytesRequested},
    {"bytesRead", &M::StreamIO::bytesRead},
    {"byteAccountingOverflowed", &M::StreamIO::byteAccountingOverflowed},
    {"readCount", &M::StreamIO::readCount},
    {"shortReadCount", &M::StreamIO::shortReadCount},
    {"errorCount", &M::StreamIO::errorCount},
    {"firstError", &M::StreamIO::firstError},
    {"latency", streamLatency},
    {"bytesPerToken", &M::StreamIO::bytesPerToken},
    {"throughputMBPerSecond", &M::StreamIO::throughputMBPerSecond},
    {"uncachedReads", streamUncachedReads},
};

// The rates and ratios are stored values like the counts: decoding does not recompute hitRate from
// hits and misses.
constexpr MetricsField<M::Cache> metricsCacheFields[] = {
    {"policy", &M::Cache::policy},
    {"budgetBytes", &M::Cache::budgetBytes},
    {"budgetExpertsEquivalent", &M::Cache::budgetExpertsEquivalent},
    {"slotCount", &M::Cache::slotCount},
    {"slotBytes", &M::Cache::slotBytes},
    {"pinnedRegionCount", &M::Cache::pinnedRegionCount},
    {"pinnedExpertCount", &M::Cache::pinnedExpertCount},
    {"hits", &M::Cache::hits},
    {"misses", &M::Cache::misses},
    {"hitRate", &M::Cache::hitRate},
    {"evictions", &M::Cache::evictions},
    {"admissions", &M::Cache::admissions},
    {"rejectedAdmissions", &M::Cache::rejectedAdmissions},
};

// The slot census in its own form; read by key.
constexpr MetricsField<M::Memory>::Own memoryFinalCensus{
    [](const char* key, const M::Memory& m, Json& json) { json[key] = m.finalCensus; },
    [](const char* key, const StrictReader& o, M::Memory& m) {
        const StrictReader census = o.member(key);
        // Filled by position in the order free, filling, ready, leased, cached. The report builder
        // sums the pools in this same order, and since the counts share a type, a swapped pair
        // would compile and mislabel the slots.
        m.finalCensus = SlotCensus{census.int64("free"), census.int64("filling"), census.int64("ready"),
                                   census.int64("leased"), census.int64("cached")};
    }};

// The two process sizes are optional members, so a run that could not read its memory use leaves
// out those keys while the rest stay required.
constexpr MetricsField<M::Memory> metricsMemoryFields[] = {
    {"expertPoolBudgetBytes", &M::Memory::expertPoolBudgetBytes},
    {"expertPoolPeakBytes", &M::Memory::expertPoolPeakBytes},
    {"expertPoolPeakSlots", &M::Memory::expertPoolPeakSlots},
    {"deterministicPoolBudgetBytes", &M::Memory::deterministicPoolBudgetBytes},
    {"deterministicPoolPeakBytes", &M::Memory::deterministicPoolPeakBytes},
    {"totalPagerBudgetBytes", &M::Memory::totalPagerBudgetBytes},
    {"mlxPeakBytes", &M::Memory::mlxPeakBytes},
    {"mlxCacheLimitBytes", &M::Memory::mlxCacheLimitBytes},
    {"processPeakResidentBytes", &M::Memory::processPeakResidentBytes},
    {"processResidentBytes", &M::Memory::processResidentBytes},
    {"poolFaults", &M::Memory::poolFaults},
    {"budgetRespected", &M::Memory::budgetRespected},
    {"finalCensus", memoryFinalCensus},
};

constexpr MetricsField<M::Stalls> metricsStallFields[] = {
    {"computeWaitedOnIOSeconds", &M::Stalls::computeWaitedOnIOSeconds},
    {"readerWaitedOnSlotSeconds", &M::Stalls::readerWaitedOnSlotSeconds},
    {"computeSeconds", &M::Stalls::computeSeconds},
    {"wallSeconds", &M::Stalls::wallSeconds},
    {"ioWaitFraction", &M::Stalls::ioWaitFraction},
    {"overlapFraction", &M::Stalls::overlapFraction},
};

// Applied to each element of timing: a run with three windows gives an array of three objects with
// these keys.
constexpr MetricsField<M::Window> metricsWindowFields[] = {
    {"label", &M::Window::label},
    {"firstToken", &M::Window::firstToken},
    {"tokenCount", &M::Window::tokenCount},
    {"seconds", &M::Window::seconds},
    {"tokensPerSecond", &M::Window::tokensPerSecond},
    {"bytesRead", &M::Window::bytesRead},
    {"byteAccountingOverflowed", &M::Window::byteAccountingOverflowed},
    {"throughputMBPerSecond", &M::Window::throughputMBPerSecond},
    {"thermalState", &M::Window::thermalState},
};

// The root table. It comes last because its entries name the tables above as template arguments.
// The keys here are the top-level keys of the report.
constexpr MetricsField<M> metricsFields[] = {
    {"run", nestedMetrics<&M::run, metricsRunFields>},
    {"workload", nestedMetrics<&M::workload, metricsWorkloadFields>},
    {"deterministic", nestedMetrics<&M::deterministic, metricsStreamFields>},
    {"expert", nestedMetrics<&M::expert, metricsStreamFields>},
    {"combinedThroughputMBPerSecond", &M::combinedThroughputMBPerSecond},
    {"deterministicToExpertByteRatio", &M::deterministicToExpertByteRatio},
    {"timingAccountingOverflowed", &M::timingAccountingOverflowed},
    {"cache", nestedMetrics<&M::cache, metricsCacheFields>},
    {"memory", nestedMetrics<&M::memory, metricsMemoryFields>},
    {"stalls", nestedMetrics<&M::stalls, metricsStallFields>},
    {"timing", nestedMetricsList<&M::timing, metricsWindowFields>},
    {"tokensPerSecond", &M::tokensPerSecond},
    {"secondsPerToken", &M::secondsPerToken},
    {"wallSeconds", &M::wallSeconds},
    {"localityByLayer", localityList<&M::localityByLayer>},
    {"realizedLocality", localityList<&M::realizedLocality>},
    {"notes", &M::notes},
};

}  // namespace

// Found by the JSON library through argument-dependent lookup, which is what makes the plain
// assignment in jsonData work.
void to_json(nlohmann::json& json, const ExpertStreamMetrics& m) { json = encodeMetricsFields(m, metricsFields); }

ExpertStreamMetrics ExpertStreamMetrics::read(const StrictReader& o) { return decodeMetricsFields(o, metricsFields); }

void from_json(const nlohmann::json& json, ExpertStreamMetrics& metrics) {
    // The report is read in full before the assignment, so when reading throws, the caller's
    // object keeps its old contents.
    metrics = ExpertStreamMetrics::read(StrictReader(json));
}

std::string ExpertStreamMetrics::jsonData() const {
    const Json json = *this;
    // Indents by two spaces and leaves non-ASCII text unescaped. The replace handler swaps invalid
    // UTF-8, say in a path inside an error text, for the replacement character; the default
    // handler would throw and lose the whole report.
    return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

void ExpertStreamMetrics::write(const std::string& path) const {
    // Encoded before the file is opened: opening truncates, so a number that cannot be encoded
    // must fail while an existing report is still intact.
    const std::string data = jsonData();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffered bytes and sets the fail state when that fails. The check
    // therefore comes after it, and one test covers opening, writing and flushing.
    out.close();
    if (!out) throw FileError::fromErrno("write", path, errno);
}

}  // namespace corvane
