// Test support: a scripted Qwen4 model behind the turn seam. Its state is an empty model state whose
// position counts the ids fed; its greedy id after each position comes from a script (a default id
// elsewhere); it records every pass, can fail at a chosen pass or decode, and counts reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/chat/Qwen4TurnModel.hpp"

namespace corvane::qwen4chattesting {

// The chat's end-of-turn id and its second stop id.
inline constexpr std::int64_t endOfTurn = 248046;
inline constexpr std::int64_t secondStop = 248044;

class FakeTurnModel final : public Qwen4TurnModel {
public:
    static constexpr std::int64_t vocabulary = 248320;

    // The greedy id once `position` positions are filled.
    std::map<std::int64_t, std::int64_t> script;
    std::int64_t defaultID = 7;
    std::vector<std::vector<std::int64_t>> passes;  // every pass's ids, in order
    std::vector<std::int64_t> decoded;              // every decoded id, in order
    std::optional<std::int64_t> failingPass;        // the index (in `passes`) of a pass that throws
    std::optional<std::int64_t> failingDecode;      // the index (in `decoded`) of a decode that throws
    std::uint64_t bytesPerPosition = 100;
    Qwen4StatedRun::Reads reads;

    Qwen4ModelState makeState() override { return Qwen4ModelState{}; }

    Qwen4Step prefill(const std::vector<std::int64_t>& tokens, Qwen4ModelState& state,
                      std::optional<std::int64_t> passTokens, bool lastTokenAlone) override {
        if (tokens.empty()) throw Qwen4Error::configuration("a prefill needs a token");
        const auto count = static_cast<std::int64_t>(tokens.size());
        const std::int64_t body = lastTokenAlone ? count - 1 : count;
        const std::int64_t size = passTokens ? *passTokens : std::max<std::int64_t>(1, body);
        std::optional<Qwen4Step> merged;
        for (std::int64_t begin = 0; begin < count;) {
            const std::int64_t end = begin < body ? std::min(body, begin + size) : count;
            auto step = pass(std::vector<std::int64_t>(tokens.begin() + begin, tokens.begin() + end), state);
            merged = merged ? merged->merging(step) : step;
            merged->passes.push_back(end - begin);
            begin = end;
        }
        return *merged;
    }

    Qwen4Step decode(std::int64_t token, Qwen4ModelState& state) override {
        if (failingDecode && static_cast<std::int64_t>(decoded.size()) == *failingDecode) {
            throw Qwen4Error(Qwen4Error::OperatorInput{"decode failed"});
        }
        decoded.push_back(token);
        auto step = advance(1, state);
        step.passes = {1};
        return step;
    }

    tensor::Dtype activationDType() const override { return tensor::float32; }
    Qwen4StatedRun::Reads readTotals() const override { return reads; }

private:
    Qwen4Step pass(const std::vector<std::int64_t>& tokens, Qwen4ModelState& state) {
        if (failingPass && static_cast<std::int64_t>(passes.size()) == *failingPass) {
            throw Qwen4Error(Qwen4Error::OperatorInput{"pass failed"});
        }
        passes.push_back(tokens);
        return advance(static_cast<std::int64_t>(tokens.size()), state);
    }

    Qwen4Step advance(std::int64_t count, Qwen4ModelState& state) {
        state.position += count;
        reads.layerDense += bytesPerPosition * static_cast<std::uint64_t>(count);
        reads.experts += 2 * bytesPerPosition * static_cast<std::uint64_t>(count);
        const auto found = script.find(state.position);
        Qwen4Step step;
        step.greedyTokenID = found == script.end() ? defaultID : found->second;
        step.logits.assign(vocabulary, 0.0f);
        step.logits[static_cast<std::size_t>(step.greedyTokenID)] = 4.0f;
        step.seconds = 0.25 * static_cast<double>(count);
        return step;
    }
};

}  // namespace corvane::qwen4chattesting
