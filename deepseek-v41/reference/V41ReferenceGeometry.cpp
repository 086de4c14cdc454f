/*
 * Reads a model's sizes from inference-config.json and answers questions about single blocks from
 * them. Loading requires each key it looks up and then rejects sizes the reference cannot run. The
 * per-block answers are worked out on each call from the ratio and source lists, so they follow
 * any later change to those fields. A zero ratio marks a window-only block, and both the role and
 * the choice of rotary base rest on that test.
 */
#include "deepseek-v41/reference/V41ReferenceGeometry.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "deepseek-v41/reference/V41Operators.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane::v41reference {

namespace {

bool listed(const std::vector<std::int64_t>& list, std::int64_t block) {
    return std::find(list.begin(), list.end(), block) != list.end();
}

}  // namespace

V41ReferenceGeometry V41ReferenceGeometry::read(const std::filesystem::path& folder) {
    const std::string path = (folder / "inference-config.json").string();
    const nlohmann::json d =
        parseBoundedJSON<nlohmann::json>(readWholeFile(path, FileReadCap{"V4.1 inference configuration", 16ull << 20}));
    V41ReferenceGeometry g;
    // A missing key and a value of the wrong type both raise exceptions derived from the one
    // caught below, which is rethrown with the file's path in front. Errors from reading or
    // parsing the file arise before this block and pass through unchanged.
    try {
        g.vocabulary = d.at("vocab_size").get<std::int64_t>();
        g.hidden = d.at("dim").get<std::int64_t>();
        g.layers = d.at("n_layers").get<std::int64_t>();
        g.multiplicity = d.at("hc_mult").get<std::int64_t>();
        g.sinkhornIterations = d.at("hc_sinkhorn_iters").get<std::int64_t>();
        g.hyperEpsilon = d.at("hc_eps").get<double>();
        g.normEpsilon = d.at("norm_eps").get<double>();
        g.heads = d.at("n_heads").get<std::int64_t>();
        g.headDimension = d.at("head_dim").get<std::int64_t>();
        g.ropeDimension = d.at("rope_head_dim").get<std::int64_t>();
        g.window = d.at("window_size").get<std::int64_t>();
        g.outputGroups = d.at("o_groups").get<std::int64_t>();
        g.ratios = d.at("compress_ratios").get<std::vector<std::int64_t>>();
        g.keyValueSources = d.at("kv_source_layers").get<std::vector<std::int64_t>>();
        g.indexSources = d.at("index_source_layers").get<std::vector<std::int64_t>>();
        g.indexHeads = d.at("index_n_heads").get<std::int64_t>();
        g.indexHeadDimension = d.at("index_head_dim").get<std::int64_t>();
        g.indexTopK = d.at("index_topk").get<std::int64_t>();
        g.candidateSource = d.at("candidate_source_layer").get<std::int64_t>();
        g.candidateTopKBlocks = d.at("candidate_topk_blocks").get<std::int64_t>();
        g.candidateBlockSize = d.at("candidate_block_size").get<std::int64_t>();
        g.experts = d.at("n_routed_experts").get<std::int64_t>();
        g.expertsPerToken = d.at("n_activated_experts").get<std::int64_t>();
        g.routeScale = d.at("route_scale").get<double>();
        g.swiGLULimit = d.at("swiglu_limit").get<double>();
        g.ropeTheta = d.at("rope_theta").get<double>();
        g.compressRopeTheta = d.at("compress_rope_theta").get<double>();
        g.ropeFactor = d.at("rope_factor").get<double>();
        g.betaFast = d.at("beta_fast").get<double>();
        g.betaSlow = d.at("beta_slow").get<double>();
        g.originalLength = d.at("original_seq_len").get<std::int64_t>();
        g.engramLayers = d.at("engram_layer_ids").get<std::vector<std::int64_t>>();
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
    // The ratio list may be longer than the number of layers, but not shorter. Fewer experts must
    // be activated than exist, so equal counts are refused. The candidate sizes are checked only
    // when a candidate source is set, since a negative source means there is none.
    if (g.layers < 1 || static_cast<std::int64_t>(g.ratios.size()) < g.layers || g.multiplicity < 1 || g.hidden < 1 ||
        g.vocabulary < 1 || g.expertsPerToken < 1 || g.expertsPerToken >= g.experts ||
        (g.candidateSource >= 0 && (g.candidateTopKBlocks < 1 || g.candidateBlockSize < 1))) {
        throw std::runtime_error(path + " does not describe a model the reference can run");
    }
    return g;
}

// The order of the tests decides overlaps: a zero ratio wins over both source lists, and a block
// in both lists is full rather than reindex. A block number outside the ratio list, negative ones
// included, makes at() throw std::out_of_range.
BlockRole V41ReferenceGeometry::role(std::int64_t block) const {
    if (ratios.at(static_cast<std::size_t>(block)) == 0) return BlockRole::windowOnly;
    if (listed(keyValueSources, block)) return BlockRole::full;
    if (listed(indexSources, block)) return BlockRole::reindex;
    return BlockRole::reuse;
}

// The whole list is scanned, so it need not be sorted. With sources 2, 8 and 5, block 6 gets 5,
// block 8 gets itself and block 1 gets none. The block's own role is not looked at, so a
// window-only block can get an answer too.
std::optional<std::int64_t> V41ReferenceGeometry::keyValueSource(std::int64_t block) const {
    std::optional<std::int64_t> source;
    for (const std::int64_t s : keyValueSources)
        if (s <= block && (!source || s > *source)) source = s;
    return source;
}

// The result is a position in the list, not a block number: with Engram layers 3 and 7, block 7
// gives 1. That position is what indexes per-layer data kept in the same order.
std::optional<std::size_t> V41ReferenceGeometry::engramLayer(std::int64_t block) const {
    const auto found = std::find(engramLayers.begin(), engramLayers.end(), block);
    if (found == engramLayers.end()) return std::nullopt;
    return static_cast<std::size_t>(found - engramLayers.begin());
}

// A window-only block passes an original length of 0 along with the plain base; the factor and
// both betas are passed in either case.
std::vector<float> V41ReferenceGeometry::frequencies(std::int64_t block) const {
    const bool compressed = ratios.at(static_cast<std::size_t>(block)) != 0;
    return rotaryFrequencies(ropeDimension, compressed ? compressRopeTheta : ropeTheta, compressed ? originalLength : 0,
                             ropeFactor, betaFast, betaSlow);
}

}  // namespace corvane::v41reference
