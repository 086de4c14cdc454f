// qwen4-reference --checkpoint DIR --prompt 1,2,3 [--steps N]
// Runs the float64 reference of the plain Qwen MoE decoder over a checkpoint folder and prints
// JSON: the greedy token ids of N steps (default 8) and the last prompt token's logits.
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qwen4/reference/QwenReference.hpp"

int main(int argc, char** argv) {
    std::string checkpoint;
    std::vector<std::int64_t> prompt;
    std::int64_t steps = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--checkpoint") {
            checkpoint = value;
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
    if (checkpoint.empty() || prompt.empty()) {
        std::fprintf(stderr, "usage: qwen4-reference --checkpoint DIR --prompt 1,2,3 [--steps N]\n");
        return 2;
    }
    try {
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
