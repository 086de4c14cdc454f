/*
 * Turns a routing trace document into a checked RoutingTrace, answers questions about its
 * selections and writes it back as JSON. Loading reads and parses the text, then hands it to the
 * decoder, which takes the header first because each row is checked against the token and expert
 * counts found there. The hottest experts and the locality figures both build on one tally per
 * expert and one ranking of it. Queries for a layer without selections give an empty or absent
 * result instead of throwing.
 */
#include "experts/routing/RoutingTrace.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "experts/common/SummaryText.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"
#include "runs/common/FiniteJSON.hpp"

namespace corvane {

namespace {

using summaryText::decimal;

[[noreturn]] void refuseRoutingTrace(const std::string& message) { throw TinyK3Error::configuration(message); }

// A whole decimal Int: an optional sign, then digits only.
std::optional<std::int64_t> layerIndex(const std::string& key) {
    std::string_view digits = key;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // std::from_chars accepts a leading minus but not a plus, so the text is rebuilt without the
    // plus: "+7" is parsed as "7". Leading zeros are accepted, so "07" also gives 7.
    const std::string text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits were checked above, so what fails here is a number outside the 64-bit range.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

RoutingTrace::Generator decodeGenerator(const StrictReader& reader) {
    RoutingTrace::Generator generator;
    generator.method = reader.string("method");
    generator.distribution = reader.string("distribution");
    generator.seed = reader.uint64("seed");
    // These two may be absent; the trace generator sets them only for a zipf distribution.
    generator.zipfExponent = reader.optionalNumber("zipf_exponent");
    generator.rankPermutationSeed = reader.optionalUInt64("rank_permutation_seed");
    return generator;
}

void requirePositive(std::int64_t value, std::string_view key) {
    if (value < 1)
        refuseRoutingTrace("routing trace header says " + std::string(key) + " " + decimal(value) +
                           "; it must be at least 1");
}

// Checks one layer's rows against the header and returns them as plain ids. The header counts in
// the trace must already be read and known to be positive. The first fault throws, so no partly
// checked layer reaches the trace.
RoutingTrace::Rows checkedRows(const StrictReader& entry, const RoutingTrace& trace, std::int64_t layer) {
    const auto rows = entry.elements();
    if (static_cast<std::int64_t>(rows.size()) != trace.tokens) {
        refuseRoutingTrace("layer " + decimal(layer) + " has " + decimal(rows.size()) + " rows, header says " +
                           decimal(trace.tokens) + " tokens");
    }
    RoutingTrace::Rows checked;
    checked.reserve(rows.size());
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const auto ids = rows[t].elements();
        const std::string token = "layer " + decimal(layer) + " token " + decimal(t);
        if (static_cast<std::int64_t>(ids.size()) != trace.expertsPerToken) {
            refuseRoutingTrace(token + " selects " + decimal(ids.size()) + " experts, header says " +
                               decimal(trace.expertsPerToken));
        }
        std::vector<std::int64_t> row;
        row.reserve(ids.size());
        for (const StrictReader& id : ids) {
            const std::int64_t value = id.int64();
            if (value < 0 || value >= trace.numExperts) {
                refuseRoutingTrace(token + " selects an expert outside 0..<" + decimal(trace.numExperts));
            }
            row.push_back(value);
        }
        // A repeated id collapses in the set: the row 2, 5, 2 leaves two distinct ids against
        // three entries and is refused.
        const std::set<std::int64_t> distinct(row.begin(), row.end());
        if (distinct.size() != row.size()) refuseRoutingTrace(token + " selects the same expert twice; top-k is a set");
        checked.push_back(std::move(row));
    }
    return checked;
}

// A template because both the ordered and the unordered JSON type need the same fields; the two
// overloads further down call it.
template <typename Json>
void encodeLocality(Json& json, const RoutingTrace::Locality& l) {
    json = Json::object();
    json["layer"] = l.layer;
    json["distinctExperts"] = l.distinctExperts;
    json["selections"] = l.selections;
    json["topOneShare"] = finiteNumber("topOneShare", l.topOneShare);
    json["topFivePercentShare"] = finiteNumber("topFivePercentShare", l.topFivePercentShare);
    json["entropyBits"] = finiteNumber("entropyBits", l.entropyBits);
    json["consecutiveTokenOverlap"] = finiteNumber("consecutiveTokenOverlap", l.consecutiveTokenOverlap);
}

// Orders the tally by falling count. The sort has to be stable for the tie rule to hold: counts
// 1:4, 2:7, 5:4 become 2:7, 1:4, 5:4.
std::vector<std::pair<std::int64_t, std::int64_t>> rankedCounts(const std::map<std::int64_t, std::int64_t>& counts) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return ranked;  // the map gave ascending ids, so ties keep the smaller id first
}

}  // namespace

RoutingTrace RoutingTrace::load(const std::string& path) {
    const std::string text = readWholeFile(path, fileCap);
    const StrictReader reader = StrictReader::parse(text);
    RoutingTrace trace = decode(reader.json());
    // Set after decoding, since the decoder works from a document in memory and leaves the path
    // absent.
    trace.path = path;
    return trace;
}

RoutingTrace RoutingTrace::decode(const nlohmann::json& document) {
    const StrictReader reader(document);
    RoutingTrace trace;
    trace.name = reader.string("name");
    trace.generator = decodeGenerator(reader.member("generator"));
    trace.tokens = reader.int64("tokens");
    trace.numExperts = reader.int64("num_experts");
    trace.expertsPerToken = reader.int64("experts_per_token");
    trace.hiddenSeed = reader.optionalUInt64("hidden_seed");
    // These checks come before any row is looked at, so a bad header is reported as such and not
    // as a row that fails to match it.
    requirePositive(trace.tokens, "tokens");
    requirePositive(trace.numExperts, "num_experts");
    requirePositive(trace.expertsPerToken, "experts_per_token");

    // Keys first (in the document's key order), then the layers in ascending order, so the first
    // fault reported does not depend on how the keys happen to be ordered.
    std::map<std::int64_t, std::pair<std::string, StrictReader>> entries;
    if (const auto layers = reader.optionalMember("layers")) {
        for (auto& [key, entry] : layers->members()) {
            const auto layer = layerIndex(key);
            if (!layer) refuseRoutingTrace("routing trace layer key '" + key + "' is not an int");
            // On a duplicate the first entry stays in place, which lets the message quote both
            // spellings: "1" and "+1" are different JSON keys but name the same layer.
            const auto [existing, inserted] = entries.try_emplace(*layer, key, entry);
            if (!inserted) {
                refuseRoutingTrace("routing trace layer keys '" + existing->second.first + "' and '" + key +
                                   "' both name layer " + decimal(*layer));
            }
        }
    }
    for (const auto& [layer, entry] : entries) trace.selections[layer] = checkedRows(entry.second, trace, layer);
    // An empty or absent set of layers is accepted only with a hidden seed, since otherwise there
    // would be nothing to take a routing from.
    if (trace.selections.empty() && !trace.hiddenSeed) {
        refuseRoutingTrace("routing trace has neither pre-selected ids nor a hidden-state seed");
    }
    return trace;
}

// Counts how often each expert was picked in the layer, over all tokens. Experts never picked have
// no entry, so every count present is at least 1; an unknown layer gives an empty map.
std::map<std::int64_t, std::int64_t> RoutingTrace::expertCounts(std::int64_t layer) const {
    std::map<std::int64_t, std::int64_t> counts;
    const auto found = selections.find(layer);
    if (found == selections.end()) return counts;
    for (const auto& row : found->second) {
        for (const std::int64_t id : row) ++counts[id];
    }
    return counts;
}

std::vector<std::int64_t> RoutingTrace::hotExperts(std::int64_t layer, std::int64_t count) const {
    std::vector<std::int64_t> ids;
    if (count <= 0) return ids;
    for (const auto& [id, n] : rankedCounts(expertCounts(layer))) {
        // The result is shorter than the requested count when fewer distinct experts were picked,
        // because unpicked experts are not used to fill it up.
        if (static_cast<std::int64_t>(ids.size()) == count) break;
        ids.push_back(id);
    }
    return ids;
}

// Returns a copy of the token's ids in their recorded order. A negative token, one past the last
// row or an unknown layer gives nullopt.
std::optional<std::vector<std::int64_t>> RoutingTrace::selectedExperts(std::int64_t layer, std::int64_t token) const {
    const auto found = selections.find(layer);
    if (found == selections.end() || token < 0 || token >= static_cast<std::int64_t>(found->second.size())) {
        return std::nullopt;
    }
    return found->second[static_cast<std::size_t>(token)];
}

// Measures how concentrated and how repetitive a layer's picks are. With 30 experts and the rows
// {0,1} and {1,2} there are 4 selections over 3 distinct experts: the top expert has 2 of 4 (0.5),
// the top two 3 of 4 (0.75), the entropy is 1.5 bits and the overlap 0.5.
std::optional<RoutingTrace::Locality> RoutingTrace::locality(std::int64_t layer) const {
    const auto found = selections.find(layer);
    if (found == selections.end() || found->second.empty()) return std::nullopt;
    const Rows& rows = found->second;
    const auto counts = expertCounts(layer);
    std::int64_t total = 0;
    for (const auto& row : rows) total += static_cast<std::int64_t>(row.size());
    Locality result;
    result.layer = layer;
    result.distinctExperts = static_cast<std::int64_t>(counts.size());
    result.selections = total;
    // Rows may all be empty in a trace that was filled in directly. The shares and the entropy
    // then stay 0, which avoids dividing by zero and taking the front of an empty ranking.
    if (total > 0) {
        const auto ranked = rankedCounts(counts);
        const double n = static_cast<double>(total);
        result.topOneShare = static_cast<double>(ranked.front().second) / n;
        // Five percent of all experts in the header, not of those picked, rounded up and at least
        // one: 30 experts give 1.5, hence 2. The loop below also stops at the end of the ranking,
        // which may be shorter.
        const auto topK =
            std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(static_cast<double>(numExperts) * 0.05)));
        std::int64_t top = 0;
        for (std::size_t i = 0; i < ranked.size() && static_cast<std::int64_t>(i) < topK; ++i) top += ranked[i].second;
        result.topFivePercentShare = static_cast<double>(top) / n;
        for (const auto& [id, c] : counts) {
            // The tally holds no zero counts, so the logarithm never sees 0.
            const double p = static_cast<double>(c) / n;
            result.entropyBits -= p * std::log2(p);
        }
    }
    if (rows.size() > 1) {
        double sum = 0;
        for (std::size_t t = 0; t + 1 < rows.size(); ++t) {
            const std::set<std::int64_t> previous(rows[t].begin(), rows[t].end());
            const auto& next = rows[t + 1];
            // An empty row adds nothing to the sum, but its pair still counts in the divisor
            // below.
            if (next.empty()) continue;
            const auto shared =
                std::count_if(next.begin(), next.end(), [&](std::int64_t id) { return previous.contains(id); });
            sum += static_cast<double>(shared) / static_cast<double>(next.size());
        }
        // The mean over neighbouring pairs, one fewer than the rows; a single row has no pair and
        // keeps the overlap at 0.
        result.consecutiveTokenOverlap = sum / static_cast<double>(rows.size() - 1);
    }
    return result;
}

void to_json(nlohmann::ordered_json& json, const RoutingTrace::Generator& g) {
    json = nlohmann::ordered_json::object();
    json["method"] = g.method;
    json["distribution"] = g.distribution;
    json["seed"] = g.seed;
    // Optional values are left out when absent, not written as null.
    if (g.zipfExponent) json["zipf_exponent"] = finiteNumber("zipf_exponent", *g.zipfExponent);
    if (g.rankPermutationSeed) json["rank_permutation_seed"] = *g.rankPermutationSeed;
}

void to_json(nlohmann::ordered_json& json, const RoutingTrace::Locality& locality) { encodeLocality(json, locality); }
void to_json(nlohmann::json& json, const RoutingTrace::Locality& locality) { encodeLocality(json, locality); }

// Uses the key names the decoder reads. The source path is not written, so it does not survive a
// round trip.
nlohmann::ordered_json routingTraceDocument(const RoutingTrace& trace) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["name"] = trace.name;
    json["generator"] = trace.generator;
    nlohmann::ordered_json layers = nlohmann::ordered_json::object();
    // The map is walked in ascending layer number and the ordered JSON keeps insertion order, so
    // layer 2 comes before layer 10.
    for (const auto& [layer, rows] : trace.selections) layers[decimal(layer)] = rows;
    json["layers"] = std::move(layers);
    json["tokens"] = trace.tokens;
    json["num_experts"] = trace.numExperts;
    json["experts_per_token"] = trace.expertsPerToken;
    if (trace.hiddenSeed) json["hidden_seed"] = *trace.hiddenSeed;
    return json;
}

}  // namespace corvane
