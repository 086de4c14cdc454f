// qwen4-reference --checkpoint DIR --prompt 1,2,3 [--steps N]
// qwen4-reference --container DIR --prompt 1,2,3 [--steps N]
// Runs the float64 reference of the plain Qwen MoE decoder over a checkpoint folder, or of the
// whole Qwen4 model over a Qwen4 container folder (read by the reference itself), and prints JSON:
// the greedy token ids of N steps (default 8) and the last prompt token's logits; for a container
// also the prompt's routed expert ids per layer and position, the sparse-attention layers' selected
// groups per position (null for a dense query) and each layer's output row at the last position.
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qwen4/reference/Qwen4ModelReference.hpp"
#include "qwen4/reference/QwenReference.hpp"

int main(int argc, char** argv) {
    std::string checkpoint;
    std::string container;
    std::vector<std::int64_t> prompt;
    std::int64_t steps = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--checkpoint") {
            checkpoint = value;
        } else if (key == "--container") {
            container = value;
        } else if (key == "--steps") {
            steps = std::stoll(value);
        } else if (key == "--prompt") {
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) prompt.push_back(std::stoll(item));
        } else {
            std::fprintf(stderr, "qwen4-reference: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (checkpoint.empty() == container.empty() || prompt.empty()) {
        std::fprintf(stderr, "usage: qwen4-reference --checkpoint DIR|--container DIR --prompt 1,2,3 [--steps N]\n");
        return 2;
    }
    try {
        if (!container.empty()) {
            const corvane::qwenreference::Qwen4ModelReference model(container);
            for (const std::int64_t token : prompt) {
                if (token < 0 || token >= model.vocabulary())
                    throw std::runtime_error("a prompt token is outside the vocabulary");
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
            std::printf("%s\n", out.dump().c_str());
            return 0;
        }
        const corvane::qwenreference::QwenReferenceModel model(checkpoint);
        for (const std::int64_t token : prompt) {
            if (token < 0 || token >= model.vocabulary())
                throw std::runtime_error("a prompt token is outside the vocabulary");
        }
        const nlohmann::json out{{"prompt", prompt},
                                 {"greedy_tokens", model.greedyTokens(prompt, steps)},
                                 {"last_logits", model.lastLogits(prompt)}};
        std::printf("%s\n", out.dump().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qwen4-reference: %s\n", error.what());
        return 1;
    }
    return 0;
}
