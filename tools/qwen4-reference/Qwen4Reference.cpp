// qwen4-reference --container DIR --prompt 1,2,3 [--steps N]
// qwen4-reference --container DIR --prompt 1,2,3 --forced 4,5,6 [--logits-out FILE]
//                 [--fault none|swapped-experts|dropped-norm] [--activations float64|bfloat16]
// Runs the float64 reference of the whole Qwen4 model over a Qwen4 container folder (read by the
// reference itself) and prints JSON: the greedy token ids of N steps (default 8), the last prompt
// token's logits, the prompt's routed expert ids per layer and position, the sparse-attention
// layers' selected groups per position (null for a dense query) and each layer's output row at the
// last position. With --forced the reference is teacher-forced instead: step k scores the logits
// after the prompt and the first k forced ids, for every forced id, and prints per step the first
// largest logit (top1), the first largest of the others (top2), their logits and the forced id's
// logit, and the smallest gap between a layer's k-th and (k+1)-th router score at the last
// position, in steps of the scores' precision; --logits-out writes every step's logits there as
// little-endian float64, step after step.
// --fault makes the reference wrong on purpose (experts 0 and 1 trading weights in every layer, or
// the final mixer's norm losing its weight), so that a comparison can show it notices.
// --activations bfloat16 rounds the activations to bfloat16 where the model's
// bfloat16 run rounds them, the sums between those points still in float64; float64 (the default)
// keeps every activation in float64.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qwen4/reference/Qwen4ModelReference.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/ReferenceLogitsFile.hpp"

namespace {

// Step k of a teacher-forced pass: the logits after the prompt and forced[0..k).
nlohmann::json forcedSteps(const corvane::qwenreference::Qwen4ModelReference& model,
                           const std::vector<std::int64_t>& prompt, const std::vector<std::int64_t>& forced,
                           std::vector<std::vector<double>>& stepLogits) {
    nlohmann::json steps = nlohmann::json::array();
    std::vector<std::int64_t> sequence = prompt;
    for (const std::int64_t id : forced) {
        if (id < 0 || id >= model.vocabulary()) throw std::runtime_error("a forced id is outside the vocabulary");
        const corvane::qwenreference::Qwen4ModelReference::Forward pass = model.forward(sequence);
        const std::vector<double>& logits = pass.logits;
        std::optional<double> boundary;
        for (const std::optional<double>& steps : pass.routerBoundarySteps)
            if (steps && (!boundary || *steps < *boundary)) boundary = steps;
        std::optional<double> indexGap;
        for (const auto& [layer, rows] : pass.attentionRows) {
            const auto& row = rows.back();
            if (!row.selectedGroups || row.scores.size() <= row.selectedGroups->size()) continue;
            double weakest = INFINITY, strongest = -INFINITY, top = 0;
            for (std::size_t g = 0; g < row.scores.size(); ++g) {
                top = std::max(top, std::fabs(row.scores[g]));
                const bool chosen = std::find(row.selectedGroups->begin(), row.selectedGroups->end(),
                                              static_cast<std::int64_t>(g)) != row.selectedGroups->end();
                if (chosen)
                    weakest = std::min(weakest, row.scores[g]);
                else
                    strongest = std::max(strongest, row.scores[g]);
            }
            const double gap = top > 0 ? (weakest - strongest) / top : 0.0;
            if (!indexGap || gap < *indexGap) indexGap = gap;
        }
        std::size_t top1 = 0;
        for (std::size_t i = 1; i < logits.size(); ++i)
            if (logits[i] > logits[top1]) top1 = i;
        std::size_t top2 = top1 == 0 ? 1 : 0;
        for (std::size_t i = 0; i < logits.size(); ++i)
            if (i != top1 && logits[i] > logits[top2]) top2 = i;
        steps.push_back({{"top1", top1},
                         {"top2", top2},
                         {"top1_logit", logits[top1]},
                         {"top2_logit", logits[top2]},
                         {"forced", id},
                         {"forced_logit", logits[static_cast<std::size_t>(id)]},
                         {"router_boundary_steps", boundary ? nlohmann::json(*boundary) : nlohmann::json()},
                         {"index_boundary_gap", indexGap ? nlohmann::json(*indexGap) : nlohmann::json()}});
        stepLogits.push_back(logits);
        sequence.push_back(id);
    }
    return steps;
}

std::vector<std::int64_t> idList(const std::string& text) {
    std::vector<std::int64_t> ids;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) ids.push_back(std::stoll(item));
    return ids;
}

// The value an option's text names, or none.
template <class Value>
std::optional<Value> namedValue(const std::string& text,
                                std::initializer_list<std::pair<std::string_view, Value>> names) {
    for (const auto& [name, value] : names)
        if (text == name) return value;
    return std::nullopt;
}

}  // namespace

constexpr const char* qwen4ReferenceUsage =
    "usage: qwen4-reference --container DIR --prompt 1,2,3 [--steps N]\n"
    "       qwen4-reference --container DIR --prompt 1,2,3 --forced 4,5,6 [--logits-out FILE]\n"
    "                       [--fault none|swapped-experts|dropped-norm] [--activations float64|bfloat16]\n";

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << qwen4ReferenceUsage;
        return 0;
    }
    std::string container;
    std::vector<std::int64_t> prompt;
    std::vector<std::int64_t> forced;
    std::string logitsOut;
    auto fault = corvane::qwenreference::Qwen4ReferenceFault::none;
    auto activations = corvane::qwenreference::Qwen4ReferenceActivations::float64;
    std::int64_t steps = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--container") {
            container = value;
        } else if (key == "--steps") {
            steps = std::stoll(value);
        } else if (key == "--prompt") {
            prompt = idList(value);
        } else if (key == "--forced") {
            forced = idList(value);
        } else if (key == "--logits-out") {
            logitsOut = value;
        } else if (key == "--fault") {
            using Fault = corvane::qwenreference::Qwen4ReferenceFault;
            const auto named = namedValue<Fault>(value, {{"none", Fault::none},
                                                         {"swapped-experts", Fault::swappedExperts},
                                                         {"dropped-norm", Fault::droppedNorm}});
            if (!named) {
                std::fprintf(stderr, "qwen4-reference: --fault is none, swapped-experts or dropped-norm\n");
                return 2;
            }
            fault = *named;
        } else if (key == "--activations") {
            using Activations = corvane::qwenreference::Qwen4ReferenceActivations;
            const auto named = namedValue<Activations>(
                value, {{"float64", Activations::float64}, {"bfloat16", Activations::bfloat16}});
            if (!named) {
                std::fprintf(stderr, "qwen4-reference: --activations is float64 or bfloat16\n");
                return 2;
            }
            activations = *named;
        } else {
            std::fprintf(stderr, "qwen4-reference: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (container.empty() || prompt.empty()) {
        std::cerr << qwen4ReferenceUsage;
        return 2;
    }
    try {
        const corvane::qwenreference::Qwen4ModelReference model(container, fault, activations);
        for (const std::int64_t token : prompt) {
            if (token < 0 || token >= model.vocabulary())
                throw std::runtime_error("a prompt token is outside the vocabulary");
        }
        if (!forced.empty()) {
            std::vector<std::vector<double>> stepLogits;
            const nlohmann::json out{{"prompt", prompt},
                                     {"forced", forced},
                                     {"vocabulary", model.vocabulary()},
                                     {"steps", forcedSteps(model, prompt, forced, stepLogits)}};
            if (!logitsOut.empty()) corvane::tools::writeReferenceLogits(logitsOut, stepLogits);
            std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
            return 0;
        }
        const auto pass = model.forward(prompt);
        nlohmann::json groups = nlohmann::json::object();
        for (const auto& [layer, rows] : pass.attentionRows) {
            nlohmann::json perPosition = nlohmann::json::array();
            for (const auto& row : rows) {
                perPosition.push_back(row.selectedGroups ? nlohmann::json(*row.selectedGroups) : nlohmann::json());
            }
            groups[std::to_string(layer)] = perPosition;
        }
        nlohmann::json layerRows = nlohmann::json::array();
        for (const auto& streams : pass.layerOutputs) {
            layerRows.push_back(std::vector<double>(streams.end() - model.streamWidth(), streams.end()));
        }
        const nlohmann::json out{{"prompt", prompt},           {"greedy_tokens", model.greedyTokens(prompt, steps)},
                                 {"last_logits", pass.logits}, {"routing", pass.routing},
                                 {"selected_groups", groups},  {"layer_rows", layerRows}};
        std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qwen4-reference: %s\n", error.what());
        return 1;
    }
    return 0;
}
