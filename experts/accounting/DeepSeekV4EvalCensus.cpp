/*
 * Counts evaluations per site and turns the counts into values that can be compared, logged and
 * stored as JSON. The counter adds to two slot-indexed arrays under a mutex, and snapshot() copies
 * them into a census keyed by site. Subtracting an earlier census from a later one gives the
 * counts of the span between them. Names, order and slots all come from the siteFacts table, which
 * the text, JSON and counter code share.
 */
#include "experts/accounting/DeepSeekV4EvalCensus.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "experts/accounting/EnvironmentSwitch.hpp"
#include "experts/common/SummaryText.hpp"

namespace corvane {

namespace {

constexpr std::int64_t largestCount = std::numeric_limits<std::int64_t>::max();

// One table row, tying a site to its text name and its counter slot. A new site needs an
// enumerator, a row at the same position, an unused slot and a larger deepSeekV4EvalSiteCount.
struct SiteFacts {
    DeepSeekV4EvalSite site;
    std::string_view name;
    std::size_t slot;
};

// Declaration order; the slots are fixed (projection sits in the last one).
constexpr std::array<SiteFacts, deepSeekV4EvalSiteCount> siteFacts{{
    {DeepSeekV4EvalSite::layerBoundary, "layerBoundary", 0},
    {DeepSeekV4EvalSite::blockCache, "blockCache", 1},
    {DeepSeekV4EvalSite::compressedState, "compressedState", 2},
    {DeepSeekV4EvalSite::ffnResidual, "ffnResidual", 3},
    {DeepSeekV4EvalSite::hyperConnectionSplit, "hyperConnectionSplit", 4},
    {DeepSeekV4EvalSite::hyperConnectionHead, "hyperConnectionHead", 5},
    {DeepSeekV4EvalSite::routingSelect, "routingSelect", 6},
    {DeepSeekV4EvalSite::indexer, "indexer", 7},
    {DeepSeekV4EvalSite::finitenessSweep, "finitenessSweep", 8},
    {DeepSeekV4EvalSite::expertGather, "expertGather", 9},
    {DeepSeekV4EvalSite::weightMaterialisation, "weightMaterialisation", 10},
    {DeepSeekV4EvalSite::projection, "projection", 14},
    {DeepSeekV4EvalSite::outputHead, "outputHead", 11},
    {DeepSeekV4EvalSite::embedding, "embedding", 12},
    {DeepSeekV4EvalSite::passBoundary, "passBoundary", 13},
}};

// Uses the enumerator's value as row index, so the rows must stay in enum order. projection has
// value 11 and is found in row 11, though its slot is 14. A value outside the enum makes at()
// throw std::out_of_range.
const SiteFacts& facts(DeepSeekV4EvalSite site) { return siteFacts.at(static_cast<std::size_t>(site)); }

// Addition overflows only when both operands have the same sign, so the sign of b tells which
// limit to return.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? std::numeric_limits<std::int64_t>::min() : largestCount;
    return sum;
}

// Treats an absent site as 0, because the maps are public members and may have lost entries since
// construction.
std::int64_t countIn(const DeepSeekV4EvalCensus::Counts& counts, DeepSeekV4EvalSite site) {
    const auto found = counts.find(site);
    return found == counts.end() ? 0 : found->second;
}

std::int64_t totalOf(const DeepSeekV4EvalCensus::Counts& counts) {
    std::int64_t total = 0;
    for (const auto& [site, count] : counts) total = saturatingAdd(total, count);
    return total;
}

// Drops counts of zero or less, then orders by count and name. blockCache 3, indexer 7 and
// embedding 3 come out as indexer, blockCache, embedding. The name tie-break keeps equal counts in
// a repeatable order.
std::vector<std::pair<DeepSeekV4EvalSite, std::int64_t>> entriesOf(const DeepSeekV4EvalCensus::Counts& counts) {
    std::vector<std::pair<DeepSeekV4EvalSite, std::int64_t>> entries;
    for (const auto& [site, count] : counts) {
        if (count > 0) entries.emplace_back(site, count);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return rawValue(a.first) < rawValue(b.first);
    });
    return entries;
}

void appendEntries(std::string& line, const std::vector<std::pair<DeepSeekV4EvalSite, std::int64_t>>& entries) {
    // Returns before writing the separator, so a census without positive counts leaves no dangling
    // "; " in the line.
    if (entries.empty()) return;
    line += "; ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) line += ", ";
        line += rawValue(entries[i].first);
        line += ' ';
        line += summaryText::decimal(entries[i].second);
    }
}

// A template so that nlohmann::json and ordered_json share one encoder. It walks the site list,
// not the map, so zero counts are written too and ordered_json keeps declaration order.
template <typename Json>
Json countsJSON(const DeepSeekV4EvalCensus::Counts& counts) {
    Json json = Json::object();
    for (const DeepSeekV4EvalSite site : allDeepSeekV4EvalSites())
        json[std::string(rawValue(site))] = countIn(counts, site);
    return json;
}

template <typename Json>
void encode(Json& json, const DeepSeekV4EvalCensus& census) {
    json = Json::object();
    // These keys are the ones decodeDeepSeekV4EvalCensus() reads; a rename must be made in both
    // places.
    json["counts"] = countsJSON<Json>(census.counts);
    json["asyncCounts"] = countsJSON<Json>(census.asyncCounts);
    json["overflowed"] = census.overflowed;
}

DeepSeekV4EvalCensus::Counts decodeCounts(const StrictReader& reader, std::string_view key) {
    DeepSeekV4EvalCensus::Counts counts;
    const auto map = reader.optionalMember(key);
    // A missing member gives an empty map, which the census constructor later fills with zeros.
    if (!map) return counts;
    for (const auto& [name, value] : map->members()) {
        const auto site = deepSeekV4EvalSite(name);
        if (!site) throw DeepSeekV4EvalSiteError(name);
        counts[*site] = value.int64();
    }
    return counts;
}

}  // namespace

const std::array<DeepSeekV4EvalSite, deepSeekV4EvalSiteCount>& allDeepSeekV4EvalSites() {
    // Built once on first use, with initialisation that is thread-safe by language rule. The
    // returned reference stays valid for later callers.
    static const std::array<DeepSeekV4EvalSite, deepSeekV4EvalSiteCount> sites = [] {
        std::array<DeepSeekV4EvalSite, deepSeekV4EvalSiteCount> all{};
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = siteFacts[i].site;
        return all;
    }();
    return sites;
}

std::string_view rawValue(DeepSeekV4EvalSite site) { return facts(site).name; }

// Matches the exact name, including case, and gives nullopt for anything else. Callers that decode
// JSON turn that into DeepSeekV4EvalSiteError.
std::optional<DeepSeekV4EvalSite> deepSeekV4EvalSite(std::string_view rawValue) {
    for (const SiteFacts& f : siteFacts) {
        if (f.name == rawValue) return f.site;
    }
    return std::nullopt;
}

std::size_t counterSlot(DeepSeekV4EvalSite site) { return facts(site).slot; }

// The base class is initialised first and copies the text into its message; only then is the text
// moved into text_. text() therefore returns the bare name without the message around it.
DeepSeekV4EvalSiteError::DeepSeekV4EvalSiteError(std::string text)
    : std::runtime_error("'" + text + "' is not a DeepSeek V4 evaluation site"), text_(std::move(text)) {}

void to_json(nlohmann::json& json, DeepSeekV4EvalSite site) { json = std::string(rawValue(site)); }

void from_json(const nlohmann::json& json, DeepSeekV4EvalSite& site) {
    const std::string text = StrictReader(json).string();
    const auto decoded = deepSeekV4EvalSite(text);
    // Throws before the assignment, so a failed decode leaves the caller's value as it was.
    if (!decoded) throw DeepSeekV4EvalSiteError(text);
    site = *decoded;
}

// Delegates so that an empty census also holds fifteen zeros. Equality compares whole maps, and a
// missing site would differ from a site with 0.
DeepSeekV4EvalCensus::DeepSeekV4EvalCensus() : DeepSeekV4EvalCensus({}, {}, false) {}

DeepSeekV4EvalCensus::DeepSeekV4EvalCensus(Counts counts, Counts asyncCounts, bool overflowed)
    : counts(normalized(std::move(counts))), asyncCounts(normalized(std::move(asyncCounts))), overflowed(overflowed) {}

DeepSeekV4EvalCensus::Counts DeepSeekV4EvalCensus::normalized(Counts counts) {
    // try_emplace inserts only where the site is absent, so counts already given are kept.
    for (const DeepSeekV4EvalSite site : allDeepSeekV4EvalSites()) counts.try_emplace(site, 0);
    return counts;
}

std::optional<DeepSeekV4EvalCensus> DeepSeekV4EvalCensus::subtracting(const DeepSeekV4EvalCensus& earlier) const {
    // A saturated count no longer says how many evaluations took place, so a difference from it
    // would be meaningless.
    if (overflowed || earlier.overflowed) return std::nullopt;
    Counts blocking;
    Counts async;
    for (const DeepSeekV4EvalSite site : allDeepSeekV4EvalSites()) {
        const std::int64_t laterBlocking = blockingCount(site);
        const std::int64_t earlierBlocking = earlier.blockingCount(site);
        const std::int64_t laterAsync = asyncCount(site);
        const std::int64_t earlierAsync = earlier.asyncCount(site);
        // One falling count rejects the whole difference, as happens when the two snapshots are
        // passed in the wrong order. With 12 later and 5 earlier the site gets 7.
        if (laterBlocking < earlierBlocking || laterAsync < earlierAsync) return std::nullopt;
        // Counts are never negative, so a difference of two of them cannot overflow; a decoded
        // negative count could, and then the difference is refused.
        std::int64_t blockingDifference = 0;
        std::int64_t asyncDifference = 0;
        if (__builtin_sub_overflow(laterBlocking, earlierBlocking, &blockingDifference) ||
            __builtin_sub_overflow(laterAsync, earlierAsync, &asyncDifference)) {
            return std::nullopt;
        }
        blocking[site] = blockingDifference;
        async[site] = asyncDifference;
    }
    return DeepSeekV4EvalCensus(std::move(blocking), std::move(async), false);
}

// Builds text such as "[v4 eval census] 10 blocking syncs; indexer 7, blockCache 3 | 2 async
// submissions; embedding 2". The totals come first, and the overflow mark is added last when set.
std::string DeepSeekV4EvalCensus::summaryLine() const {
    std::string line = "[v4 eval census] " + summaryText::decimal(blockingTotal()) + " blocking syncs";
    appendEntries(line, blockingEntries());
    line += " | " + summaryText::decimal(asyncTotal()) + " async submissions";
    appendEntries(line, asyncEntries());
    if (overflowed) line += " (COUNT OVERFLOWED)";
    return line;
}

std::int64_t DeepSeekV4EvalCensus::blockingCount(DeepSeekV4EvalSite site) const { return countIn(counts, site); }
std::int64_t DeepSeekV4EvalCensus::asyncCount(DeepSeekV4EvalSite site) const { return countIn(asyncCounts, site); }
std::int64_t DeepSeekV4EvalCensus::blockingTotal() const { return totalOf(counts); }
std::int64_t DeepSeekV4EvalCensus::asyncTotal() const { return totalOf(asyncCounts); }
// Both totals may already sit at the limit, so their sum has to saturate as well.
std::int64_t DeepSeekV4EvalCensus::total() const { return saturatingAdd(blockingTotal(), asyncTotal()); }

std::vector<std::pair<DeepSeekV4EvalSite, std::int64_t>> DeepSeekV4EvalCensus::blockingEntries() const {
    return entriesOf(counts);
}
std::vector<std::pair<DeepSeekV4EvalSite, std::int64_t>> DeepSeekV4EvalCensus::asyncEntries() const {
    return entriesOf(asyncCounts);
}

void to_json(nlohmann::json& json, const DeepSeekV4EvalCensus& census) { encode(json, census); }
void to_json(nlohmann::ordered_json& json, const DeepSeekV4EvalCensus& census) { encode(json, census); }

DeepSeekV4EvalCensus decodeDeepSeekV4EvalCensus(const StrictReader& reader) {
    auto counts = decodeCounts(reader, "counts");
    auto asyncCounts = decodeCounts(reader, "asyncCounts");
    // Data without this key is read as not overflowed.
    const bool overflowed = reader.optionalBoolean("overflowed").value_or(false);
    return DeepSeekV4EvalCensus(std::move(counts), std::move(asyncCounts), overflowed);
}

void from_json(const nlohmann::json& json, DeepSeekV4EvalCensus& census) {
    // The assignment runs only after the whole value has been decoded, so an exception leaves
    // census unchanged.
    census = decodeDeepSeekV4EvalCensus(StrictReader(json));
}

DeepSeekV4EvalCensusCounter::DeepSeekV4EvalCensusCounter(bool isEnabled) : isEnabled_(isEnabled) {}

namespace {

// An unset variable means off. " Yes " is trimmed and lower-cased to "yes" and switches the
// counter on; "on" does not.
bool enablesCensus(const std::map<std::string, std::string>& environment) {
    auto value = environmentSwitch::trimmedValue(environment, DeepSeekV4EvalCensusCounter::environmentKey);
    if (!value) return false;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for non-ASCII bytes.
    std::transform(value->begin(), value->end(), value->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return *value == "1" || *value == "true" || *value == "yes";
}

}  // namespace

DeepSeekV4EvalCensusCounter::DeepSeekV4EvalCensusCounter(const std::map<std::string, std::string>& environment)
    : isEnabled_(enablesCensus(environment)) {}

bool DeepSeekV4EvalCensusCounter::processEnvironmentEnables() {
    static const bool enabled = enablesCensus(environmentSwitch::processEntry(environmentKey));
    return enabled;
}

void DeepSeekV4EvalCensusCounter::record(DeepSeekV4EvalSite site, bool blocking) {
    // Looked up before locking, since the table is constant and an invalid site then throws
    // without touching the counter.
    const std::size_t slot = counterSlot(site);
    const std::lock_guard guard(lock_);
    std::int64_t& count = blocking ? counts_[slot] : asyncCounts_[slot];
    // At the limit the count stays put and the flag is raised. Nothing here clears the flag, so
    // every later snapshot is marked and subtracting() refuses it.
    if (count == largestCount) {
        overflowed_ = true;
    } else {
        ++count;
    }
}

void DeepSeekV4EvalCensusCounter::recordEvaluation(DeepSeekV4EvalSite site) {
    // isEnabled_ is const, so it can be read without the lock and a disabled counter costs only
    // this test.
    if (isEnabled_) record(site, true);
}

void DeepSeekV4EvalCensusCounter::recordAsyncEvaluation(DeepSeekV4EvalSite site) {
    if (isEnabled_) record(site, false);
}

std::optional<DeepSeekV4EvalCensus> DeepSeekV4EvalCensusCounter::snapshot() const {
    if (!isEnabled_) return std::nullopt;
    DeepSeekV4EvalCensus::Counts blocking;
    DeepSeekV4EvalCensus::Counts async;
    // Held until the census is built, so both maps and the overflow flag describe the same moment.
    // Releasing it between sites could mix counts from before and after a record() call.
    const std::lock_guard guard(lock_);
    for (const DeepSeekV4EvalSite site : allDeepSeekV4EvalSites()) {
        // Translates from slot to site: the arrays are indexed by counterSlot(), the maps by
        // enumerator.
        blocking[site] = counts_[counterSlot(site)];
        async[site] = asyncCounts_[counterSlot(site)];
    }
    return DeepSeekV4EvalCensus(std::move(blocking), std::move(async), overflowed_);
}

}  // namespace corvane
