// Recorded expert routing for the expert-streaming benchmarks: per MoE layer and token the set of
// experts the router picked (or a seed from which the harness routes hidden states itself), read
// from a checked JSON file, with the questions the harness asks of it: hottest experts, one token's
// selection and how local a layer's routing is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/WholeFile.hpp"

namespace corvane {

struct RoutingTrace {
    // How the selections were produced; carried as metadata only.
    struct Generator {
        std::string method;
        std::string distribution;
        std::uint64_t seed = 0;
        std::optional<double> zipfExponent;
        std::optional<std::uint64_t> rankPermutationSeed;
        bool operator==(const Generator&) const = default;
    };

    struct Locality {
        std::int64_t layer = 0;
        std::int64_t distinctExperts = 0;
        std::int64_t selections = 0;
        double topOneShare = 0;
        double topFivePercentShare = 0;
        double entropyBits = 0;
        double consecutiveTokenOverlap = 0;
        bool operator==(const Locality&) const = default;
    };

    using Rows = std::vector<std::vector<std::int64_t>>;

    std::string name;
    std::int64_t numExperts = 0;
    std::int64_t expertsPerToken = 0;
    std::int64_t tokens = 0;
    Generator generator;
    std::map<std::int64_t, Rows> selections;
    std::optional<std::uint64_t> hiddenSeed;
    std::optional<std::string> path;

    // Reads and checks a trace file. Refusals are TinyK3Error configuration errors; a file that
    // cannot be read throws FileError, text that is not a trace document StrictReadError.
    static RoutingTrace load(const std::string& path);
    // A trace file is read whole and may hold at most 256 MiB.
    static constexpr FileReadCap fileCap{"routing trace", 256ull << 20};
    // The same checks on a document already in memory (path left absent).
    static RoutingTrace decode(const nlohmann::json& document);

    std::map<std::int64_t, std::int64_t> expertCounts(std::int64_t layer) const;
    // The `count` most selected experts, ties by smaller id; a negative count gives none.
    std::vector<std::int64_t> hotExperts(std::int64_t layer, std::int64_t count) const;
    std::optional<std::vector<std::int64_t>> selectedExperts(std::int64_t layer, std::int64_t token) const;
    std::optional<Locality> locality(std::int64_t layer) const;
};

void to_json(nlohmann::ordered_json& json, const RoutingTrace::Generator& generator);
void to_json(nlohmann::ordered_json& json, const RoutingTrace::Locality& locality);
void to_json(nlohmann::json& json, const RoutingTrace::Locality& locality);
// The trace file form of `trace` (selections under their decimal layer keys).
nlohmann::ordered_json routingTraceDocument(const RoutingTrace& trace);

}  // namespace corvane
